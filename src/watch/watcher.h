// The watch task: every watch_sec seconds it checks that what the apply made
// still stands and restores a missing piece, reads the tunnel's live state,
// derives each peer's state, follows a silent peer's host name to its new
// address, and writes the health file (and the metrics file).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/thread.h"
#include "relayhost/names.h"
#include "site/config.h"
#include "watch/cycle_requests.h"
#include "target/target.h"
#include "watch/drift.h"
#include "watch/health_file.h"
#include "watch/peer_state.h"
#include "watch/repair.h"
#include "watch/reresolve.h"
#include "watch/resolver.h"

namespace watch {

struct Options {
  site::Config cfg;  // as applied, made ForHost
  // What the apply made and how each piece is restored.
  std::shared_ptr<const target::Target> host = target::MakeTarget(target::Backend::OpenWrt, "");
  std::string lanIf;
  std::string lanIP;
  int32_t watchSec = site::kDefaultWatchSec;
  int32_t staleSec = site::kDefaultStaleSec;
  std::string healthFile = std::string(site::kDefaultHealthFile);
  std::string metricsFile;
  // What the run mode knows of the configuration in force; called each cycle
  // from the watch's thread.
  std::function<RunState()> runState;
  // Runs a repair script the way the run mode runs its apply script.
  std::function<base::Status(std::string_view script)> runRepair;
  // The device is gone: the full apply, then the relays started again.
  std::function<void()> reapply;
  // The device was made anew behind the watch's back (a new index): the
  // relays bound to the old one are started again.
  std::function<void()> restartRelays;
  // Told at the end of every cycle what it saw: whether the device exists,
  // and the health it wrote.
  std::function<void(bool device, const Health& h)> observed;
  // The failover groups as their monitor sees them, for the health file;
  // called each cycle from the watch's thread.
  std::function<std::vector<FailoverHealth>()> failover;
  base::LogFunc log = base::StderrLog();
  // Early cycles asked for between the regular ones (interface events); none
  // when absent.
  std::shared_ptr<CycleRequests> requests;
};

// A burst of requests is let settle this long before its cycle runs, and
// cycles on request start at least kRequestGap apart, however many come.
inline constexpr std::chrono::milliseconds kRequestSettle{250};
inline constexpr std::chrono::milliseconds kRequestGap{2000};

// What a cycle talks to; the defaults are the system's.
struct Deps {
  std::shared_ptr<Probe> probe;
  std::shared_ptr<Resolver> resolver;
  // `wg show <if> dump`.
  std::function<base::Result<std::string>(const std::string& ifName)> dump;
  // `wg set <if> peer <key> endpoint <endpoint>`.
  std::function<base::Status(const std::string& ifName, const std::string& key, const std::string& endpoint)>
      setEndpoint;
  std::function<int64_t()> wallNow;  // Unix seconds
  std::function<int64_t()> monoNow;  // seconds of a clock that never jumps
  static Deps System();
};

class Watcher {
 public:
  Watcher(Options o, Deps d);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // One cycle; returns what it wrote. A cycle asked for by an interface event
  // also resolves named endpoints again at once, the uplink having changed.
  Health Cycle(const base::Context& ctx, bool onRequest = false);
  // Cycles every watchSec, and early on request, until ctx ends.
  void Run(const base::Context& ctx);

  uint64_t repairs() const { return repairs_; }
  uint64_t reresolves() const { return reresolves_; }

 private:
  void checkAndRepair();
  void repair(Piece p);
  void writeFiles(const Health& h);
  template <class... A>
  void logf(base::FormatString<A...> fmt, const A&... a) {
    o_.log(base::Sprintf(fmt, a...));
  }

  Options o_;
  Deps d_;
  std::vector<site::Peer> peers_;
  std::vector<PeerHistory> history_;
  std::vector<Piece> plan_;
  std::vector<Backoff> backoff_;  // one per planned piece
  Reresolver reresolver_;
  int64_t started_ = 0;
  unsigned lastIndex_ = 0;
  uint64_t repairs_ = 0;
  uint64_t reresolves_ = 0;
  std::string lastWriteErr_;
};

// A watch running on a thread of its own until Stop (or the end of parent).
class WatchTask {
 public:
  // Nothing runs when o.watchSec is 0.
  static std::unique_ptr<WatchTask> Start(const base::Context& parent, Options o);
  ~WatchTask();
  WatchTask(const WatchTask&) = delete;
  WatchTask& operator=(const WatchTask&) = delete;
  // Ends the cycle loop and waits for it.
  void Stop();

 private:
  WatchTask() = default;
  std::function<void()> cancel_;
  base::Thread thread_;
};

}  // namespace watch
