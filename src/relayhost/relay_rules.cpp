// The forwarding table of a relay: MSS clamping inside the tunnel, per-pair
// port limits and, in strict mode, drops for every unauthorised site pair.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "relayhost/names.h"
#include "relayhost/relayhost.h"
#include "site/peer_nets.h"

namespace sdwan {

namespace {

// Writes the port limits of every forward and returns which ordered pairs of
// the sorted peers the forwards authorise (row a, column b). Each forward is
// resolved once; the strict pairs then read the marks instead of resolving
// the forwards again for every pair.
std::vector<bool> appendForwards(std::string& out, const Config& c, const std::string& dev,
                                 const std::vector<Peer>& peers) {
  const PeerNets nets(c);
  std::unordered_map<std::string_view, std::vector<size_t>> byNet;
  for (size_t i = 0; i < peers.size(); ++i) byNet[peers[i].VirtualNet].push_back(i);
  std::vector<bool> allowed(peers.size() * peers.size());
  for (const auto& f : c.Relay.Forwards) {
    auto from = nets.Lookup(f.From);
    auto to = nets.Lookup(f.To);
    if (!from || !to) continue;
    if (!f.Ports.empty()) {
      const std::string ports = joinPorts(f.Ports);
      out += base::Sprintf("\n\t\t# %s → %s：只放行 tcp/udp 目的端口 %s\n", f.From, f.To, ports);
      out += base::Sprintf(
          "\t\tiifname %s oifname %s ct state new ip saddr %s ip daddr %s meta l4proto { tcp, udp } th dport != { %s } drop\n",
          dev, dev, *from, *to, ports);
    }
    auto fa = byNet.find(*from);
    auto fb = byNet.find(*to);
    if (fa == byNet.end() || fb == byNet.end()) continue;
    for (size_t a : fa->second) {
      for (size_t b : fb->second) allowed[a * peers.size() + b] = true;
    }
  }
  return allowed;
}

void appendStrictDrops(std::string& out, const std::string& dev, const std::vector<Peer>& peers,
                       const std::vector<bool>& allowed) {
  out += "\n\t\t# 严格模式：未在 relay.forwards 里授权的站点对一律不通\n";
  bool any = false;
  for (size_t a = 0; a < peers.size(); ++a) {
    if (peers[a].VirtualNet.empty()) continue;
    for (size_t b = 0; b < peers.size(); ++b) {
      if (peers[a].Name == peers[b].Name || peers[b].VirtualNet.empty()) continue;
      if (allowed[a * peers.size() + b]) continue;
      any = true;
      out += base::Sprintf("\t\t# %s ✗ %s\n", peers[a].Name, peers[b].Name);
      out += base::Sprintf("\t\tiifname %s oifname %s ct state new ip saddr %s ip daddr %s drop\n", dev, dev,
                           peers[a].VirtualNet, peers[b].VirtualNet);
    }
  }
  if (!any) out += "\t\t# 所有站点对都已授权，没有需要拦截的\n";
}

}  // namespace

std::string RelayNftRules(const Config& c) {
  if (c.role() != SiteRole::Relay) return "";
  const std::string dev = base::Quote(c.IfName);
  std::string out;
  out += base::Sprintf("table ip %s {\n", kRelayTable);
  out += "\tchain forward {\n";
  out += "\t\ttype filter hook forward priority -140; policy accept;\n\n";
  out += "\t\t# 隧道内 TCP 压 MSS，否则大包被丢且无任何日志\n";
  out += base::Sprintf("\t\tiifname %s oifname %s tcp flags syn tcp option maxseg size set rt mtu\n", dev, dev);
  const std::vector<Peer> peers = c.Relay.Strict ? c.sortedPeers() : std::vector<Peer>{};
  // Each strict pair takes two lines of about this size.
  out.reserve(out.size() + c.Relay.Forwards.size() * 256 + peers.size() * peers.size() * 160);
  const std::vector<bool> allowed = appendForwards(out, c, dev, peers);
  if (c.Relay.Strict) appendStrictDrops(out, dev, peers, allowed);
  out += "\t}\n}\n";
  return out;
}

}  // namespace sdwan
