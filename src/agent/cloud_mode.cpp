#include "agent/cloud_mode.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "broadcast/broadcast_start.h"
#include "agent/fw_include.h"
#include "agent/lan_detect.h"
#include "agent/script.h"
#include "agent/status.h"
#include "agent/watch_options.h"
#include "base/log.h"
#include "base/path.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "cloud/cache.h"
#include "keys/keys.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void runCloud(const base::Context& stop, sdwan::LocalConfig local, agentOptions opts) {
  cloudRunner r(std::move(local), std::move(opts));
  r.run(stop);
}

cloudRunner::cloudRunner(sdwan::LocalConfig l, agentOptions o)
    : local(std::move(l)), opts(std::move(o)) {
  lanIf = lanIfOf(opts.LanIf, local.Cfg.LanIf);
  lanIP = lanAddress();
}

cloudRunner::~cloudRunner() {
  stopWatch();
  stopRelaysNow();
  stopStatusWriter();
}

std::string cloudRunner::cachePath() const {
  return base::Join(local.StateDir, sdwan::kCacheFile);
}

std::string cloudRunner::lanNet() {
  if (lanCIDR.empty()) lanCIDR = detectLanCIDR(lanIf);
  return lanCIDR;
}

void cloudRunner::run(const base::Context& stop) {
  auto keys = sdwan::LoadOrCreateKey(local.KeyFile);
  if (!keys) base::Fatalf("密钥初始化失败：%v", keys.error());
  privateKey = keys->priv;
  publicKey = keys->pub;
  base::Logf("版本 %s 云端模式，本机公钥 %s", base::agentVersion, publicKey);

  restoreFromCache();
  if (!makeClient(stop)) return;

  if (opts.Check) {
    runCheck(stop);
  } else if (opts.Once) {
    cycle(stop);
    stopWatch();
    stopRelaysNow();
  } else {
    runPolling(stop);
  }
}

void cloudRunner::restoreFromCache() {
  auto cached = sdwan::ReadCache(cachePath());
  if (!cached.ok) return;
  sdwan::Config cfg = *cached.Config;
  cfg.PrivateKey = privateKey;
  if (cfg.LanIf.empty()) cfg.LanIf = lanIf;
  if (!cfg.Validate()) return;
  if (auto r = apply(cfg, cached.Ver, false); !r) {
    base::Logf("用缓存配置启动失败：%v", r.error());
    return;
  }
  ver = cached.Ver;
  base::Logf("已用上次配置启动隧道（版本 %d，对端 %d 个）", ver, cfg.Peers.size());
}

bool cloudRunner::makeClient(const base::Context& stop) {
  std::string logged;
  for (;;) {
    if (auto r = local.ResolveServer(); r) {
      client = sdwan::NewCloudClient(local.Server, local.Token, std::string(base::agentVersion));
      return true;
    } else if (r.error().Text() != logged) {
      base::Logf("%v（60 秒后重试）", r.error());
      logged = r.error().Text();
    }
    if (stop.WaitFor(credentialRetry)) return false;
  }
}

