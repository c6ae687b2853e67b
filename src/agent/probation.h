// Probation of the cloud loop's changes. A new version or a teardown can cut
// the site off from the service, and then the fix the operator publishes
// never arrives: each change must prove within a window that the service is
// still reachable, or it is undone. Pure decisions; the caller passes the
// clock and does the work.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "site/config.h"

namespace agent {

using ProbationClock = std::chrono::steady_clock;

enum class ChangeKind { Apply, Teardown };

// A change on probation.
struct Change {
  int32_t ver = 0;      // the version it brought
  int32_t prevVer = 0;  // the version in force before it, which a rollback restores
  ChangeKind kind = ChangeKind::Apply;
  // The poll before the one that delivered the change got an answer: the path
  // was healthy, so losing it afterwards is the change's doing.
  bool answeredBefore = false;
  ProbationClock::time_point deadline;
  bool polled = false;  // a poll was made during the probation
  // The peers the watch saw up before the change, by name; nothing when
  // unknown (the watch had not looked yet, or a record without them).
  std::optional<std::vector<std::string>> upBefore;

  bool operator==(const Change&) const = default;
};

// What the tunnel shows at the deadline of a change, as the caller judged it.
enum class Evidence {
  Unwatched,  // the watch is off: losing the service is blamed on the change
  Unseen,     // the watch has not looked at the changed tunnel yet
  Healthy,    // the change broke nothing: losing the service is not its doing
  Broken,     // the apply failed, the device is missing or a peer went down
};

// One look of the watch at the tunnel.
struct TunnelSeen {
  bool device = false;
  std::vector<std::pair<std::string, bool>> peers;  // name, up
};

// The evidence against a change to the configuration in force: its apply
// failed, its device is missing, or a peer up before it is not up now. With
// the peers before unknown, every peer must be up.
Evidence Judge(bool applyFailed, const TunnelSeen& now,
               const std::optional<std::vector<std::string>>& upBefore);

// The peers of before that after removed: those whose name it no longer has.
// A peer that keeps its name under a new key was replaced, not removed; of
// peers that share a name, where that cannot be told, those whose key is gone.
std::vector<site::Peer> RemovedPeers(const site::Config& before, const site::Config& after);

// A version that was rolled back, and when it may be tried again.
struct Rollback {
  int32_t ver = 0;
  std::chrono::seconds wait{0};  // the back-off that retryAt came from
  ProbationClock::time_point retryAt;

  bool operator==(const Rollback&) const = default;
};

class Probation {
 public:
  struct Limits {
    std::chrono::seconds window{0};  // 0: changes are never on probation
    std::chrono::seconds firstRetry{std::chrono::hours(1)};
    std::chrono::seconds maxRetry{std::chrono::hours(24)};
  };
  explicit Probation(Limits limits) : lim_(limits) {}

  enum class Verdict {
    None,
    Confirmed,  // an answer came during probation
    Lapsed,     // the window ended without one, but the service was unreliable before
    Rollback,   // the window ended without one: the caller restores prevVer, then rolledBack
    Kept,       // the window ended without one, but the tunnel is healthy: the change stays
  };

  // One poll ended; answered: the service answered it with an envelope.
  Verdict polled(bool answered);
  // The window is over, or about to be, and no poll was made in it: one more
  // poll decides, so that a window shorter than the poll interval still gets one.
  bool wantsPoll() const { return active_ && !active_->polled; }
  // Whether the window of the change on probation is over; ev is what the
  // tunnel shows now. Unseen puts the verdict off to a later call, for at
  // most one more window.
  Verdict due(ProbationClock::time_point now, Evidence ev);
  // A change to ver is held back: it was rolled back and its retry is not due.
  bool holdsBack(int32_t ver, ProbationClock::time_point now) const;
  // A change was made; prevVer is the version it replaced, nothing when
  // there was none to go back to. Returns the change when it is on probation.
  std::optional<Change> changed(int32_t ver, std::optional<int32_t> prevVer, ChangeKind kind,
                                ProbationClock::time_point now,
                                std::optional<std::vector<std::string>> upBefore = std::nullopt);
  // Takes up a change that was on probation before a restart.
  void resume(const Change& c) { active_ = c; }
  // The change on probation was undone: hold its version back, for longer
  // each time the same version is rolled back again.
  void rolledBack(ProbationClock::time_point now);
  // The change on probation cannot be undone (nothing to go back to): it stays.
  void abandon() { settle(); }

  // Whether the poll before the latest one got an answer.
  bool answeredBefore() const { return prevAnswered_; }
  const std::optional<Change>& active() const { return active_; }
  const std::optional<Rollback>& lastRollback() const { return rolled_; }
  std::chrono::seconds window() const { return lim_.window; }

 private:
  // The change on probation is over without a rollback.
  void settle();

  Limits lim_;
  std::optional<Change> active_;
  std::optional<Rollback> rolled_;
  bool lastAnswered_ = false;  // the latest poll
  bool prevAnswered_ = false;  // the poll before it
};

}  // namespace agent
