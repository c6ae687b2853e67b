/*
 * Runs the cloud mode. CloudRunner loads the key, restarts the tunnel from the cache, resumes a
 * change left on probation, then builds the client and either prints one script, runs one cycle or
 * polls until stopped. Each cycle polls the service, applies or tears down what it hands out
 * through SiteRuntime, and settles the probation of the last change, rolling back to the previous
 * configuration when it is due. inForce, previous, ver and lastErr carry state between these
 * steps. publishView copies the probation state into the runtime's run state and into a
 * mutex-guarded view for other threads.
 */
#include "agent/cloud_mode.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "agent/lan_detect.h"
#include "agent/script.h"
#include "base/log.h"
#include "base/path.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "cloud/cache.h"
#include "cloud/probation_file.h"
#include "keys/keys.h"

namespace agent {

namespace {

using Clock = CloudRunner::Clock;

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void runCloud(const base::Context& stop, site::LocalConfig local, AgentOptions opts,
              std::shared_ptr<target::ScriptRunner> runner) {
  CloudRunner r(std::move(local), std::move(opts), std::move(runner));
  r.run(stop);
}

CloudRunner::CloudRunner(site::LocalConfig l, AgentOptions o, std::shared_ptr<target::ScriptRunner> r)
    : local(std::move(l)), opts(std::move(o)), runner(std::move(r)) {
  // The interface comes from the option first, then the local configuration.
  lanIf = lanIfOf(opts.LanIf, local.Cfg.LanIf);
  lanIP = lanAddress();
  // The relays outlive the stop signal: they end with the runtime.
  runtime = std::make_unique<SiteRuntime>(base::Context::Background(), local, opts, lanIf, lanIP, runner, !opts.Check);
}

CloudRunner::~CloudRunner() = default;

std::string CloudRunner::cachePath() const {
  return base::Join(local.StateDir, cloud::kCacheFile);
}

std::string CloudRunner::lanNet() {
  // The detected network is kept once found; an empty result is detected again on the next call.
  if (lanCIDR.empty()) lanCIDR = detectLanCIDR(lanIf);
  return lanCIDR;
}

void CloudRunner::run(const base::Context& stop) {
  auto keys = keys::LoadOrCreateKey(local.KeyFile);
  if (!keys) base::Fatalf("密钥初始化失败：%v", keys.error());
  privateKey = keys->priv;
  publicKey = keys->pub;
  base::Logf("版本 %s 云端模式，本机公钥 %s", base::agentVersion, publicKey);

  probation = Probation({std::chrono::seconds(local.ConfirmSec.value_or(site::kDefaultConfirmSec)),
                         rollbackRetry, rollbackRetryMax});
  // Order matters: resumeProbation compares its record with inForce, which restoreFromCache sets.
  // Both run before the client exists, so the tunnel comes up even while the server cannot be
  // reached.
  restoreFromCache();
  if (!opts.Check) resumeProbation();
  publishView();
  // makeClient may wait until the stop context ends; in that case nothing more runs.
  if (!makeClient(stop)) return;

  if (opts.Check) {
    runCheck(stop);
  } else if (opts.Once) {
    cycle(stop);
    runtime->stop();
  } else {
    runPolling(stop);
  }
}

void CloudRunner::restoreFromCache() {
  auto cached = cloud::ReadCache(cachePath());
  if (!cached.ok) return;
  site::Config cfg = *cached.Config;
  // Before validation, the cached configuration gets this host's private key and, if it names no
  // interface, the detected one.
  cfg.PrivateKey = privateKey;
  if (cfg.LanIf.empty()) cfg.LanIf = lanIf;
  if (!cfg.Validate()) return;
  // writeCache is false: the configuration already came from the cache.
  if (auto r = apply(cfg, cached.Ver, false); !r) {
    base::Logf("用缓存配置启动失败：%v", r.error());
    return;
  }
  ver = cached.Ver;
  base::Logf("已用上次配置启动隧道（版本 %d，对端 %d 个）", ver, cfg.Peers.size());
}

bool CloudRunner::makeClient(const base::Context& stop) {
  std::string logged;
  for (;;) {
    // A repeated error text is logged only once. The "60 秒" in the message matches only the
    // default credentialRetry.
    if (auto r = local.ResolveServer(); r) {
      client = cloud::NewCloudClient(local.Server, local.Token, std::string(base::agentVersion));
      // The client's own timeout is kept because poll later overwrites client->Timeout with
      // pollLimit.
      fetchLimit = client->Timeout;
      return true;
    } else if (r.error().Text() != logged) {
      base::Logf("%v（60 秒后重试）", r.error());
      logged = r.error().Text();
    }
    if (stop.WaitFor(credentialRetry)) return false;
  }
}

void CloudRunner::runCheck(const base::Context& stop) {
  // Fetches with version 0 and ends the process on any failure; the script is printed, not
  // applied.
  auto plan = client->Fetch(stop, 0, lanNet(), publicKey);
  if (!plan) base::Fatalf("拉取失败：%v", plan.error());
  if (!plan->Config) {
    writeOut(base::Sprintf("# 服务端未下发配置（ver=%d configured=%v enabled=%v）：%s\n",
                           plan->Ver, plan->Configured, plan->Enabled, plan->Reason));
    return;
  }
  auto cfg = plan->PlanConfig(privateKey, lanIf);
  if (!cfg) base::Fatalf("配置不合法：%v", cfg.error());
  auto script = buildScript(*cfg, opts, lanIf, lanIP);
  if (!script) base::Fatalf("%v", script.error());
  writeOut(*script);
}

void CloudRunner::runPolling(const base::Context& stop) {
  // A PollSec of zero or less falls back to defaultPoll; 30 becomes 30000 ms.
  auto interval = local.PollSec > 0 ? std::chrono::milliseconds(std::chrono::seconds(local.PollSec))
                                    : defaultPoll;
  // The first cycle runs at once, and the first tick falls one interval later.
  auto tick = Clock::now() + interval;
  do {
    cycle(stop);
  } while (waitTick(stop, tick, interval));
  runtime->stop();
  base::Logf("收到退出信号");
}

void CloudRunner::cycle(const base::Context& stop) {
  poll(stop);
  checkProbation();
  publishView();
}

void CloudRunner::poll(const base::Context& stop) {
  // The error report and the shortened time limit must be set before the fetch that carries them.
  client->LastErr = errToReport();
  client->Timeout = pollLimit();
  bool answered = false;
  auto plan = client->Fetch(stop, ver, lanNet(), publicKey, &answered);
  // Probation hears whether the service answered even when the plan failed, so a confirmation is
  // not lost to an error.
  if (probation.polled(answered) == Probation::Verdict::Confirmed) endProbation();
  if (!plan) {
    const base::Error& err = plan.error();
    // An unbound or pending site pauses without counting as a failure, and each reason is logged
    // only once.
    bool unbound = err.SameAs(cloud::ErrUnbound());
    if (!unbound && !err.SameAs(cloud::ErrBindPending())) {
      pauseReason.clear();
      fail(err);
      return;
    }
    lastErr.clear();
    std::string word = unbound ? "已被解绑" : "尚未确认绑定";
    if (word == pauseReason) return;
    base::Logf("SD-WAN 暂停：本机%s，请在管理台完成绑定后自动恢复（不重刷错误）", word);
    pauseReason = word;
    return;
  }
  pauseReason.clear();
  switch (plan->Decide()) {
    case cloud::CloudPlan::Decision::Keep:
      lastErr.clear();
      return;
    case cloud::CloudPlan::Decision::NotConfigured:
      // The version is taken, but nothing is changed.
      ver = plan->Ver;
      lastErr.clear();
      base::Logf("服务端未下发配置：%s（保持现状）", plan->Reason);
      return;
    case cloud::CloudPlan::Decision::Teardown:
      if (!heldBack(plan->Ver)) teardown(*plan);
      return;
    case cloud::CloudPlan::Decision::Apply:
      break;
  }
  if (heldBack(plan->Ver)) return;
  auto cfg = plan->PlanConfig(privateKey, lanIf);
  if (!cfg) {
    // ver advances even though the plan was refused, and the next fetch carries that version.
    ver = plan->Ver;
    fail(base::Errorf("服务端下发的配置不合法：%w", cfg.error()));
    return;
  }
  // before is copied now because apply replaces inForce.
  std::optional<Applied> before = inForce;
  std::optional<int32_t> prevVer;
  if (before) prevVer = before->ver;
  auto upBefore = peersUp();
  // The previous configuration goes to disk before apply, so a kill during the change can still be
  // undone.
  guardChange(plan->Ver, ChangeKind::Apply, upBefore);
  if (auto r = apply(*cfg, plan->Ver, true); !r) {
    endProbation();
    fail(r.error());
    return;
  }
  // previous is replaced only after the apply succeeded.
  previous = std::move(before);
  changeMade(plan->Ver, prevVer, ChangeKind::Apply, std::move(upBefore));
  ver = plan->Ver;
  lastErr.clear();
  base::Logf("配置已更新：版本 %d，站点 %s，角色 %s，对端 %d 个", plan->Ver, plan->SiteName,
             cfg->Role, cfg->Peers.size());
}

base::Status CloudRunner::apply(site::Config cfg, int32_t v, bool writeCache) {
  // The cache is written from inside the runtime's apply. A cache failure is only logged, and
  // inForce changes only when the apply succeeds.
  VA_TRY(runtime->apply(cfg, v, [&](const site::Config& c) {
    if (!writeCache) return;
    if (auto r = cloud::WriteCache(cachePath(), v, c); !r) base::Logf("写缓存失败（不影响运行）：%v", r.error());
  }));
  inForce = Applied{v, std::move(cfg)};
  return {};
}

void CloudRunner::teardown(const cloud::CloudPlan& plan) {
  std::optional<int32_t> prevVer;
  if (inForce) prevVer = inForce->ver;
  auto upBefore = peersUp();
  guardChange(plan.Ver, ChangeKind::Teardown, upBefore);
  // A teardown that did not run leaves the tunnel up: keep the cache and the
  // version, so the service hears of it and the next poll tries again.
  auto r = runtime->teardown([&] {
    previous = std::exchange(inForce, std::nullopt);
    changeMade(plan.Ver, prevVer, ChangeKind::Teardown, std::move(upBefore));
  });
  if (!r) {
    endProbation();
    fail(r.error());
    return;
  }
  ::unlink(cachePath().c_str());
  ver = plan.Ver;
  lastErr.clear();
  base::Logf("服务端已关闭组网，隧道已拆除");
}

void CloudRunner::fail(const base::Error& err) {
  if (err.Text() != lastErr) base::Logf("同步失败（保留现有隧道）：%v", err);
  lastErr = err.Text();
}

bool CloudRunner::heldBack(int32_t planVer) {
  if (!probation.holdsBack(planVer, Clock::now())) return false;
  // Every poll carries the report, so the operator sees why the site stays behind.
  lastErr = rollbackReport;
  return true;
}

std::string CloudRunner::errToReport() const {
  const auto& held = probation.lastRollback();
  // Example: report "R" and error "E" give "R；E". An empty error, the report itself, or no
  // held-back rollback passes lastErr unchanged.
  if (lastErr.empty() || lastErr == rollbackReport || !held || !probation.holdsBack(held->ver, Clock::now()))
    return lastErr;
  // A failed poll must not hide the rollback from the service: its error goes
  // with the report, which stays first and whole.
  return base::Sprintf("%s；%s", rollbackReport, lastErr);
}

std::optional<std::vector<std::string>> CloudRunner::peersUp() const {
  auto look = runtime->lastLook();
  if (!look) return std::nullopt;
  std::vector<std::string> up;
  for (const auto& [name, isUp] : look->peers)
    if (isUp) up.push_back(name);
  return up;
}

Evidence CloudRunner::evidence() const {
  // A WatchSec of zero or less means the tunnel is not watched.
  if (local.WatchSec <= 0) return Evidence::Unwatched;
  const auto& a = probation.active();
  // A teardown takes the tunnel away: nothing is left that could be healthy.
  if (!a || a->kind == ChangeKind::Teardown) return Evidence::Broken;
  auto seen = runtime->lastLook();
  if (!seen) return Evidence::Unseen;
  return Judge(!runtime->runState().Get().applyError.empty(), *seen, a->upBefore);
}

void CloudRunner::checkProbation() {
  const auto& a = probation.active();
  if (!a || Clock::now() < a->deadline) return;
  // The version is saved before due(), so the log keeps it after the probation is settled.
  const int32_t onProbation = a->ver;
  switch (probation.due(Clock::now(), evidence())) {
    case Probation::Verdict::Lapsed:
      endProbation();
      return;
    case Probation::Verdict::Kept:
      base::Logf("云端连接在变更后 %d 秒内未恢复，但隧道运行正常，保留版本 %d", probation.window().count(),
                 onProbation);
      endProbation();
      return;
    case Probation::Verdict::Rollback:
      rollBack();
      return;
    default:
      return;
  }
}

void CloudRunner::rollBack() {
  // A copy is taken because endProbation and the probation calls below change the active change.
  const Change c = *probation.active();
  if (!previous) {
    // With no previous configuration there is nothing to go back to, so the change stays.
    probation.abandon();
    endProbation();
    return;
  }
  // Peers the change removed stay removed: a rollback must not bring back a
  // peer the service revoked, whoever keeps the site from the service.
  site::Config back = previous->cfg;
  std::vector<std::string> removed;
  if (c.kind == ChangeKind::Apply && inForce) {
    // Every peer that RemovedPeers returns for the old and current configurations is dropped from
    // the one being restored.
    for (const site::Peer& gone : RemovedPeers(back, inForce->cfg)) {
      removed.push_back(gone.Name);
      std::erase(back.Peers, gone);
    }
  }
  if (!removed.empty()) {
    // Something else of the old version refers to a removed peer: the change stays.
    if (auto v = back.Validate(); !v) {
      base::Logf("版本 %d 去掉已删除的对端 %v 后配置不合法（%v），版本 %d 不回退", c.prevVer, removed,
                 v.error(), c.ver);
      probation.abandon();
      endProbation();
      return;
    }
  }
  // A rollback that cannot be built stays due: the next cycle tries again.
  if (auto r = apply(back, previous->ver, true); !r) {
    fail(r.error());
    return;
  }
  ver = c.prevVer;
  auto secs = probation.window().count();
  base::Logf("云端连接在变更后 %d 秒内未恢复，已从版本 %d 回退到版本 %d", secs, c.ver, c.prevVer);
  if (!removed.empty()) base::Logf("回退没有恢复版本 %d 删除的对端：%v", c.ver, removed);
  rollbackReport = base::Sprintf("版本 %d 已回退（变更后 %d 秒未能连上云端）", c.ver, secs);
  rollbackAt = base::RFC3339Now();
  lastErr = rollbackReport;
  // From here the rolled-back version is held back, as heldBack checks.
  probation.rolledBack(Clock::now());
  endProbation();
}

void CloudRunner::publishView() {
  ProbationView v;
  if (inForce) v.inForce = inForce->ver;
  if (const auto& a = probation.active()) {
    v.onProbation = a->ver;
    // The deadline is rounded up to whole seconds and turned into wall time, never in the past:
    // 2.3 s left gives now + 3.
    auto left = std::chrono::ceil<std::chrono::seconds>(a->deadline - Clock::now());
    v.deadline = base::RFC3339(std::time(nullptr) + std::max<int64_t>(left.count(), 0));
  }
  v.lastRollback = rollbackReport;
  v.lastRollbackAt = rollbackAt;
  // The same values go into the runtime's run state and, under viewMu, into the view read by
  // probationView.
  runtime->runState().Update([&](watch::RunState& st) {
    st.probationVersion = v.onProbation;
    st.probationDeadline = v.deadline;
    st.lastRollback = v.lastRollback;
  });
  std::lock_guard lock(viewMu);
  view = std::move(v);
}

ProbationView CloudRunner::probationView() const {
  std::lock_guard lock(viewMu);
  return view;
}

}  // namespace agent
