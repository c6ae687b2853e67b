// The uci commands that put the tunnel into a firewall zone of its own; fw4
// rebuilds its tables on every reload, so loose rules would not survive.
#include <string>

#include "addr/addr_helpers.h"
#include "openwrt/names.h"
#include "openwrt/openwrt.h"
#include "openwrt/uci_value.h"

namespace openwrt {

std::vector<std::string> FirewallCommands(const site::Config& c) {
  const std::string z = uciValue(kLanZone);
  std::vector<std::string> out = {
      "uci del firewall.sdwan",
      "uci set firewall.sdwan=zone",
      "uci set firewall.sdwan.name='sdwan'",
      "uci set firewall.sdwan.input='REJECT'",
      "uci set firewall.sdwan.output='ACCEPT'",
      "uci set firewall.sdwan.forward='REJECT'",
      "uci add_list firewall.sdwan.device='" + uciValue(c.IfName) + "'",
      "uci del firewall.sdwan_ping",
      "uci set firewall.sdwan_ping=rule",
      "uci set firewall.sdwan_ping.name='allow-sdwan-ping'",
      "uci set firewall.sdwan_ping.src='sdwan'",
      "uci set firewall.sdwan_ping.proto='icmp'",
      "uci set firewall.sdwan_ping.target='ACCEPT'",
      "uci del firewall.sdwan2lan",
      "uci set firewall.sdwan2lan=forwarding",
      "uci set firewall.sdwan2lan.src='sdwan'",
      "uci set firewall.sdwan2lan.dest='" + z + "'",
      "uci del firewall.lan2sdwan",
      "uci set firewall.lan2sdwan=forwarding",
      "uci set firewall.lan2sdwan.src='" + z + "'",
      "uci set firewall.lan2sdwan.dest='sdwan'",
  };
  // A hub or relay carries traffic from one site to another.
  if (c.role() != site::SiteRole::Branch) {
    out.insert(out.end(), {
                              "uci del firewall.sdwan2sdwan",
                              "uci set firewall.sdwan2sdwan=forwarding",
                              "uci set firewall.sdwan2sdwan.src='sdwan'",
                              "uci set firewall.sdwan2sdwan.dest='sdwan'",
                          });
  }
  return out;
}

std::vector<std::string> AllowPortCommands(const site::Config& c) {
  if (c.role() == site::SiteRole::Branch) return {};
  const std::string w = uciValue(kWanZone);
  return {
      "uci del firewall.sdwan_in",
      "uci set firewall.sdwan_in=rule",
      "uci set firewall.sdwan_in.name='allow-wireguard-in'",
      "uci set firewall.sdwan_in.src='" + w + "'",
      "uci set firewall.sdwan_in.proto='udp'",
      "uci set firewall.sdwan_in.dest_port='" + addr::itoa(c.ListenPort) + "'",
      "uci set firewall.sdwan_in.target='ACCEPT'",
  };
}

std::vector<std::string> BroadcastAllowCommands(const site::Config& c) {
  std::vector<std::string> out = {"uci del firewall.sdwan_bcast"};
  if (!c.Broadcast.Enable) return out;
  std::vector<int32_t> all(c.Broadcast.Ports.begin(), c.Broadcast.Ports.end());
  all.insert(all.end(), c.Broadcast.ExtraPorts.begin(), c.Broadcast.ExtraPorts.end());
  std::string ports;
  for (int32_t p : addr::UniquePorts(all)) ports += (ports.empty() ? "" : " ") + addr::itoa(p);
  // An empty dest_port would open every UDP port to the tunnel.
  if (ports.empty()) return out;
  out.insert(out.end(), {
                            "uci set firewall.sdwan_bcast=rule",
                            "uci set firewall.sdwan_bcast.name='allow-sdwan-bcast'",
                            "uci set firewall.sdwan_bcast.src='sdwan'",
                            "uci set firewall.sdwan_bcast.proto='udp'",
                            "uci set firewall.sdwan_bcast.dest_port='" + ports + "'",
                            "uci set firewall.sdwan_bcast.target='ACCEPT'",
                        });
  return out;
}

}  // namespace openwrt
