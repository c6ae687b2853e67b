// Whether a datagram arrived on the tunnel device. The device's index is
// cached and looked up by name again whenever an arrival index differs from
// it, since the device may have been re-created with a new index.
#pragma once

#include <string>

namespace sdwan {

class tunnelIf {
 public:
  // sockFd: any socket, used for the index lookup (one ioctl, no new descriptor).
  tunnelIf(std::string name, int sockFd) : name_(std::move(name)), fd_(sockFd) {}
  // An empty device name accepts every interface.
  bool Is(int ifindex);

 private:
  std::string name_;
  int fd_;
  int cached_ = 0;
};

}  // namespace sdwan
