// A peer's state from what the tunnel shows cycle after cycle. WireGuard
// renews a handshake only about every two minutes, so with a short stale_sec
// and keepalives the growth of the received bytes is the liveness signal;
// the handshake's age covers peers that exchange nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

namespace watch {

enum class PeerState { Up, Stale, Never, Blackhole, Absent };

// "up", "stale", "never", "blackhole", "absent".
std::string_view StateName(PeerState s);

// The black-hole window: tx grew over it while rx did not.
inline constexpr int64_t kBlackholeWindowSec = 60;
// Samples kept per peer (enough for a one-second cycle over the window).
inline constexpr size_t kMaxSamples = 128;

// What one cycle saw of a peer.
struct Observation {
  bool present = false;         // the tunnel knows the peer
  int64_t latestHandshake = 0;  // Unix seconds, 0 when never
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// One peer's history across cycles. wallNow is Unix seconds (the handshake
// is wall time), monoNow seconds on a clock that never jumps.
class PeerHistory {
 public:
  PeerState Update(const Observation& o, int64_t wallNow, int64_t monoNow, int64_t staleSec);

 private:
  struct Sample {
    int64_t t;
    uint64_t rx;
    uint64_t tx;
  };
  void reset();

  std::deque<Sample> samples_;
  bool haveRx_ = false;
  uint64_t lastRx_ = 0;
  bool rxGrew_ = false;
  int64_t lastRxGrowth_ = 0;
};

}  // namespace watch
