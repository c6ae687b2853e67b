#include "watch/repair.h"

#include <algorithm>


namespace watch {

Backoff::Verdict Backoff::Missing(int64_t now) {
  Verdict v;
  if (repairedLastCheck_) {
    delay_ = delay_ == 0 ? kFirstBackoffSec : std::min(delay_ * 2, kMaxBackoffSec);
    notBefore_ = now + delay_;
    repairedLastCheck_ = false;
    v.waitSec = delay_;
    return v;
  }
  if (now < notBefore_) return v;
  repairedLastCheck_ = true;
  v.repair = true;
  return v;
}

void Backoff::Standing() {
  repairedLastCheck_ = false;
  delay_ = 0;
  notBefore_ = 0;
}

}  // namespace watch
