#include "agent/lan_detect.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "addr/netaddr.h"
#include "base/process.h"
#include "base/strings.h"

namespace agent {

namespace {

using Bytes16 = std::array<uint8_t, 16>;

// A plain address (dotted or colon form, no zone) in its 16-byte form.
std::optional<Bytes16> parseIP(std::string_view s) {
  auto a = addr::ParseAddr(s);
  if (!a || !a->Zone().empty()) return std::nullopt;
  return a->As16();
}

// Leading one-bits of mask when they are all its one-bits, else -1.
int maskLength(const uint8_t* m, size_t n) {
  int ones = 0;
  size_t i = 0;
  for (; i < n && m[i] == 0xFF; ++i) ones += 8;
  if (i == n) return ones;
  uint8_t b = m[i];
  while (b & 0x80) {
    ++ones;
    b = static_cast<uint8_t>(b << 1);
  }
  if (b != 0) return -1;
  for (++i; i < n; ++i) {
    if (m[i] != 0) return -1;
  }
  return ones;
}

// The network ip & mask in CIDR form; an IPv4 network is written with the
// IPv4 part of the mask, and a mask that is not a prefix in hexadecimal.
std::string networkText(const Bytes16& ip, const Bytes16& mask) {
  Bytes16 net;
  for (size_t i = 0; i < 16; ++i) net[i] = ip[i] & mask[i];
  bool v4 = net[10] == 0xFF && net[11] == 0xFF;
  for (size_t i = 0; i < 10 && v4; ++i) v4 = net[i] == 0;
  const uint8_t* m = mask.data() + (v4 ? 12 : 0);
  size_t mlen = v4 ? 4 : 16;
  std::string out;
  if (v4) {
    out = addr::Addr::From4({net[12], net[13], net[14], net[15]}).String();
  } else {
    out = addr::Addr::From16(net).String();
  }
  out += '/';
  int len = maskLength(m, mlen);
  if (len >= 0) {
    out += std::to_string(len);
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < mlen; ++i) {
      out += kHex[m[i] >> 4];
      out += kHex[m[i] & 0xF];
    }
  }
  return out;
}

// "address/length" as the ip tool prints it, as its network.
std::optional<std::string> parseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = addr::ParseAddr(s.substr(0, slash));
  if (!a || !a->Zone().empty()) return std::nullopt;
  std::string_view digits = s.substr(slash + 1);
  if (digits.empty()) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = std::min(bits * 10 + (c - '0'), 1000);
  }
  if (bits > a->BitLen()) return std::nullopt;
  Bytes16 mask{};
  int first = a->Is4() ? 96 : 0;
  for (int i = 0; i < first + bits; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return networkText(a->As16(), mask);
}

}  // namespace

std::string uciGet(std::string_view key) {
  base::RunResult r = base::Run({"uci", "-q", "get", std::string(key)});
  if (r.err) return "";
  return std::string(base::TrimSpace(r.output));
}

std::string lanAddress() {
  std::string ip = uciGet("network.lan.ipaddr");
  return parseIP(ip) ? ip : "";
}

std::string detectLanCIDR(std::string_view lanIf) {
  std::string ip = uciGet("network.lan.ipaddr");
  std::string mask = uciGet("network.lan.netmask");
  if (!ip.empty()) {
    if (mask.empty()) return ip + "/24";
    auto a = parseIP(ip);
    auto m = parseIP(mask);
    if (a && m) return networkText(*a, *m);
  }
  base::RunResult r = base::Run({"ip", "-4", "-o", "addr", "show", "dev", std::string(lanIf)});
  if (r.err) return "";
  auto fields = base::Fields(r.output);
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] != "inet") continue;
    if (auto net = parseCIDR(fields[i + 1])) return *net;
  }
  return "";
}

}  // namespace agent
