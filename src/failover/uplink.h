// The uplink as routing sees it: the main table's default route (device and
// gateway) and the IPv4 addresses of that device. A change means WireGuard's
// cached source addresses may be stale.
//
// Usage:
//
//   failover::UplinkEvents events = failover::UplinkEvents::Open();  // may fail: poll then
//   std::string before = failover::ReadUplink().Text();
//   ... poll(events.fd()) ... events.Drain();
//   if (failover::ReadUplink().Text() != before) resetEndpoints();
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sys.h"

namespace failover {

struct Uplink {
  std::string device;   // "" when there is no default route
  std::string gateway;  // as /proc/net/route prints it; compared, never parsed
  std::vector<std::string> addresses;
  // "wan 198.51.100.11", or "无默认路由": for the log and for comparing.
  std::string Text() const;
  bool operator==(const Uplink&) const = default;
};

// The default route of lowest metric in routeTable (the text of
// /proc/net/route); device and gateway empty when there is none.
Uplink DefaultRouteOf(std::string_view routeTable);
// The uplink now: the default route and its device's IPv4 addresses.
Uplink ReadUplink();

// Route, address and link events from the kernel; they only say that
// something changed, and ReadUplink tells what.
class UplinkEvents {
 public:
  static base::Result<UplinkEvents> Open();
  int fd() const { return fd_.get(); }
  // Reads what is waiting; true when anything was (or the socket overflowed).
  bool Drain() const;

 private:
  explicit UplinkEvents(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;
};

}  // namespace failover
