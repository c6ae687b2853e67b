// The back-off that keeps the watch from fighting another program that takes
// the same piece away every time.
#pragma once

#include <cstdint>

namespace watch {

inline constexpr int64_t kFirstBackoffSec = 30;
inline constexpr int64_t kMaxBackoffSec = 600;

// One piece's repairs over time (seconds of a clock that never jumps).
class Backoff {
 public:
  struct Verdict {
    bool repair = false;   // restore the piece now
    int64_t waitSec = 0;   // > 0: the last repair did not stick, the next waits this long
  };
  // The piece is missing at now.
  Verdict Missing(int64_t now);
  // The piece stands: whatever happened before is forgotten.
  void Standing();

 private:
  bool repairedLastCheck_ = false;
  int64_t delay_ = 0;
  int64_t notBefore_ = 0;
};

}  // namespace watch
