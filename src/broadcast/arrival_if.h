// Whether a datagram arrived on a named device (the tunnel, or the LAN). The
// device's index is cached and looked up by name again whenever an arrival
// index differs from it, since the device may have been re-created with a new
// index.
#pragma once

#include <string>

namespace broadcast {

class ArrivalIf {
 public:
  // sockFd: any socket, used for the index lookup (one ioctl, no new
  // descriptor). emptyIsAny: whether an empty device name accepts every
  // interface, or none.
  ArrivalIf(std::string name, int sockFd, bool emptyIsAny = true)
      : name_(std::move(name)), fd_(sockFd), emptyIsAny_(emptyIsAny) {}
  bool Is(int ifindex);

 private:
  std::string name_;
  int fd_;
  bool emptyIsAny_;
  int cached_ = 0;
};

}  // namespace broadcast
