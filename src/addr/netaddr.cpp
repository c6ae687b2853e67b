/*
 * Implements Addr and Prefix on one 16-byte array plus a bit length. A length of 0 marks the
 * invalid address, 32 an IPv4 address kept in bytes 12..15 behind ff ff, and 128 IPv6 with an
 * optional zone. Text output, the successor step and masking all work on that array, skipping the
 * first 12 bytes for IPv4. Masking rebuilds through From4 or From16, so a masked IPv4 prefix stays
 * IPv4. Ordering compares the bit length first, so every IPv4 address sorts before every IPv6 one.
 */
#include "addr/netaddr.h"

#include <algorithm>
#include <utility>

namespace addr {

namespace {

// IPv4 addresses live in their mapped position (bytes 12..15 after ::ffff),
// so As16 and the byte-wise comparisons need no special case; BitLen tells the
// families apart.
constexpr int kV4Offset = 12;

void appendDotted(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
}

// Drops leading zeros but always writes the last digit: 0x0db8 gives "db8", and 0 gives "0".
void appendHex16(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out += kDigits[d];
      started = true;
    }
  }
}

}  // namespace

Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  // Setting bytes 10 and 11 makes As16 return the ::ffff: form. Is4In6 still stays false, because
  // bits_ is 32.
  a.b_[10] = 0xff;
  a.b_[11] = 0xff;
  std::copy(b.begin(), b.end(), a.b_.begin() + kV4Offset);
  a.bits_ = 32;
  return a;
}

Addr Addr::From16(std::array<uint8_t, 16> b) {
  Addr a;
  a.b_ = b;
  a.bits_ = 128;
  return a;
}

bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4(As4());
}

bool Addr::IsUnspecified() const {
  if (Is4()) return V4() == 0;
  // A zoned "::" does not count as unspecified.
  if (!Is6() || !zone_.empty()) return false;
  return std::all_of(b_.begin(), b_.end(), [](uint8_t x) { return x == 0; });
}

Addr Addr::WithZone(std::string zone) const {
  Addr a = *this;
  // IPv4 and invalid addresses ignore the zone.
  if (Is6()) a.zone_ = std::move(zone);
  return a;
}

std::array<uint8_t, 4> Addr::As4() const {
  std::array<uint8_t, 4> out{};
  std::copy(b_.begin() + kV4Offset, b_.end(), out.begin());
  return out;
}

std::array<uint8_t, 16> Addr::As16() const { return b_; }

uint32_t Addr::V4() const {
  return (uint32_t{b_[12]} << 24) | (uint32_t{b_[13]} << 16) | (uint32_t{b_[14]} << 8) |
         uint32_t{b_[15]};
}

Addr Addr::Next() const {
  if (!IsValid()) return Addr{};
  Addr a = *this;
  int first = Is4() ? kV4Offset : 0;
  for (int i = 15; i >= first; --i) {
    if (++a.b_[i] != 0) return a;
  }
  return Addr{};
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  std::string out;
  if (Is4()) {
    appendDotted(out, b_.data() + kV4Offset);
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    appendDotted(out, b_.data() + kV4Offset);
  } else {
    unsigned g[8];
    for (int i = 0; i < 8; ++i) g[i] = (unsigned{b_[2 * i]} << 8) | b_[2 * i + 1];
    // The longest run of two or more zero groups becomes "::"; the first wins a tie.
    int zs = -1;
    // Starting at 1 keeps a lone zero group as "0". In 2001:db8:0:0:1:0:0:1 both runs have length
    // 2, and the first wins: "2001:db8::1:0:0:1".
    int zl = 1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > zl) {
        zs = i;
        zl = j - i;
      }
      // Jumps past the zero run just measured.
      i = std::max(i, j - 1);
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zs) {
        out += "::";
        i += zl - 1;
        continue;
      }
      // No colon is added right after "::", since it already ends in one.
      if (i > 0 && i != zs + zl) out += ':';
      appendHex16(out, g[i]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::strong_ordering Addr::operator<=>(const Addr& o) const {
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (auto c = b_ <=> o.b_; c != 0) return c;
  return zone_ <=> o.zone_;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix{};
  std::array<uint8_t, 16> b = addr_.As16();
  int first = addr_.Is4() ? kV4Offset : 0;
  for (int i = first; i < 16; ++i) {
    int bitStart = (i - first) * 8;
    if (bitStart >= bits_) {
      b[i] = 0;
    } else if (bitStart + 8 > bits_) {
      b[i] &= static_cast<uint8_t>(0xff << (8 - (bits_ - bitStart)));
    }
  }
  if (addr_.Is4()) return Prefix(Addr::From4({b[12], b[13], b[14], b[15]}), bits_);
  return Prefix(Addr::From16(b), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  // Zoned addresses never match. Neither does an IPv4-mapped IPv6 address against an IPv4 prefix,
  // since their bit lengths differ.
  if (!IsValid() || !a.IsValid() || !a.Zone().empty() || a.BitLen() != addr_.BitLen()) {
    return false;
  }
  return Prefix(a, bits_).Masked().addr() == Masked().addr();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

}  // namespace addr
