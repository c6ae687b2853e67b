// The forwarding table of a relay: MSS clamping inside the tunnel, per-pair
// port limits and, in strict mode, drops for every unauthorised site pair,
// either one rule per pair or (compact) one rule over sets of nets and pairs.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "addr/addr_helpers.h"
#include "addr/netaddr.h"
#include "base/format.h"
#include "relayhost/names.h"
#include "relayhost/relayhost.h"
#include "site/peer_nets.h"

namespace relayhost {

namespace {

// Bytes per line of the kinds the table holds, rounded up: the reservation
// only has to keep the buffer from growing while the table is written.
constexpr size_t kForwardBytes = 256;
constexpr size_t kPairBytes = 160;
constexpr size_t kElementBytes = 48;
// A port in a forward's comment and rule, ", 65535" twice.
constexpr size_t kPortBytes = 16;
constexpr size_t kFixedBytes = 1024;

using PairList = std::vector<std::pair<uint32_t, uint32_t>>;

// A forward whose ends both name a peer, with the peers' own net texts.
struct Resolved {
  const site::Forward* f;
  std::string from, to;
  // The first sorted peer of each end; -1 when the peers were not sorted (not strict).
  int64_t a = -1, b = -1;
};

// Resolves every forward once and returns which ordered pairs of the sorted
// peers they authorise, as sorted (row a, column b) indexes: the strict part
// then reads the pairs instead of resolving the forwards again for every pair.
PairList resolveForwards(const site::Config& c, const std::vector<site::Peer>& peers, std::vector<Resolved>& resolved) {
  const site::PeerNets nets(c);
  std::unordered_map<std::string_view, std::vector<uint32_t>> byNet;
  for (size_t i = 0; i < peers.size(); ++i) byNet[peers[i].VirtualNet].push_back(static_cast<uint32_t>(i));
  PairList allowed;
  resolved.reserve(c.Relay.Forwards.size());
  for (const auto& f : c.Relay.Forwards) {
    auto from = nets.Lookup(f.From);
    auto to = nets.Lookup(f.To);
    if (!from || !to) continue;
    Resolved r{&f, std::move(*from), std::move(*to)};
    auto fa = byNet.find(r.from);
    auto fb = byNet.find(r.to);
    if (fa != byNet.end() && fb != byNet.end()) {
      for (uint32_t a : fa->second) {
        for (uint32_t b : fb->second) allowed.emplace_back(a, b);
      }
      r.a = fa->second.front();
      r.b = fb->second.front();
    }
    resolved.push_back(std::move(r));
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  return allowed;
}

// The port limits of every resolved forward that lists ports.
void appendPortRules(std::string& out, const std::string& dev, const std::vector<Resolved>& resolved) {
  for (const auto& r : resolved) {
    if (r.f->Ports.empty()) continue;
    const std::string ports = addr::joinPorts(r.f->Ports);
    out += base::Sprintf("\n\t\t# %s → %s：只放行 tcp/udp 目的端口 %s\n", r.f->From, r.f->To, ports);
    out += base::Sprintf(
        "\t\tiifname %s oifname %s ct state new ip saddr %s ip daddr %s meta l4proto { tcp, udp } th dport != { %s } drop\n",
        dev, dev, r.from, r.to, ports);
  }
}

void appendStrictDrops(std::string& out, const std::string& dev, const std::vector<site::Peer>& peers,
                       const PairList& allowed) {
  out += "\n\t\t# 严格模式：未在 relay.forwards 里授权的站点对一律不通\n";
  bool any = false;
  auto next = allowed.begin();
  for (uint32_t a = 0; a < peers.size(); ++a) {
    if (peers[a].VirtualNet.empty()) continue;
    for (uint32_t b = 0; b < peers.size(); ++b) {
      // The authorised pairs are sorted, so each is met once in this walk.
      while (next != allowed.end() && *next < std::pair(a, b)) ++next;
      if (peers[a].Name == peers[b].Name || peers[b].VirtualNet.empty()) continue;
      if (next != allowed.end() && *next == std::pair(a, b)) continue;
      any = true;
      out += base::Sprintf("\t\t# %s ✗ %s\n", peers[a].Name, peers[b].Name);
      out += base::Sprintf("\t\tiifname %s oifname %s ct state new ip saddr %s ip daddr %s drop\n", dev, dev,
                           peers[a].VirtualNet, peers[b].VirtualNet);
    }
  }
  if (!any) out += "\t\t# 所有站点对都已授权，没有需要拦截的\n";
}

// Validation keeps the nets of a compact relay IPv4 and disjoint; the sets
// hold them masked, as nft stores an interval.
std::string maskedNet(const std::string& text) {
  auto p = addr::ParsePrefix(text);
  return p ? p->Masked().String() : text;
}

// The sets of a compact strict table: every site's net, and every authorised
// pair plus each site to itself (which the per-pair rules never drop).
void appendCompactSets(std::string& out, const std::vector<site::Peer>& peers, const std::vector<std::string>& nets,
                       const PairList& allowed) {
  out += "\t# 严格模式：各站点的 virtual_net\n";
  out += "\tset sites {\n\t\ttype ipv4_addr\n\t\tflags interval\n";
  const char* sep = "\t\telements = {\n\t\t\t";
  for (const auto& n : nets) {
    if (n.empty()) continue;
    out += sep;
    out += n;
    sep = ",\n\t\t\t";
  }
  if (*sep == ',') out += "\n\t\t}\n";
  out += "\t}\n\n";

  out += "\t# 已授权的站点对（源 . 目的），含每个站点到它自己\n";
  out += "\tset allowed {\n\t\ttype ipv4_addr . ipv4_addr\n\t\tflags interval\n";
  sep = "\t\telements = {\n\t\t\t";
  auto next = allowed.begin();
  for (uint32_t a = 0; a < peers.size(); ++a) {
    if (nets[a].empty()) continue;
    // The pair (a, a) takes its place in the sorted order of the others.
    bool self = false;
    for (; next != allowed.end() && next->first == a; ++next) {
      const uint32_t b = next->second;
      if (b > a && !self) {
        out += base::Sprintf("%s%s . %s", sep, nets[a], nets[a]);
        sep = ",\n\t\t\t";
        self = true;
      }
      if (b == a) self = true;
      out += base::Sprintf("%s%s . %s", sep, nets[a], nets[b]);
      sep = ",\n\t\t\t";
    }
    if (!self) {
      out += base::Sprintf("%s%s . %s", sep, nets[a], nets[a]);
      sep = ",\n\t\t\t";
    }
  }
  if (*sep == ',') out += "\n\t\t}\n";
  out += "\t}\n\n";
}

// The ports each port-limited pair may reach: one rule per forward drops
// what its own list lacks, so a pair limited by several forwards reaches
// only the ports that all of them list.
std::map<std::pair<uint32_t, uint32_t>, std::vector<int32_t>> limitedPairs(const std::vector<Resolved>& resolved) {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<int32_t>> out;
  for (const auto& r : resolved) {
    if (r.f->Ports.empty() || r.a < 0 || r.b < 0) continue;
    const std::vector<int32_t> ports = addr::UniquePorts(r.f->Ports);
    auto [it, fresh] = out.try_emplace({static_cast<uint32_t>(r.a), static_cast<uint32_t>(r.b)}, ports);
    if (fresh) continue;
    std::vector<int32_t> both;
    std::set_intersection(it->second.begin(), it->second.end(), ports.begin(), ports.end(), std::back_inserter(both));
    it->second = std::move(both);
  }
  return out;
}

// The port limits of a compact table as two sets, which nft loads several
// times faster than a rule per forward.
void appendCompactPortSets(std::string& out, const std::vector<std::string>& nets,
                           const std::map<std::pair<uint32_t, uint32_t>, std::vector<int32_t>>& limited) {
  out += "\t# 限端口的站点对（源 . 目的）\n";
  out += "\tset limited {\n\t\ttype ipv4_addr . ipv4_addr\n\t\tflags interval\n";
  const char* sep = "\t\telements = {\n\t\t\t";
  for (const auto& [pair, ports] : limited) {
    out += base::Sprintf("%s%s . %s", sep, nets[pair.first], nets[pair.second]);
    sep = ",\n\t\t\t";
  }
  if (*sep == ',') out += "\n\t\t}\n";
  out += "\t}\n\n";
  out += "\t# 这些站点对各自放行的 tcp/udp 目的端口（源 . 目的 . 端口），一对有多条 forward 时取它们都列出的端口\n";
  out += "\tset ports {\n\t\ttype ipv4_addr . ipv4_addr . inet_service\n\t\tflags interval\n";
  sep = "\t\telements = {\n\t\t\t";
  for (const auto& [pair, ports] : limited) {
    for (const std::string& port : addr::PortElements(ports)) {
      out += base::Sprintf("%s%s . %s . %s", sep, nets[pair.first], nets[pair.second], port);
      sep = ",\n\t\t\t";
    }
  }
  if (*sep == ',') out += "\n\t\t}\n";
  out += "\t}\n\n";
}

void appendCompactPortDrop(std::string& out, const std::string& dev) {
  out += "\n\t\t# relay.forwards 限了端口的站点对：只放行 tcp/udp 的这些目的端口（按集合查）\n";
  out += base::Sprintf(
      "\t\tiifname %s oifname %s ct state new meta l4proto { tcp, udp } ip saddr . ip daddr @limited ip saddr . ip "
      "daddr . th dport != @ports drop\n",
      dev, dev);
}

void appendCompactDrop(std::string& out, const std::string& dev) {
  out += "\n\t\t# 严格模式：未在 relay.forwards 里授权的站点对一律不通（按集合查）\n";
  out += base::Sprintf(
      "\t\tiifname %s oifname %s ct state new ip saddr @sites ip daddr @sites ip saddr . ip daddr != @allowed drop\n", dev,
      dev);
}

}  // namespace

size_t RelayNftRulesSizeHint(const site::Config& c) {
  if (c.role() != site::SiteRole::Relay) return 0;
  const size_t peers = c.Relay.Strict ? c.Peers.size() : 0;
  size_t ports = 0;
  for (const auto& f : c.Relay.Forwards) ports += f.Ports.size();
  const size_t strict = c.Relay.Compact ? (2 * peers + 2 * c.Relay.Forwards.size() + ports) * kElementBytes
                                        : peers * peers * kPairBytes;
  return kFixedBytes + c.Relay.Forwards.size() * kForwardBytes + ports * kPortBytes + strict;
}

void AppendRelayNftRules(std::string& out, const site::Config& c) {
  if (c.role() != site::SiteRole::Relay) return;
  out.reserve(out.size() + RelayNftRulesSizeHint(c));
  const std::string dev = base::Quote(c.IfName);
  const std::vector<site::Peer> peers = c.Relay.Strict ? c.sortedPeers() : std::vector<site::Peer>{};
  const bool compact = c.Relay.Strict && c.Relay.Compact;
  std::vector<Resolved> resolved;
  const PairList allowed = resolveForwards(c, peers, resolved);
  out += base::Sprintf("table ip %s {\n", kRelayTable);
  std::vector<std::string> nets;
  if (compact) {
    nets.resize(peers.size());
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!peers[i].VirtualNet.empty()) nets[i] = maskedNet(peers[i].VirtualNet);
    }
    appendCompactSets(out, peers, nets, allowed);
    appendCompactPortSets(out, nets, limitedPairs(resolved));
  }
  out += "\tchain forward {\n";
  out += "\t\ttype filter hook forward priority -140; policy accept;\n\n";
  out += "\t\t# 隧道内 TCP 压 MSS，否则大包被丢且无任何日志\n";
  out += base::Sprintf("\t\tiifname %s oifname %s tcp flags syn tcp option maxseg size set rt mtu\n", dev, dev);
  if (compact) {
    appendCompactPortDrop(out, dev);
    appendCompactDrop(out, dev);
  } else {
    appendPortRules(out, dev, resolved);
    if (c.Relay.Strict) appendStrictDrops(out, dev, peers, allowed);
  }
  out += "\t}\n}\n";
}

std::string RelayNftRules(const site::Config& c) {
  std::string out;
  AppendRelayNftRules(out, c);
  return out;
}

}  // namespace relayhost
