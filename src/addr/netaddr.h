// IP addresses and prefixes with strict parsing (four decimal octets without
// leading zeros, no zone in a prefix) and canonical text (RFC 5952 for IPv6,
// the dotted tail only for IPv4-mapped addresses). Parse errors read like
//   ParseAddr("1.2.3"): IPv4 address too short
//   netip.ParsePrefix("10.66.3.1"): no '/'
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace addr {

class Addr {
 public:
  Addr() = default;  // the invalid (unset) address
  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From16(std::array<uint8_t, 16> b);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  // An IPv4-mapped IPv6 address as IPv4; any other address unchanged.
  Addr Unmap() const;
  bool IsUnspecified() const;
  int BitLen() const { return bits_; }
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;

  std::array<uint8_t, 4> As4() const;    // requires Is4() or Is4In6()
  std::array<uint8_t, 16> As16() const;  // IPv4 as its mapped form
  uint32_t V4() const;                    // host order; requires Is4()

  // The next address (carried across octets); invalid after the last one.
  Addr Next() const;
  std::string String() const;

  bool operator==(const Addr& o) const = default;
  std::strong_ordering operator<=>(const Addr& o) const;

 private:
  std::array<uint8_t, 16> b_{};
  int bits_ = 0;
  std::string zone_;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr a, int bits) : addr_(std::move(a)), bits_(bits) {}

  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  // Host bits cleared.
  Prefix Masked() const;
  bool Contains(const Addr& a) const;
  std::string String() const;

  bool operator==(const Prefix& o) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

struct AddrPort {
  Addr addr;
  uint16_t port = 0;
};

[[nodiscard]] base::Result<Addr> ParseAddr(std::string_view s);
[[nodiscard]] base::Result<Prefix> ParsePrefix(std::string_view s);
// "1.2.3.4:80" or "[fd00::1]:80"; the port decimal 0..65535, leading zeros allowed.
[[nodiscard]] base::Result<AddrPort> ParseAddrPort(std::string_view s);

}  // namespace addr
