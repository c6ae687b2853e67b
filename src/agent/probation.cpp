/*
 * Runs the probation of cloud changes as a small state machine. changed opens a probation with a
 * deadline, and polled shifts the answer history and confirms the change once an answer arrives.
 * due decides at the deadline, while rolledBack records an exponential back-off that holdsBack
 * then consults. Judge and RemovedPeers are stateless helpers.
 */
#include "agent/probation.h"

#include <algorithm>

namespace agent {

// The history shifts even without an active change, so changed can later take prevAnswered_ as the
// state before the delivering poll.
Probation::Verdict Probation::polled(bool answered) {
  prevAnswered_ = lastAnswered_;
  lastAnswered_ = answered;
  if (active_) active_->polled = true;
  if (!answered || !active_) return Verdict::None;
  settle();
  return Verdict::Confirmed;
}

Probation::Verdict Probation::due(ProbationClock::time_point now, Evidence ev) {
  if (!active_ || now < active_->deadline) return Verdict::None;
  if (!active_->answeredBefore) {
    settle();
    return Verdict::Lapsed;
  }
  switch (ev) {
    case Evidence::Unseen:
      // A watch that never looks must not hold the change forever.
      if (now < active_->deadline + lim_.window) return Verdict::None;
      break;
    case Evidence::Healthy:
      settle();
      return Verdict::Kept;
    case Evidence::Unwatched:
    case Evidence::Broken:
      break;
  }
  return Verdict::Rollback;
}

Evidence Judge(bool applyFailed, const TunnelSeen& now,
               const std::optional<std::vector<std::string>>& upBefore) {
  if (applyFailed || !now.device) return Evidence::Broken;
  for (const auto& [name, up] : now.peers) {
    if (up) continue;
    // A peer that is down now counts against the change only if it was up before, or when nothing
    // is known about before.
    if (!upBefore || std::find(upBefore->begin(), upBefore->end(), name) != upBefore->end())
      return Evidence::Broken;
  }
  return Evidence::Healthy;
}

std::vector<site::Peer> RemovedPeers(const site::Config& before, const site::Config& after) {
  std::vector<site::Peer> out;
  for (const site::Peer& p : before.Peers) {
    auto named = [&](const site::Peer& q) { return q.Name == p.Name; };
    // With duplicated names, a peer survives only if its name and key are both still present.
    const bool shared = std::count_if(before.Peers.begin(), before.Peers.end(), named) > 1;
    auto kept = [&](const site::Peer& q) { return named(q) && (!shared || q.PublicKey == p.PublicKey); };
    if (std::none_of(after.Peers.begin(), after.Peers.end(), kept)) out.push_back(p);
  }
  return out;
}

bool Probation::holdsBack(int32_t ver, ProbationClock::time_point now) const {
  return rolled_ && rolled_->ver == ver && now < rolled_->retryAt;
}

std::optional<Change> Probation::changed(int32_t ver, std::optional<int32_t> prevVer,
                                         ChangeKind kind, ProbationClock::time_point now,
                                         std::optional<std::vector<std::string>> upBefore) {
  // Any other version goes ahead normally and ends the hold on the old one.
  if (rolled_ && rolled_->ver != ver) rolled_.reset();
  active_.reset();
  // active_ is already cleared, so a zero window, a first version or a repeated version leaves
  // nothing on probation.
  if (lim_.window.count() <= 0 || !prevVer || *prevVer == ver) return std::nullopt;
  active_ = Change{ver, *prevVer, kind, prevAnswered_, now + lim_.window, false, std::move(upBefore)};
  return active_;
}

void Probation::rolledBack(ProbationClock::time_point now) {
  if (!active_) return;
  std::chrono::seconds wait = lim_.firstRetry;
  // The same version rolled back again doubles its wait, so with the defaults it waits 1h, 2h, 4h
  // and so on, capped at 24h.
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
