/*
 * Builds and parses ICMP echo packets and owns a raw IPv4 ICMP socket bound to one device. Open
 * picks a random identifier. Send builds each request with that identifier and a caller-supplied
 * sequence number. Receive reads without blocking and returns only replies that ParseEchoReply
 * accepts for that identifier, dropping everything else it reads.
 */
#include "failover/icmp_probe.h"

#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "base/format.h"

namespace failover {

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;

// Ones' complement sum of big-endian 16-bit words, with an odd last byte taken as a high byte.
// Carries are folded back in and the result is inverted. Over a packet whose checksum field is
// correct the result is 0.
uint16_t checksum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len % 2) sum += static_cast<uint32_t>(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::array<uint8_t, 16> EchoRequest(uint16_t id, uint16_t seq) {
  // Zero-initialised so the code byte and the checksum field are zero while the sum is taken.
  std::array<uint8_t, 16> b{};
  b[0] = kEchoRequest;
  // Identifier in bytes 4–5 and sequence in bytes 6–7, both big-endian.
  b[4] = static_cast<uint8_t>(id >> 8);
  b[5] = static_cast<uint8_t>(id);
  b[6] = static_cast<uint8_t>(seq >> 8);
  b[7] = static_cast<uint8_t>(seq);
  // Eight fixed payload bytes bring the request to 16 bytes.
  std::memcpy(&b[8], "va-duvov", 8);
  const uint16_t sum = checksum(b.data(), b.size());
  b[2] = static_cast<uint8_t>(sum >> 8);
  b[3] = static_cast<uint8_t>(sum);
  return b;
}

std::optional<EchoAnswer> ParseEchoReply(const uint8_t* packet, size_t len, uint16_t id) {
  // Needs at least a minimal header and IP version 4 in the high nibble of the first byte.
  if (len < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  // The header length is in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const size_t ihl = static_cast<size_t>(packet[0] & 0x0f) * 4;
  // A full 8-byte ICMP header must follow the IP header, and byte 9 must name ICMP.
  if (ihl < 20 || len < ihl + 8 || packet[9] != IPPROTO_ICMP) return std::nullopt;
  const uint8_t* icmp = packet + ihl;
  if (icmp[0] != kEchoReply || icmp[1] != 0) return std::nullopt;
  if (static_cast<uint16_t>(icmp[4] << 8 | icmp[5]) != id) return std::nullopt;
  // Summing the ICMP part including its own checksum field gives 0 only when the data is intact.
  if (checksum(icmp, len - ihl) != 0) return std::nullopt;
  EchoAnswer a;
  // The sender's address is bytes 12–15 of the IP header, in network order.
  std::memcpy(a.from.data(), packet + 12, 4);
  a.seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
  return a;
}

base::Result<IcmpProbe> IcmpProbe::Open(const std::string& ifName) {
  // Non-blocking, so recv in Receive returns at once when nothing waits.
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  if (fd < 0) return base::Fail(base::SyscallError("socket", errno));
  base::Fd sock(fd);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifName.c_str(), static_cast<socklen_t>(ifName.size())) != 0) {
    return base::Fail(base::SyscallError("setsockopt SO_BINDTODEVICE", errno));
  }
  // Only echo replies reach the socket: every other ICMP message the device
  // carries stays in the kernel. Without the filter the parser still sorts.
  icmp_filter filter{~(1U << ICMP_ECHOREPLY)};
  (void)setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  // A random identifier keeps another prober's answers (ping on the same
  // host) from counting as ours.
  uint16_t id = 0;
  randombytes_buf(&id, sizeof id);
  return IcmpProbe(std::move(sock), id);
}

base::Status IcmpProbe::Send(std::array<uint8_t, 4> to, uint16_t seq) const {
  const auto req = EchoRequest(id_, seq);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, to.data(), 4);
  if (sendto(fd_.get(), req.data(), req.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    return base::Fail(base::SyscallError("sendto", errno));
  }
  return {};
}

std::optional<EchoAnswer> IcmpProbe::Receive() const {
  // Bounded: a storm on the device is read at most this many packets per call.
  for (int i = 0; i < 64; ++i) {
    std::array<uint8_t, 576> buf;
    const ssize_t n = recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    // Any error, including an empty socket, ends the call with nothing. Packets that do not parse
    // are dropped and the next is read.
    if (n < 0) return std::nullopt;
    if (auto a = ParseEchoReply(buf.data(), static_cast<size_t>(n), id_)) return a;
  }
  return std::nullopt;
}

}  // namespace failover
