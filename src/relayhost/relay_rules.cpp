// The forwarding table of a relay: MSS clamping inside the tunnel, per-pair
// port limits and, in strict mode, drops for every unauthorised site pair.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "site/config.h"
#include "site/peer_nets.h"

namespace sdwan {

bool Config::relayAllow(const Peer& a, const Peer& b) const {
  const PeerNets nets(*this);
  for (const auto& f : Relay.Forwards) {
    auto from = nets.Lookup(f.From);
    if (!from) continue;
    auto to = nets.Lookup(f.To);
    if (to && *from == a.VirtualNet && *to == b.VirtualNet) return true;
  }
  return false;
}

std::string Config::RelayNftRules() const {
  if (Role != "relay") return "";
  const std::string dev = base::Quote(IfName);
  std::string out;
  out += "table ip qv_sdwan_relay {\n";
  out += "\tchain forward {\n";
  out += "\t\ttype filter hook forward priority -140; policy accept;\n\n";
  out += "\t\t# 隧道内 TCP 压 MSS，否则大包被丢且无任何日志\n";
  out += base::Sprintf("\t\tiifname %s oifname %s tcp flags syn tcp option maxseg size set rt mtu\n", dev, dev);

  // Each forward is resolved once and marks the sorted peers it authorises;
  // the strict pairs below read the marks instead of resolving the forwards
  // again for every pair.
  const PeerNets nets(*this);
  const std::vector<Peer> peers = Relay.Strict ? sortedPeers() : std::vector<Peer>{};
  // Each strict pair takes two lines of about this size.
  out.reserve(out.size() + Relay.Forwards.size() * 256 + peers.size() * peers.size() * 160);
  std::unordered_map<std::string_view, std::vector<size_t>> byNet;
  for (size_t i = 0; i < peers.size(); ++i) byNet[peers[i].VirtualNet].push_back(i);
  std::vector<bool> allowed(peers.size() * peers.size());
  for (const auto& f : Relay.Forwards) {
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

  if (Relay.Strict) {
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
  out += "\t}\n}\n";
  return out;
}

}  // namespace sdwan
