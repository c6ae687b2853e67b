/*
 * Tracks each hub's probe results and picks which hub should hold the overlay, preferring lower
 * indexes. Sent and Answered update the per-hub counters. Decide only reads them, and Moved or
 * Reset record the switch the caller made.
 */
#include "failover/hub_choice.h"

namespace failover {

HubChoice::HubChoice(size_t hubs, Settings s) : s_(s), hubs_(hubs) {}

void HubChoice::Sent(size_t hub, int64_t /*nowMs*/) {
  Hub& h = hubs_[hub];
  // A new probe while the last is still unanswered is a miss, and the steady time restarts. With
  // misses = 3, four sends without an answer make the hub down.
  if (h.awaiting) {
    ++h.misses;
    h.steadySince = -1;
  }
  h.awaiting = true;
}

void HubChoice::Answered(size_t hub, int64_t nowMs) {
  Hub& h = hubs_[hub];
  // An answer to any recent probe counts: on a path slower than the probe
  // interval every answer comes after the next probe has gone.
  h.awaiting = false;
  h.misses = 0;
  h.lastAnswer = nowMs;
  // The steady period starts at the first answer after a miss and survives later answers.
  if (h.steadySince < 0) h.steadySince = nowMs;
}

bool HubChoice::alive(size_t hub, int64_t nowMs) const {
  const Hub& h = hubs_[hub];
  // A hub that never answered is never alive.
  return h.lastAnswer >= 0 && nowMs - h.lastAnswer <= kAliveMs && h.misses < s_.misses;
}

bool HubChoice::allDown() const {
  for (size_t i = 0; i < hubs_.size(); ++i) {
    if (!down(i)) return false;
  }
  return true;
}

std::optional<int64_t> HubChoice::lastAnswer(size_t hub) const {
  if (hubs_[hub].lastAnswer < 0) return std::nullopt;
  return hubs_[hub].lastAnswer;
}

std::optional<Move> HubChoice::Decide(int64_t nowMs) const {
  if (down(active_)) {
    for (size_t i = 0; i < hubs_.size(); ++i) {
      if (i != active_ && alive(i, nowMs)) return Move{i, MoveReason::ActiveDown};
    }
    return std::nullopt;
  }
  // Only hubs ahead of the active one are candidates, and the lowest index wins.
  for (size_t i = 0; i < active_; ++i) {
    const Hub& h = hubs_[i];
    if (h.steadySince >= 0 && h.misses == 0 && nowMs - h.steadySince >= s_.holddownMs && alive(i, nowMs)) {
      return Move{i, MoveReason::Preferred};
    }
  }
  return std::nullopt;
}

void HubChoice::Moved(size_t hub) { active_ = hub; }

}  // namespace failover
