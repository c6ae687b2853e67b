// The site broadcast relay: UDP broadcasts of chosen ports go from the LAN to
// the tunnel address of every peer site, and datagrams from a peer go out on
// the LAN as broadcasts. One serving thread per port.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "site/netaddr.h"
#include "broadcast/statser.h"

namespace sdwan {

class Relay : public Statser {
 public:
  std::string LANIf;
  netaddr::Addr LANIP;  // invalid when unknown
  netaddr::Addr TunIP;  // invalid when unknown
  std::vector<netaddr::Addr> PeerIPs;
  std::vector<int32_t> Ports;
  // The tunnel device: a peer's address counts as a peer only on it.
  std::string TunIf;
  base::LogFunc Logf;

  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> recv{0};
  std::atomic<uint64_t> drop{0};

  // Serves every port until ctx ends; the cancellation error then, none when
  // every port failed to open.
  [[nodiscard]] base::Status Run(const base::Context& ctx);
  Counters Stats() const override;

  template <class... A>
  void logf(base::FormatString<A...> fmt, const A&... a) const {
    if (Logf) Logf(base::Sprintf(fmt, a...));
  }

  void servePort(const base::Context& ctx, int32_t port);
};

// The bytes to bind to (4 for IPv4, 16 for IPv6), empty for an unset or
// unspecified address.
std::vector<uint8_t> bindIP(const netaddr::Addr& a);
// Sets SO_BROADCAST; errors are ignored.
void enableBroadcast(int fd);
// A read or write on a socket that is already closed.
bool isClosed(const std::optional<base::Error>& err);

}  // namespace sdwan
