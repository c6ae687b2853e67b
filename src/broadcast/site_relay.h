// The site broadcast relay: UDP broadcasts of chosen ports go from the LAN to
// the tunnel address of every peer site, and datagrams from a peer go out on
// the LAN as broadcasts. One serving thread per port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "addr/netaddr.h"
#include "broadcast/relay_base.h"
#include "site/config.h"

namespace broadcast {

// The hub of a transit branch's failover group that holds the overlay, told
// by the path monitor and read by the relay: the LAN's datagrams go to that
// hub alone, as the rest of the branch's traffic does.
//
//   auto active = std::make_shared<broadcast::ActiveHub>();
//   relay.SendTo = active;   // the relay's PeerIPs: every hub of the group
//   active->Set(standby);    // after a switch
class ActiveHub {
 public:
  // By the hub's tunnel address; a hub without an IPv4 one is ignored.
  void Set(const site::Peer& hub);
  // IPv4 in network order; 0 until the first Set.
  uint32_t Address() const { return ip_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> ip_{0};
};

class Relay : public RelayBase {
 public:
  Relay() : RelayBase("没有要代理的端口", "广播代理：端口 %d 起线程失败：%v") {}

  // The LAN device: only datagrams that arrive on it go into the tunnel (none
  // when empty).
  std::string LANIf;
  addr::Addr LANIP;  // invalid when unknown
  addr::Addr TunIP;  // invalid when unknown
  // When set, LAN datagrams go only to the peer it names (the first of
  // PeerIPs while it names none of them); datagrams from every peer are taken.
  std::shared_ptr<const ActiveHub> SendTo;

 private:
  void servePort(int32_t port) override;
};

// The address that the LAN send socket binds to; none for an unset or
// unspecified address, which leaves the socket on the wildcard address.
std::optional<addr::Addr> bindIP(const addr::Addr& a);

}  // namespace broadcast
