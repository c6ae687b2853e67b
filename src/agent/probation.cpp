#include "agent/probation.h"

#include <algorithm>

namespace agent {

Probation::Verdict Probation::polled(bool answered) {
  prevAnswered_ = lastAnswered_;
  lastAnswered_ = answered;
  if (active_) active_->polled = true;
  if (!answered || !active_) return Verdict::none;
  settle();
  return Verdict::confirmed;
}

Probation::Verdict Probation::due(ProbationClock::time_point now) {
  if (!active_ || now < active_->deadline) return Verdict::none;
  if (active_->answeredBefore) return Verdict::rollBack;
  settle();
  return Verdict::lapsed;
}

bool Probation::holdsBack(int32_t ver, ProbationClock::time_point now) const {
  return rolled_ && rolled_->ver == ver && now < rolled_->retryAt;
}

std::optional<Change> Probation::changed(int32_t ver, std::optional<int32_t> prevVer,
                                         ChangeKind kind, ProbationClock::time_point now) {
  // Any other version goes ahead normally and ends the hold on the old one.
  if (rolled_ && rolled_->ver != ver) rolled_.reset();
  active_.reset();
  if (lim_.window.count() <= 0 || !prevVer || *prevVer == ver) return std::nullopt;
  active_ = Change{ver, *prevVer, kind, prevAnswered_, now + lim_.window};
  return active_;
}

void Probation::rolledBack(ProbationClock::time_point now) {
  if (!active_) return;
  std::chrono::seconds wait = lim_.firstRetry;
  if (rolled_ && rolled_->ver == active_->ver) wait = std::min(rolled_->wait * 2, lim_.maxRetry);
  rolled_ = Rollback{active_->ver, wait, now + wait};
  active_.reset();
}

void Probation::settle() {
  if (!active_) return;
  // A retried version that now holds needs no more holding back.
  if (rolled_ && rolled_->ver == active_->ver) rolled_.reset();
  active_.reset();
}

}  // namespace agent
