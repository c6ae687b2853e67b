// ICMP echo through the tunnel: one raw socket bound to the tunnel device
// sends the probes to every hub of a group and reads their answers.
//
// Usage:
//
//   auto sock = failover::IcmpProbe::Open("wg0");
//   sock->Send(hubAddr, seq);
//   while (auto a = sock->Receive()) { ... a->from, a->seq ... }
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sys.h"

namespace failover {

struct EchoAnswer {
  std::array<uint8_t, 4> from{};
  uint16_t seq = 0;
};

// The answer in packet (as a raw IPv4 socket reads it: IP header, then ICMP):
// an echo reply with identifier id; nothing for anything else.
std::optional<EchoAnswer> ParseEchoReply(const uint8_t* packet, size_t len, uint16_t id);
// An echo request of identifier id and sequence seq with its checksum.
std::array<uint8_t, 16> EchoRequest(uint16_t id, uint16_t seq);

class IcmpProbe {
 public:
  // A socket that sees only what arrives on ifName: an answer from a hub's
  // tunnel address can then only have come from that hub's peer.
  static base::Result<IcmpProbe> Open(const std::string& ifName);

  int fd() const { return fd_.get(); }
  base::Status Send(std::array<uint8_t, 4> to, uint16_t seq) const;
  // The next echo reply of ours waiting on the socket; nothing once none is.
  std::optional<EchoAnswer> Receive() const;

 private:
  IcmpProbe(base::Fd fd, uint16_t id) : fd_(std::move(fd)), id_(id) {}
  base::Fd fd_;
  uint16_t id_ = 0;
};

}  // namespace failover
