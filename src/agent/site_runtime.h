// What a site runs while a configuration is in force, shared by the local and
// the cloud mode: the relays, the status writer, the watch, the firewall
// include, the teardown of an interface renamed away, and the run state. The
// runtime is the one place that changes them, and it does so one change at a
// time: the run mode's apply and the watch's (a lost device) are one
// operation under one lock.
//
// Usage:
//
//   agent::SiteRuntime rt(stop, local, opts, lanIf, lanIP, runner, /*watchOn=*/true);
//   if (auto st = rt.apply(cfg, version, [&](const site::Config& c) { writeCache(c); }); !st)
//     base::Logf("%v", st.error());
//   ...
//   rt.stop();
//
// Threads: apply, teardown and stop are the owner's (the run mode's thread):
// only it starts and stops the watch. The watch's callbacks run on its thread
// and take the same lock as the owner's changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/options.h"
#include "agent/probation.h"
#include "agent/run_state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "broadcast/site_relay.h"
#include "broadcast/statser.h"
#include "failover/monitor.h"
#include "site/config.h"
#include "target/script_runner.h"
#include "watch/watcher.h"

namespace agent {

class SiteRuntime {
 public:
  // The relays, the status writer and the watch end with parent too. watchOn
  // false starts no watch whatever the local file says.
  SiteRuntime(const base::Context& parent, site::LocalConfig local, AgentOptions opts, std::string lanIf,
              std::string lanIP, std::shared_ptr<target::ScriptRunner> runner, bool watchOn);
  ~SiteRuntime();
  SiteRuntime(const SiteRuntime&) = delete;
  SiteRuntime& operator=(const SiteRuntime&) = delete;

  // Puts cfg in force as version: the interface in force, when cfg renames
  // it, is torn down first (its failure is the error, and nothing else
  // changes); then the apply script runs (its failure is logged, recorded in
  // the run state, and the relays start all the same), the firewall include
  // follows it, applied(cfg) runs, the status writer starts again, and so do
  // the relays, unless relays is KeepWhenSame and cfg leaves them as they run
  // (same broadcast set-up, same tunnel device, their task still running); a
  // new watch starts.
  enum class Relays { KeepWhenSame, Restart };
  [[nodiscard]] base::Status apply(site::Config cfg, int64_t version,
                                   const std::function<void(const site::Config&)>& applied = nullptr,
                                   Relays relays = Relays::Restart);
  // Takes the tunnel down: the interface in force, else the local file's,
  // else the default. When the script fails, that is the error and the watch
  // of the configuration in force goes on. Otherwise tornDown() runs, the
  // include, relays and status writer go, and the status file says so once.
  // The callbacks run under the runtime's lock: they must not call it.
  [[nodiscard]] base::Status teardown(const std::function<void()>& tornDown);
  // Stops the watch and the relays, and waits for them.
  void stop();

  RunStateBox& runState() { return runState_; }
  // What the watch of the configuration in force last saw of its tunnel;
  // nothing before its first look.
  std::optional<TunnelSeen> lastLook() const;

 private:
  // The shared part of every apply, the owner's and the watch's; mu_ held.
  void applyLocked(const site::Config& cfg, int64_t version,
                   const std::function<void(const site::Config&)>& applied, Relays relays);
  void restartRelaysLocked();
  void stopRelaysLocked();
  void startStatusWriterLocked();
  void stopStatusWriterLocked();
  // The watch of the configuration in force, if any, and its path monitor
  // (with the watch on, or with standby hubs).
  void startWatch();
  void startMonitor(const site::Config& cfg);
  void stopWatch();

  const base::Context parent_;
  const site::LocalConfig local_;
  const AgentOptions opts_;
  const std::string lanIf_;
  const std::string lanIP_;
  const std::shared_ptr<target::ScriptRunner> runner_;
  const bool watchOn_;
  RunStateBox runState_;

  // Owned by the run mode's thread; the monitor is also told by the watch's
  // reapply that the preferred layout is back.
  std::unique_ptr<watch::WatchTask> watchTask_;
  std::shared_ptr<failover::Monitor> monitor_;
  // What failover did, across the monitors of one group.
  const std::shared_ptr<failover::Tally> tally_ = std::make_shared<failover::Tally>();
  // The hub the monitor keeps the overlay on, for the broadcast relay.
  const std::shared_ptr<broadcast::ActiveHub> activeHub_ = std::make_shared<broadcast::ActiveHub>();

  // Serialises every change to what follows.
  std::mutex mu_;
  std::optional<site::Config> inForce_;  // as applied, with the private key
  int64_t version_ = 0;
  // The interface of the configuration last applied, which a teardown removes.
  std::string inForceIf_;
  std::shared_ptr<broadcast::Statser> stats_;
  std::function<void()> stopRelays_;
  std::function<void()> waitRelays_;
  std::function<bool()> relaysEnded_;
  std::function<void()> stopStatus_;
  base::Thread statusThread_;

  // The watch's looks at the tunnel, each tagged with the watch it came from:
  // only the current watch's counts.
  struct Look {
    uint64_t gen = 0;
    TunnelSeen tunnel;
  };
  mutable std::mutex lookMu_;
  uint64_t watchGen_ = 0;
  std::optional<Look> lastLook_;
};

}  // namespace agent
