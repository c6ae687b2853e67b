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
#include "site/validate_checks.h"

namespace site::detail {

namespace {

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

}  // namespace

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
  struct Span {
    uint32_t first, last;
    size_t peer;
  };
  std::vector<Span> spans;
  spans.reserve(c.Peers.size());
  std::unordered_map<std::string_view, size_t> names;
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
            [](const Span& a, const Span& b) { return std::pair(a.first, a.peer) < std::pair(b.first, b.peer); });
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

}  // namespace site::detail
