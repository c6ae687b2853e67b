// The forwarding table of a relay: MSS clamping inside the tunnel, per-pair
// port limits and, in strict mode, drops for every unauthorised site pair.
#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "sdwan/config.h"

namespace sdwan {

bool Config::relayAllow(const Peer& a, const Peer& b) const {
  for (const auto& f : Relay.Forwards) {
    auto from = peerNetOf(f.From);
    if (!from) continue;
    auto to = peerNetOf(f.To);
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

  // Each forward is resolved once; the strict pairs below look their
  // authorisation up here instead of resolving every forward per pair.
  std::set<std::pair<std::string, std::string>> allowed;
  for (const auto& f : Relay.Forwards) {
    auto from = peerNetOf(f.From);
    auto to = peerNetOf(f.To);
    if (!from || !to) continue;
    if (!f.Ports.empty()) {
      const std::string ports = joinPorts(f.Ports);
      out += base::Sprintf("\n\t\t# %s → %s：只放行 tcp/udp 目的端口 %s\n", f.From, f.To, ports);
      out += base::Sprintf(
          "\t\tiifname %s oifname %s ct state new ip saddr %s ip daddr %s meta l4proto { tcp, udp } th dport != { %s } drop\n",
          dev, dev, *from, *to, ports);
    }
    allowed.emplace(std::move(*from), std::move(*to));
  }

  if (Relay.Strict) {
    out += "\n\t\t# 严格模式：未在 relay.forwards 里授权的站点对一律不通\n";
    const std::vector<Peer> peers = sortedPeers();
    bool any = false;
    for (const auto& a : peers) {
      if (a.VirtualNet.empty()) continue;
      for (const auto& b : peers) {
        if (a.Name == b.Name || b.VirtualNet.empty()) continue;
        if (allowed.contains({a.VirtualNet, b.VirtualNet})) continue;
        any = true;
        out += base::Sprintf("\t\t# %s ✗ %s\n", a.Name, b.Name);
        out += base::Sprintf("\t\tiifname %s oifname %s ct state new ip saddr %s ip daddr %s drop\n", dev, dev,
                             a.VirtualNet, b.VirtualNet);
      }
    }
    if (!any) out += "\t\t# 所有站点对都已授权，没有需要拦截的\n";
  }
  out += "\t}\n}\n";
  return out;
}

}  // namespace sdwan
