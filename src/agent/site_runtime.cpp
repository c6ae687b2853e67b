#include "agent/site_runtime.h"

#include <net/if.h>

#include <utility>

#include "agent/script.h"
#include "agent/status.h"
#include "agent/watch_options.h"
#include "base/log.h"
#include "base/sys.h"
#include "broadcast/broadcast_start.h"
#include "watch/wg_tool.h"

namespace agent {

SiteRuntime::SiteRuntime(const base::Context& parent, site::LocalConfig local, AgentOptions opts,
                         std::string lanIf, std::string lanIP, std::shared_ptr<target::ScriptRunner> runner,
                         bool watchOn)
    : parent_(parent),
      local_(std::move(local)),
      opts_(std::move(opts)),
      lanIf_(std::move(lanIf)),
      lanIP_(std::move(lanIP)),
      runner_(std::move(runner)),
      watchOn_(watchOn) {}

SiteRuntime::~SiteRuntime() {
  stop();
  std::lock_guard lock(mu_);
  stopStatusWriterLocked();
}

base::Status SiteRuntime::apply(site::Config cfg, int64_t version,
                                const std::function<void(const site::Config&)>& applied, Relays relays) {
  VA_TRY(checkBackend(opts_));
  // From here on the scripts of the run mode run: the watch's must not.
  stopWatch();
  base::Status st = [&]() -> base::Status {
    std::lock_guard lock(mu_);
    // The new script knows only its own interface; one renamed away would keep
    // running with the peers it had.
    if (!inForceIf_.empty() && inForceIf_ != cfg.IfName) {
      // Until the old one is gone the new version is not applied: the next poll tries again.
      if (auto r = runner_->runScript(opts_.Target->TeardownScript(inForceIf_), target::kApplyScriptPath,
                                      target::kScriptTimeout);
          !r)
        return base::Fail(base::Errorf("拆除隧道失败：%w", r.error()));
      base::Logf("隧道接口由 %s 换成 %s，已拆除 %s", inForceIf_, cfg.IfName, inForceIf_);
    }
    hintCompactRelay(cfg);
    applyLocked(cfg, version, applied, relays);
    return {};
  }();
  // After a failure the configuration in force stays, and so does its watch.
  startWatch();
  return st;
}

void SiteRuntime::applyLocked(const site::Config& cfg, int64_t version,
                              const std::function<void(const site::Config&)>& applied, Relays relays) {
  site::Config host = opts_.Target->ForHost(cfg);
  const unsigned indexBefore = if_nametoindex(host.IfName.c_str());
  base::Status st =
      runner_->runScript(opts_.Target->ApplyScript(host, lanIf_, lanIP_), target::kApplyScriptPath, target::kScriptTimeout);
  if (!st) base::Logf("应用配置有报错（继续运行）：%v", st.error());
  runState_.Applied(version, st);
  if (st) opts_.Target->SyncFirewallInclude(host, local_.StateDir, lanIf_, lanIP_, local_.WatchSec > 0, *runner_);
  inForceIf_ = cfg.IfName;
  if (applied) applied(cfg);
  // Relays that would start just as they run keep their sockets, so a change
  // elsewhere loses no broadcast; a device the script re-created gets new ones,
  // as the watch would give them, and a relay that ended gets another start.
  const bool keepRelays = relays == Relays::KeepWhenSame && stopRelays_ && !relaysEnded_() && inForce_ &&
                          broadcast::SameBroadcast(*inForce_, host) &&
                          indexBefore == if_nametoindex(host.IfName.c_str());
  inForce_ = std::move(host);
  version_ = version;
  if (keepRelays) {
    // The status record follows the configuration; the counters stay the relays'.
    startStatusWriterLocked();
  } else {
    restartRelaysLocked();
  }
  // The script, its output and the relays' old tables were the peak of the
  // heap; what they freed would otherwise stay resident until the next apply.
  base::ReleaseFreeHeap();
}

base::Status SiteRuntime::teardown(const std::function<void()>& tornDown) {
  stopWatch();
  std::unique_lock lock(mu_);
  site::Config cfg;
  cfg.IfName = !inForceIf_.empty() ? inForceIf_ : local_.Cfg.IfName;
  if (cfg.IfName.empty()) cfg.IfName = site::kDefaultIfName;
  if (auto r = runner_->runScript(opts_.Target->TeardownScript(cfg.IfName), target::kApplyScriptPath,
                                  target::kScriptTimeout);
      !r) {
    // A teardown that did not run leaves the tunnel up, watched as before.
    lock.unlock();
    startWatch();
    return base::Fail(base::Errorf("拆除隧道失败：%w", r.error()));
  }
  if (tornDown) tornDown();
  opts_.Target->RemoveFirewallInclude(local_.StateDir, *runner_);
  stopRelaysLocked();
  stats_.reset();
  inForce_.reset();
  inForceIf_.clear();
  stopStatusWriterLocked();
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  writeStatus(ended, opts_.StatusPath, cfg, nullptr);
  return {};
}

void SiteRuntime::stop() {
  stopWatch();
  std::lock_guard lock(mu_);
  stopRelaysLocked();
}

std::optional<TunnelSeen> SiteRuntime::lastLook() const {
  std::lock_guard lock(lookMu_);
  if (!lastLook_ || lastLook_->gen != watchGen_) return std::nullopt;
  return lastLook_->tunnel;
}

void SiteRuntime::restartRelaysLocked() {
  stopRelaysLocked();
  // The relays end with stopRelaysLocked or with the parent context.
  auto relays =
      broadcast::startBroadcast(parent_, *inForce_, lanIf_, lanIP_, opts_.NoRelay, base::StderrLog(), activeHub_);
  stats_ = relays.stats;
  stopRelays_ = relays.stop;
  waitRelays_ = relays.wait;
  relaysEnded_ = relays.ended;
  // The status writer reads the counters of the relays it was started with.
  startStatusWriterLocked();
}

void SiteRuntime::stopRelaysLocked() {
  if (!stopRelays_) return;
  stopRelays_();
  // Waiting frees the ports for the next start and keeps the process from
  // exiting while a relay task still unwinds.
  waitRelays_();
  stopRelays_ = nullptr;
  waitRelays_ = nullptr;
  relaysEnded_ = nullptr;
}

void SiteRuntime::startStatusWriterLocked() {
  stopStatusWriterLocked();
  auto [ctx, cancel] = base::Context::WithCancel(parent_);
  stopStatus_ = cancel;
  auto th = base::StartThread(kStatusStack, [ctx = ctx, path = opts_.StatusPath, cfg = *inForce_, s = stats_] {
    writeStatus(ctx, path, cfg, s);
  });
  if (th) {
    statusThread_ = std::move(*th);
  } else {
    base::Logf("状态文件线程无法启动：%v", th.error());
  }
}

void SiteRuntime::stopStatusWriterLocked() {
  if (stopStatus_) stopStatus_();
  stopStatus_ = nullptr;
  // Waiting lets its last write finish before the process ends.
  statusThread_.Join();
}

void SiteRuntime::startMonitor(const site::Config& cfg) {
  failover::MonitorOptions mo;
  mo.ifName = cfg.IfName;
  mo.group = cfg.failoverGroup();
  // The uplink alone is followed only with the watch on (watch_sec not 0).
  if (!(watchOn_ && local_.WatchSec > 0) && !mo.group) return;
  // A switch is one change like the others: never in the middle of an apply.
  mo.wgSet = [this, ifName = cfg.IfName](const std::vector<std::string>& args) {
    std::lock_guard lock(mu_);
    return watch::WgSet(ifName, args);
  };
  mo.dump = [ifName = cfg.IfName] { return watch::WgDump(ifName); };
  mo.tally = tally_;
  mo.onActive = [hub = activeHub_](const site::Peer& p) { hub->Set(p); };
  auto m = failover::Monitor::Start(parent_, std::move(mo));
  if (!m) {
    base::Logf("%v", m.error());
    return;
  }
  monitor_ = std::move(*m);
}

void SiteRuntime::startWatch() {
  uint64_t gen = 0;
  site::Config cfg;
  {
    std::lock_guard lock(mu_);
    if (!inForce_) return;
    cfg = *inForce_;
  }
  startMonitor(cfg);
  if (!watchOn_) return;
  {
    std::lock_guard lock(lookMu_);
    gen = ++watchGen_;
  }
  // Both callbacks run on the watch's thread, one change at a time with the
  // owner's: the watch is stopped before the owner changes anything else.
  auto reapply = [this] {
    std::lock_guard lock(mu_);
    if (inForce_) applyLocked(*inForce_, version_, nullptr, Relays::Restart);
    if (monitor_) monitor_->LayoutReset();
  };
  auto restartRelays = [this] {
    std::lock_guard lock(mu_);
    if (inForce_) restartRelaysLocked();
  };
  auto o = watchOptions(local_, std::move(cfg), opts_, lanIf_, lanIP_, runState_, reapply, restartRelays, runner_);
  if (monitor_) o.failover = [m = monitor_] { return m->Report(); };
  o.observed = [this, gen](bool device, const watch::Health& h) {
    Look l{gen, {device, {}}};
    l.tunnel.peers.reserve(h.peers.size());
    for (const auto& p : h.peers) l.tunnel.peers.emplace_back(p.name, p.state == watch::PeerState::Up);
    std::lock_guard lock(lookMu_);
    lastLook_ = std::move(l);
  };
  watchTask_ = watch::WatchTask::Start(parent_, std::move(o));
}

void SiteRuntime::stopWatch() {
  if (watchTask_) watchTask_->Stop();
  watchTask_.reset();
  // After the watch, whose reapply may still tell the monitor.
  if (monitor_) monitor_->Stop();
  monitor_.reset();
}

}  // namespace agent