void cloudRunner::runCheck(const base::Context& stop) {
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

void cloudRunner::runPolling(const base::Context& stop) {
  auto interval = local.PollSec > 0 ? std::chrono::milliseconds(std::chrono::seconds(local.PollSec))
                                    : defaultPoll;
  // Ticks keep their phase; those that fall due while a cycle runs are merged
  // into one further cycle right after it, as a ticker with one slot would.
  auto tick = Clock::now() + interval;
  for (;;) {
    cycle(stop);
    auto now = Clock::now();
    if (now >= tick) {
      tick += ((now - tick) / interval + 1) * interval;
      if (stop.Done()) break;
      continue;
    }
    if (stop.WaitFor(std::chrono::ceil<std::chrono::milliseconds>(tick - now))) break;
    tick += interval;
  }
  stopWatch();
  stopRelaysNow();
  base::Logf("收到退出信号");
}

void cloudRunner::cycle(const base::Context& stop) {
  client->LastErr = lastErr;
  auto plan = client->Fetch(stop, ver, lanNet(), publicKey);
  if (!plan) {
    const base::Error& err = plan.error();
    bool unbound = err.SameAs(sdwan::ErrUnbound());
    if (!unbound && !err.SameAs(sdwan::ErrBindPending())) {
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
    case sdwan::CloudPlan::Decision::keep:
      lastErr.clear();
      return;
    case sdwan::CloudPlan::Decision::notConfigured:
      ver = plan->Ver;
      lastErr.clear();
      base::Logf("服务端未下发配置：%s（保持现状）", plan->Reason);
      return;
    case sdwan::CloudPlan::Decision::tearDown:
      teardown(*plan);
      return;
    case sdwan::CloudPlan::Decision::apply:
      break;
  }
  auto cfg = plan->PlanConfig(privateKey, lanIf);
  if (!cfg) {
    ver = plan->Ver;
    fail(base::Errorf("服务端下发的配置不合法：%w", cfg.error()));
    return;
  }
  if (auto r = apply(*cfg, plan->Ver, true); !r) {
    fail(r.error());
    return;
  }
  ver = plan->Ver;
  lastErr.clear();
  base::Logf("配置已更新：版本 %d，站点 %s，角色 %s，对端 %d 个", plan->Ver, plan->SiteName,
             cfg->Role, cfg->Peers.size());
}

base::Status cloudRunner::apply(sdwan::Config cfg, int32_t v, bool writeCache) {
  std::string script = VA_TRY(buildScript(cfg, opts, lanIf, lanIP));
  // From here on the scripts of the run mode run: the watch's must not.
  stopWatch();
  // The new script knows only its own interface; one renamed away would keep
  // running with the peers it had.
  if (!inForceIf.empty() && inForceIf != cfg.IfName) {
    // Until the old one is gone the new version is not applied: the next poll tries again.
    if (auto r = runScript(buildTeardown(inForceIf, opts)); !r) {
      // The configuration in force stays, and so does its watch.
      if (inForceCfg) startWatch(*inForceCfg);
      return base::Fail(base::Errorf("拆除隧道失败：%w", r.error()));
    }
    base::Logf("隧道接口由 %s 换成 %s，已拆除 %s", inForceIf, cfg.IfName, inForceIf);
  }
  base::Status applied = runScript(script);
  if (!applied) base::Logf("应用配置有报错（继续运行）：%v", applied.error());
  runState.Applied(v, applied);
  if (applied) syncFirewallInclude(cfg, opts, local.StateDir, lanIf, lanIP, local.WatchSec > 0);
  inForceIf = cfg.IfName;
  if (writeCache) {
    if (auto r = sdwan::WriteCache(cachePath(), v, cfg); !r)
      base::Logf("写缓存失败（不影响运行）：%v", r.error());
  }
  restartRelays(cfg);
  inForceCfg = cfg;
  startWatch(cfg);
  return {};
}

void cloudRunner::restartRelays(const sdwan::Config& cfg) {
  stopRelaysNow();
  // The relays outlive the stop signal: they end with stopRelaysNow.
  auto relays = sdwan::startBroadcast(base::Context::Background(), cfg, lanIf, lanIP, opts.NoRelay);
  stats = relays.stats;
  stopRelays = relays.stop;
  waitRelays = relays.wait;
  startStatusWriter(cfg);
}

void cloudRunner::startWatch(const sdwan::Config& cfg) {
  if (opts.Check) return;
  // Both callbacks run on the watch's thread; the main thread touches the
  // relays and the status writer only after stopWatch.
  auto reapply = [this, cfg] {
    auto script = buildScript(cfg, opts, lanIf, lanIP);
    base::Status r = script ? runScript(*script) : base::Status(base::Fail(script.error()));
    if (!r) base::Logf("应用配置有报错（继续运行）：%v", r.error());
    runState.Update([&](watch::RunState& st) {
      st.appliedAt = base::RFC3339Now();
      st.applyError = r ? "" : r.error().Text();
    });
    restartRelays(cfg);
  };
  watchTask = watch::WatchTask::Start(base::Context::Background(),
                                      watchOptions(local, cfg, opts, lanIf, lanIP, runState, reapply,
                                                   [this, cfg] { restartRelays(cfg); }));
}

void cloudRunner::stopWatch() {
  if (watchTask) watchTask->Stop();
  watchTask.reset();
}

void cloudRunner::teardown(const sdwan::CloudPlan& plan) {
  sdwan::Config cfg;
  cfg.IfName = !inForceIf.empty() ? inForceIf : local.Cfg.IfName;
  if (cfg.IfName.empty()) cfg.IfName = sdwan::kDefaultIfName;
  cfg.FirewallBackend = opts.FileFirewallBackend;
  stopWatch();
  // A teardown that did not run leaves the tunnel up: keep the cache and the
  // version, so the service hears of it and the next poll tries again.
  if (auto r = runScript(buildTeardown(cfg.IfName, opts)); !r) {
    if (inForceCfg) startWatch(*inForceCfg);
    fail(base::Errorf("拆除隧道失败：%w", r.error()));
    return;
  }
  removeFirewallInclude(opts, local.StateDir);
  stopRelaysNow();
  stats.reset();
  ::unlink(cachePath().c_str());
  inForceIf.clear();
  inForceCfg.reset();
  ver = plan.Ver;
  lastErr.clear();
  base::Logf("服务端已关闭组网，隧道已拆除");
  stopStatusWriter();
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  writeStatus(ended, opts.StatusPath, cfg, nullptr);
}

void cloudRunner::fail(const base::Error& err) {
  if (err.Text() != lastErr) base::Logf("同步失败（保留现有隧道）：%v", err);
  lastErr = err.Text();
}

void cloudRunner::stopRelaysNow() {
  if (!stopRelays) return;
  stopRelays();
  // Waiting frees the ports for the next start and keeps the process from
  // exiting while a relay task still unwinds.
  waitRelays();
  stopRelays = nullptr;
  waitRelays = nullptr;
}

void cloudRunner::startStatusWriter(const sdwan::Config& cfg) {
  stopStatusWriter();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  stopStatus = cancel;
  statusThread = std::thread(
      [ctx = ctx, path = opts.StatusPath, cfg, s = stats] { writeStatus(ctx, path, cfg, s); });
}

void cloudRunner::stopStatusWriter() {
  if (stopStatus) stopStatus();
  stopStatus = nullptr;
  if (statusThread.joinable()) statusThread.join();
}

}  // namespace agent
