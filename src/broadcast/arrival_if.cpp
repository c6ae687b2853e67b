/*
 * Decides whether an arrival index is the named device's, looking the index up again by ioctl on a
 * mismatch.
 */
#include "broadcast/arrival_if.h"

#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>

namespace broadcast {

bool ArrivalIf::Is(int ifindex) {
  if (name_.empty()) return emptyIsAny_;
  if (ifindex != 0 && ifindex == cached_) return true;
  ifreq ifr{};
  // A name that fills ifr_name leaves no terminating zero and never matches.
  if (name_.size() >= sizeof ifr.ifr_name) return false;
  std::memcpy(ifr.ifr_name, name_.data(), name_.size());
  cached_ = ioctl(fd_, SIOCGIFINDEX, &ifr) == 0 ? ifr.ifr_ifindex : 0;
  return cached_ != 0 && cached_ == ifindex;
}

}  // namespace broadcast
