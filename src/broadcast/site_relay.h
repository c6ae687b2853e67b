// The site broadcast relay: UDP broadcasts of chosen ports go from the LAN to
// the tunnel address of every peer site, and datagrams from a peer go out on
// the LAN as broadcasts. One serving thread per port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "addr/netaddr.h"
#include "broadcast/relay_base.h"

namespace broadcast {

class Relay : public RelayBase {
 public:
  Relay() : RelayBase("没有要代理的端口", "广播代理：端口 %d 起线程失败：%v") {}

  // The LAN device: only datagrams that arrive on it go into the tunnel (none
  // when empty).
  std::string LANIf;
  addr::Addr LANIP;  // invalid when unknown
  addr::Addr TunIP;  // invalid when unknown

 private:
  void servePort(int32_t port) override;
};

// The address that the LAN send socket binds to; none for an unset or
// unspecified address, which leaves the socket on the wildcard address.
std::optional<addr::Addr> bindIP(const addr::Addr& a);

}  // namespace broadcast
