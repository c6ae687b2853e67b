#include "watch/peer_state.h"

#include <algorithm>

namespace watch {

std::string_view StateName(PeerState s) {
  switch (s) {
    case PeerState::Up:
      return "up";
    case PeerState::Stale:
      return "stale";
    case PeerState::Never:
      return "never";
    case PeerState::Blackhole:
      return "blackhole";
    case PeerState::Absent:
      return "absent";
  }
  return "absent";
}

void PeerHistory::reset() {
  samples_.clear();
  haveRx_ = false;
  rxGrew_ = false;
}

PeerState PeerHistory::Update(const Observation& o, int64_t wallNow, int64_t monoNow, int64_t staleSec) {
  if (!o.present) {
    reset();
    return PeerState::Absent;
  }
  // Counters that go back belong to a new device: what came before says nothing.
  if (haveRx_ && (o.rx < lastRx_ || (!samples_.empty() && o.tx < samples_.back().tx))) reset();
  if (haveRx_ && o.rx > lastRx_) {
    rxGrew_ = true;
    lastRxGrowth_ = monoNow;
  }
  haveRx_ = true;
  lastRx_ = o.rx;

  const int64_t window = std::min(kBlackholeWindowSec, staleSec);
  // Keep the newest sample at least a window old (the base) and all after it.
  while (samples_.size() >= 2 && samples_[1].t <= monoNow - window) samples_.pop_front();
  while (samples_.size() >= kMaxSamples) samples_.pop_front();

  const bool handshakeFresh = o.latestHandshake != 0 && wallNow - o.latestHandshake < staleSec;
  bool blackhole = false;
  if (handshakeFresh && !samples_.empty() && samples_.front().t <= monoNow - window) {
    const Sample& base = samples_.front();
    blackhole = o.tx > base.tx && o.rx == base.rx;
  }
  samples_.push_back({monoNow, o.rx, o.tx});

  if (blackhole) return PeerState::Blackhole;
  if (handshakeFresh || (rxGrew_ && monoNow - lastRxGrowth_ < staleSec)) return PeerState::Up;
  return o.latestHandshake == 0 ? PeerState::Never : PeerState::Stale;
}

}  // namespace watch
