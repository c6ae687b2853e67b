#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "addr/addr_helpers.h"
#include "addr/netaddr.h"
#include "base/format.h"
#include "site/config.h"
#include "site/peer_nets.h"

namespace sdwan {

namespace {

// The kernel keeps interface names below IFNAMSIZ (16) bytes.
constexpr size_t kMaxIfNameLen = 15;

// uci section names hold only these; lan_if, a device name, may also hold "-" and ".".
bool nameChars(std::string_view s, bool deviceName) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || (deviceName && (c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// A newline or carriage return would end a script line early.
bool hasControl(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

base::Status checkIfName(std::string_view ifName) {
  if (ifName.empty()) return {};
  if (!nameChars(ifName, false)) {
    return base::Fail(base::Errorf("if_name %q 只能由字母、数字和 _ 组成", ifName));
  }
  if (ifName.size() > kMaxIfNameLen) {
    return base::Fail(base::Errorf("if_name %q 超过 15 字节（内核网卡名上限）", ifName));
  }
  return {};
}

base::Status checkLanIf(std::string_view lanIf) {
  if (lanIf.empty()) return {};
  if (!nameChars(lanIf, true)) {
    return base::Fail(base::Errorf("lan_if %q 只能由字母、数字、_、- 和 . 组成", lanIf));
  }
  if (lanIf.size() > kMaxIfNameLen) {
    return base::Fail(base::Errorf("lan_if %q 超过 15 字节（内核网卡名上限）", lanIf));
  }
  return {};
}

// The apply script recreates network.<if_name> as a WireGuard interface and
// puts it in the tunnel zone: the router's own networks must never be it.
base::Status checkRouterNetworks(std::string_view ifName) {
  for (std::string_view own : {"loopback", "lan", "wan", "wan6", "globals"}) {
    if (ifName == own) {
      return base::Fail(base::Errorf("if_name %q 是路由器自己的网络，不能用作隧道接口", ifName));
    }
  }
  return {};
}

base::Status checkScriptSafe(const Config& c) {
  VA_TRY(checkIfName(c.IfName));
  VA_TRY(checkLanIf(c.LanIf));
  // The key itself never goes into a message.
  if (hasControl(c.PrivateKey)) return base::Fail(base::Errorf("private_key 含有控制字符"));
  if (hasControl(c.LocalLANNet)) {
    return base::Fail(base::Errorf("local_lan_net %q 含有控制字符", c.LocalLANNet));
  }
  for (size_t i = 0; i < c.Peers.size(); ++i) {
    const Peer& p = c.Peers[i];
    // The name goes in quoted here: bare, its own control characters would break the message.
    if (hasControl(p.Name)) {
      return base::Fail(base::Errorf("peers[%d] name %q 含有控制字符", i, p.Name));
    }
    if (hasControl(p.PublicKey)) {
      return base::Fail(
          base::Errorf("peers[%d] (%s) public_key %q 含有控制字符", i, p.Name, p.PublicKey));
    }
    if (hasControl(p.Endpoint)) {
      return base::Fail(
          base::Errorf("peers[%d] (%s) endpoint %q 含有控制字符", i, p.Name, p.Endpoint));
    }
  }
  if (c.role() == SiteRole::Relay) {
    for (size_t j = 0; j < c.Relay.Forwards.size(); ++j) {
      const Forward& f = c.Relay.Forwards[j];
      if (hasControl(f.From)) {
        return base::Fail(base::Errorf("relay.forwards[%d].from %q 含有控制字符", j, f.From));
      }
      if (hasControl(f.To)) {
        return base::Fail(base::Errorf("relay.forwards[%d].to %q 含有控制字符", j, f.To));
      }
    }
  }
  return {};
}

// A site of a thousand peers is far beyond what one WireGuard interface is run
// with, and every generator and lookup stays cheap below it.
constexpr size_t kMaxPeers = 1000;
// Four forwarding entries per peer at the peer limit: enough for any planned
// layout, and each entry costs at most a few rules and one lookup per peer.
constexpr size_t kMaxForwards = 4000;
// Strict mode writes two rules for every ordered pair of peers: 200 peers
// already make ~40,000 rules that take nft about 2 s and 250 MB to load.
constexpr size_t kMaxStrictPeers = 200;
// A compact relay's table grows with peers + forwards: at these limits it
// holds ~12,000 set elements, which nft loads in well under a second.
constexpr size_t kMaxCompactPeers = 4096;
constexpr size_t kMaxCompactForwards = 8192;
// Ports become set elements, one per run of consecutive ports, for each
// forward (per-pair rules) or each port-limited pair (compact sets). The
// kernel's cost per pair grows faster than its port count, hence a cap per
// forward beside the one on the whole table; at both, nft checks the largest
// compact table in about 1.5 s and 60 MB (bench/strict_relay.sh).
constexpr size_t kMaxForwardPorts = 1024;
constexpr size_t kMaxPortElements = 16384;

// Only the strict part is built from sets; without strict a compact relay
// writes the plain table and keeps its limits.
bool compactRelay(const Config& c, SiteRole role) {
  return role == SiteRole::Relay && c.Relay.Strict && c.Relay.Compact;
}

// Runs first, so that no other check walks an oversized list.
base::Status checkSizes(const Config& c, SiteRole role) {
  const bool compact = compactRelay(c, role);
  const size_t maxPeers = compact ? kMaxCompactPeers : kMaxPeers;
  if (c.Peers.size() > maxPeers) {
    return base::Fail(base::Errorf("peers 有 %d 个，超过上限 %d", c.Peers.size(), maxPeers));
  }
  if (role != SiteRole::Relay) return {};
  const size_t maxForwards = compact ? kMaxCompactForwards : kMaxForwards;
  if (c.Relay.Forwards.size() > maxForwards) {
    return base::Fail(base::Errorf("relay.forwards 有 %d 条，超过上限 %d",
                                   c.Relay.Forwards.size(), maxForwards));
  }
  if (c.Relay.Strict && !compact && c.Peers.size() > kMaxStrictPeers) {
    return base::Fail(base::Errorf(
        "relay.strict 最多支持 %d 个 peers（逐对拦截规则随站点数平方增长），现在有 %d 个；更大的 relay 请设 relay.compact=true（按集合拦截，最多 %d 个 peers）",
        kMaxStrictPeers, c.Peers.size(), kMaxCompactPeers));
  }
  for (size_t j = 0; j < c.Relay.Forwards.size(); ++j) {
    const std::vector<int32_t>& ports = c.Relay.Forwards[j].Ports;
    // A list no longer than the cap cannot hold more distinct ports.
    if (ports.size() <= kMaxForwardPorts) continue;
    if (size_t n = addr::UniquePorts(ports).size(); n > kMaxForwardPorts) {
      return base::Fail(
          base::Errorf("relay.forwards[%d].ports 有 %d 个端口，超过上限 %d", j, n, kMaxForwardPorts));
    }
  }
  return {};
}

// The compact table finds a packet's site by address alone, in sets that
// hold IPv4 intervals: each address must belong to at most one site, and
// peers are told apart by name as the per-pair rules tell them apart.
base::Status checkCompact(const Config& c) {
  struct span {
    uint32_t first, last;
    size_t peer;
  };
  std::vector<span> spans;
  spans.reserve(c.Peers.size());
  std::unordered_map<std::string_view, size_t> names;
  names.reserve(c.Peers.size());
  for (size_t i = 0; i < c.Peers.size(); ++i) {
    const Peer& p = c.Peers[i];
    if (auto [it, fresh] = names.try_emplace(p.Name, i); !fresh) {
      return base::Fail(base::Errorf("relay.compact 要求 peer 名字不重复：peers[%d] 与 peers[%d] 都叫 %s", it->second,
                                     i, p.Name));
    }
    if (p.VirtualNet.empty()) continue;
    const addr::Prefix net = addr::ParsePrefix(p.VirtualNet)->Masked();
    if (!net.addr().Is4()) {
      return base::Fail(base::Errorf("relay.compact 只支持 IPv4 的 virtual_net：peers[%d] (%s) 是 %s", i, p.Name,
                                     p.VirtualNet));
    }
    const uint32_t first = net.addr().V4();
    // A shift by the full 32 bits is undefined: a /32 has no host bits.
    const uint32_t host = net.Bits() == 32 ? 0 : ~uint32_t(0) >> net.Bits();
    spans.push_back({first, first | host, i});
  }
  std::sort(spans.begin(), spans.end(),
            [](const span& a, const span& b) { return std::pair(a.first, a.peer) < std::pair(b.first, b.peer); });
  for (size_t k = 1; k < spans.size(); ++k) {
    if (spans[k].first <= spans[k - 1].last) {
      const Peer& a = c.Peers[spans[k - 1].peer];
      const Peer& b = c.Peers[spans[k].peer];
      return base::Fail(base::Errorf("relay.compact 要求各站点的 virtual_net 互不重叠：%s 的 %s 与 %s 的 %s 重叠",
                                     a.Name, a.VirtualNet, b.Name, b.VirtualNet));
    }
  }
  return {};
}

base::Status checkPeers(const Config& c, SiteRole role) {
  // Virtual net text to the name of the first peer that used it.
  std::unordered_map<std::string_view, std::string_view> seen;
  seen.reserve(c.Peers.size());
  for (size_t i = 0; i < c.Peers.size(); ++i) {
    const Peer& p = c.Peers[i];
    if (p.Name.empty()) {
      return base::Fail(base::Errorf("peers[%d] 缺 name（排障和广播要用，不能省）", i));
    }
    if (p.PublicKey.empty()) {
      return base::Fail(base::Errorf("peers[%d] (%s) 缺 public_key", i, p.Name));
    }
    if (roleNeedsVirtualNet(role) && p.VirtualNet.empty()) {
      return base::Fail(
          base::Errorf("role=%s 时 peers[%d] (%s) 必须填 virtual_net", c.Role, i, p.Name));
    }
    if (!p.VirtualNet.empty()) {
      if (auto vn = addr::ParsePrefix(p.VirtualNet); !vn) {
        return base::Fail(base::Errorf("peers[%d] (%s) virtual_net %q 非法：%w", i, p.Name,
                                       p.VirtualNet, vn.error()));
      }
      auto [it, fresh] = seen.try_emplace(p.VirtualNet, p.Name);
      if (!fresh) {
        return base::Fail(base::Errorf("peers[%d] (%s) 与 %s 用了同一个 virtual_net %s", i,
                                       p.Name, it->second, p.VirtualNet));
      }
    }
    if (!p.LANNet.empty()) {
      if (auto ln = addr::ParsePrefix(p.LANNet); !ln) {
        return base::Fail(base::Errorf("peers[%d] (%s) lan_net %q 非法：%w", i, p.Name,
                                       p.LANNet, ln.error()));
      }
    }
    if (!p.Endpoint.empty()) {
      if (auto hp = addr::splitHostPort(p.Endpoint); !hp) {
        return base::Fail(base::Errorf("peers[%d] (%s) endpoint %q 非法：%w", i, p.Name,
                                       p.Endpoint, hp.error()));
      }
    }
  }
  return {};
}

base::Status checkTransit(const Config& c, SiteRole role) {
  if (!c.Transit.Enable) return {};
  if (role != SiteRole::Branch) {
    return base::Fail(base::Errorf("transit 只用于 branch（hub/relay 本身就是别人的中转点）"));
  }
  const Peer* via = c.peerByName(c.transitVia());
  if (via == nullptr) {
    return base::Fail(base::Errorf("transit.via = %q 不在 peers 里", c.transitVia()));
  }
  if (via->VirtualNet.empty()) {
    return base::Fail(
        base::Errorf("transit.via (%s) 必须填 virtual_net，否则算不出它的隧道地址", via->Name));
  }
  return {};
}

base::Status checkForwards(const Config& c) {
  const PeerNets nets(c);
  for (size_t j = 0; j < c.Relay.Forwards.size(); ++j) {
    const Forward& f = c.Relay.Forwards[j];
    if (f.From.empty() || f.To.empty()) {
      return base::Fail(base::Errorf("relay.forwards[%d] 缺 from/to", j));
    }
    if (!nets.Lookup(f.From)) {
      return base::Fail(
          base::Errorf("relay.forwards[%d].from %q 对不上任何 peer 的 virtual_net", j, f.From));
    }
    if (!nets.Lookup(f.To)) {
      return base::Fail(
          base::Errorf("relay.forwards[%d].to %q 对不上任何 peer 的 virtual_net", j, f.To));
    }
    if (f.From == f.To) {
      return base::Fail(base::Errorf("relay.forwards[%d] 的 from 和 to 是同一个站点", j));
    }
    for (int32_t port : f.Ports) {
      if (port < 1 || port > 65535) {
        return base::Fail(base::Errorf("relay.forwards[%d] 端口 %d 越界", j, port));
      }
    }
  }
  size_t elements = 0;
  for (const Forward& f : c.Relay.Forwards) elements += addr::PortElements(f.Ports).size();
  if (elements > kMaxPortElements) {
    return base::Fail(base::Errorf("relay.forwards 的 ports 合计 %d 项（连续的端口算一项），超过上限 %d", elements,
                                   kMaxPortElements));
  }
  return {};
}

// Ranges that no site net may touch: traffic to them never means one site,
// and the broadcast relay would send a datagram back into itself. The first
// range that a prefix overlaps names its kind.
const char* reservedKind(const addr::Prefix& p) {
  struct range {
    const char* net;
    const char* kind;
  };
  // The IPv4 ranges come again in their IPv4-mapped IPv6 forms, which
  // reach the same addresses.
  static const range ranges[] = {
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

// Each broadcast port costs the relay a thread and three sockets.
constexpr size_t kMaxBroadcastPorts = 16;

base::Status checkPortList(const char* field, const std::vector<int32_t>& ports) {
  for (size_t i = 0; i < ports.size(); ++i) {
    if (ports[i] < 1 || ports[i] > 65535) {
      return base::Fail(base::Errorf("%s[%d] 端口 %d 越界", field, i, ports[i]));
    }
  }
  return {};
}

// The ports of a relay that is off are never opened: a stored file or plan
// that keeps them loads as before.
base::Status checkBroadcastPorts(const Config& c) {
  const Broadcast& b = c.Broadcast;
  if (!b.Enable) return {};
  if (auto st = checkPortList("broadcast.ports", b.Ports); !st) return st;
  if (auto st = checkPortList("broadcast.extra_ports", b.ExtraPorts); !st) return st;
  std::vector<int32_t> all(b.Ports.begin(), b.Ports.end());
  all.insert(all.end(), b.ExtraPorts.begin(), b.ExtraPorts.end());
  if (size_t n = addr::UniquePorts(all).size(); n > kMaxBroadcastPorts) {
    return base::Fail(base::Errorf(
        "broadcast.ports 与 broadcast.extra_ports 共 %d 个端口，最多 16 个", n));
  }
  return {};
}

}  // namespace

base::Status Config::Validate() const {
  const std::optional<SiteRole> role = ParseRole(Role);
  if (!role) return base::Fail(base::Errorf("role 必须是 branch/hub/relay，现在是 %q", Role));
  if (auto p = addr::ParsePrefix(Address); !p) {
    return base::Fail(base::Errorf("address %q 不是合法网段：%w", Address, p.error()));
  }
  if (PrivateKey.empty()) {
    return base::Fail(
        base::Errorf("private_key 为空（三种角色都需要，relay 也是隧道的一端）"));
  }
  if (*role == SiteRole::Branch && (HubEndpoint.empty() || HubPublicKey.empty())) {
    return base::Fail(base::Errorf("branch 必须填 hub_endpoint 和 hub_public_key"));
  }
  if (Peers.empty() && *role != SiteRole::Relay) {
    return base::Fail(
        base::Errorf("peers 为空：hub 至少要有一个站点，branch 至少要指向 hub"));
  }
  if (auto st = checkSizes(*this, *role); !st) return st;
  if (auto st = checkPeers(*this, *role); !st) return st;
  if (auto st = checkNetKinds(*this); !st) return st;
  if (auto st = checkBroadcastPorts(*this); !st) return st;
  if (auto st = checkTransit(*this, *role); !st) return st;
  if (*role == SiteRole::Relay) {
    if (auto st = checkForwards(*this); !st) return st;
    if (Relay.Compact) {
      if (auto st = checkCompact(*this); !st) return st;
    }
  }
  if (auto st = checkScriptSafe(*this); !st) return st;
  return checkRouterNetworks(IfName);
}

base::Status CheckInterfaceNames(std::string_view ifName, std::string_view lanIf) {
  VA_TRY(checkIfName(ifName));
  VA_TRY(checkRouterNetworks(ifName));
  return checkLanIf(lanIf);
}

base::Status CheckLanIf(std::string_view lanIf) { return checkLanIf(lanIf); }

}  // namespace sdwan
