// Which hub of a failover group should hold the overlay, from the answers to
// the probes sent to each: pure, driven by the monitor with a clock in
// milliseconds that never jumps.
//
// Usage:
//
//   failover::HubChoice choice(group.hubs.size(), {.misses = 3, .holddownMs = 30000});
//   choice.Sent(hub, now);          // a probe went out
//   choice.Answered(hub, now);      // an answer came back
//   if (auto m = choice.Decide(now)) { if (switchTo(m->to)) choice.Moved(m->to, now); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace failover {

// A hub counts as alive, as a target for a move away from a dead one, when it
// answered within this long.
inline constexpr int64_t kAliveMs = 2000;

enum class MoveReason {
  ActiveDown,  // the active hub missed its probes: the first live hub takes over
  Preferred,   // a hub preferred to the active one has been steady for the hold-down
};

struct Move {
  size_t to = 0;
  MoveReason reason = MoveReason::ActiveDown;
};

class HubChoice {
 public:
  struct Settings {
    int misses = 3;  // unanswered probes in a row that make a hub down
    int64_t holddownMs = 30000;
  };
  // Hub 0 is the preferred one and holds the overlay at the start.
  HubChoice(size_t hubs, Settings s);

  // A probe to hub went out. The one before it, still unanswered, is a miss.
  void Sent(size_t hub, int64_t nowMs);
  // hub answered one of its recent probes.
  void Answered(size_t hub, int64_t nowMs);

  // The move to make now, if any.
  std::optional<Move> Decide(int64_t nowMs) const;
  // The overlay moved to hub.
  void Moved(size_t hub);
  // The apply put the preferred layout back.
  void Reset() { active_ = 0; }

  size_t active() const { return active_; }
  bool down(size_t hub) const { return hubs_[hub].misses >= s_.misses; }
  bool allDown() const;
  // The time of hub's last answer; nothing before the first.
  std::optional<int64_t> lastAnswer(size_t hub) const;

 private:
  struct Hub {
    bool awaiting = false;     // the last probe sent is unanswered
    int misses = 0;            // probes in a row that went unanswered
    int64_t lastAnswer = -1;   // -1 before the first answer
    int64_t steadySince = -1;  // since when every probe was answered; -1 after a miss
  };
  bool alive(size_t hub, int64_t nowMs) const;

  Settings s_;
  std::vector<Hub> hubs_;
  size_t active_ = 0;
};

}  // namespace failover
