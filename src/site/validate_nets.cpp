#include <cstdint>
#include <string>

#include "addr/netaddr.h"
#include "base/format.h"
#include "site/config.h"
#include "site/validate_checks.h"

namespace site::detail {

namespace {

// Ranges that no site net may touch: traffic to them never means one site,
// and the broadcast relay would send a datagram back into itself. The first
// range that a prefix overlaps names its kind.
const char* reservedKind(const addr::Prefix& p) {
  struct Range {
    const char* net;
    const char* kind;
  };
  // The IPv4 ranges come again in their IPv4-mapped IPv6 forms, which
  // reach the same addresses.
  static const Range ranges[] = {
      {"0.0.0.0/8", "未指定"},       {"127.0.0.0/8", "环回"},
      {"224.0.0.0/4", "组播"},       {"255.255.255.255/32", "广播"},
      {"240.0.0.0/4", "保留"},       {"::/128", "未指定"},
      {"::1/128", "环回"},           {"ff00::/8", "组播"},
      {"::ffff:0.0.0.0/104", "未指定"}, {"::ffff:127.0.0.0/104", "环回"},
      {"::ffff:224.0.0.0/100", "组播"}, {"::ffff:255.255.255.255/128", "广播"},
      {"::ffff:240.0.0.0/100", "保留"},
  };
  const addr::Prefix net = p.Masked();
  for (const auto& r : ranges) {
    const addr::Prefix bad = *addr::ParsePrefix(r.net);
    if (net.Contains(bad.addr()) || bad.Contains(net.addr())) return r.kind;
  }
  return nullptr;
}

// The prefix text's kind when it parses and is reserved; null otherwise (a
// text that does not parse is refused elsewhere, or left alone).
const char* reservedKindOf(const std::string& text) {
  if (text.empty()) return nullptr;
  auto p = addr::ParsePrefix(text);
  return p ? reservedKind(*p) : nullptr;
}

// True when the address is the directed broadcast address of its IPv4 net,
// written as IPv4 or IPv4-mapped IPv6.
bool isNetBroadcast(const addr::Prefix& p) {
  if (p.addr().Is4In6() && p.Bits() >= 96) return isNetBroadcast(addr::Prefix(p.addr().Unmap(), p.Bits() - 96));
  if (!p.addr().Is4() || p.Bits() > 30) return false;
  uint32_t host = ~uint32_t(0) >> p.Bits();
  return (p.addr().V4() & host) == host;
}

}  // namespace

base::Status checkNetKinds(const Config& c) {
  if (const char* kind = reservedKindOf(c.Address)) {
    return base::Fail(base::Errorf("address %q 落在%s地址段", c.Address, kind));
  }
  if (auto a = addr::ParsePrefix(c.Address); a && isNetBroadcast(*a)) {
    return base::Fail(base::Errorf("address %q 是本网段的广播地址", c.Address));
  }
  if (const char* kind = reservedKindOf(c.LocalLANNet)) {
    return base::Fail(base::Errorf("local_lan_net %q 落在%s地址段", c.LocalLANNet, kind));
  }
  for (size_t i = 0; i < c.Peers.size(); ++i) {
    const Peer& p = c.Peers[i];
    if (const char* kind = reservedKindOf(p.VirtualNet)) {
      return base::Fail(base::Errorf("peers[%d] (%s) virtual_net %q 落在%s地址段", i, p.Name,
                                     p.VirtualNet, kind));
    }
    if (const char* kind = reservedKindOf(p.LANNet)) {
      return base::Fail(
          base::Errorf("peers[%d] (%s) lan_net %q 落在%s地址段", i, p.Name, p.LANNet, kind));
    }
  }
  return {};
}

}  // namespace site::detail
