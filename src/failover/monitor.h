// The path monitor of a site: it keeps the overlay on a hub that answers (a
// transit branch with standby hubs) and makes the tunnel follow the uplink
// (every site). One thread, one poll over the probe socket, the kernel's
// route events and the stop; a switch is one `wg set`, never an interface
// restart, and it is not a configuration change.
//
// Usage:
//
//   auto tally = std::make_shared<failover::Tally>();
//   auto m = failover::Monitor::Start(ctx, {.ifName = "wg0", .group = cfg.failoverGroup(),
//                                           .wgSet = ..., .dump = ..., .tally = tally});
//   ... watch options: o.failover = [m] { return m->Report(); };
//   m->LayoutReset();   // after an apply that put the preferred layout back
//   m->Stop();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "site/config.h"
#include "watch/health_file.h"

namespace failover {

// What a site's failover did, kept across the monitors of one group (each
// apply starts a new monitor); a new group starts from nothing.
class Tally {
 public:
  watch::FailoverHealth Get(const std::string& group) const;
  void Switched(const std::string& group, std::string active, int64_t when, std::string reason);
  void Active(const std::string& group, std::string active);

 private:
  void forGroupLocked(const std::string& group);
  mutable std::mutex mu_;
  watch::FailoverHealth h_;
};

struct MonitorOptions {
  std::string ifName;
  // Nothing: no hubs to watch, only the uplink is followed.
  std::optional<site::FailoverGroup> group;
  // Runs `wg set <ifName> args...` one change at a time with the site's others.
  std::function<base::Status(const std::vector<std::string>& args)> wgSet;
  // `wg show <ifName> dump`.
  std::function<base::Result<std::string>()> dump;
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  // Told the hub that holds the overlay: at the start and after every move
  // (the broadcast relay sends there).
  std::function<void(const site::Peer& hub)> onActive;
  base::LogFunc log = base::StderrLog();
};

class Monitor {
 public:
  // The monitor's thread runs until Stop or the end of parent.
  static base::Result<std::shared_ptr<Monitor>> Start(const base::Context& parent, MonitorOptions o);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Stop();
  // An apply put the preferred hub back in place.
  void LayoutReset() { layoutReset_ = true; }
  // The group as it stands; empty without a group.
  std::vector<watch::FailoverHealth> Report() const;

 private:
  explicit Monitor(MonitorOptions o) : o_(std::move(o)) {}
  void run(const base::Context& ctx);

  const MonitorOptions o_;
  std::atomic<bool> layoutReset_{false};
  std::function<void()> cancel_;
  base::Thread thread_;
};

// The `wg set` the switch runs: the overlay to hub to, its own net kept by
// hub from. The new owner comes first, so the overlay always has one.
std::vector<std::string> SwitchArgs(const site::Peer& to, const site::Peer& from);

}  // namespace failover
