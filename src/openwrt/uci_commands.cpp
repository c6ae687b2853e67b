// The uci commands that describe the tunnel interface and its peers for
// netifd's WireGuard protocol.
#include <algorithm>

#include "addr/addr_helpers.h"
#include "base/format.h"
#include "openwrt/names.h"
#include "openwrt/openwrt.h"
#include "openwrt/uci_value.h"

namespace openwrt {

// Builds, in order, the uci command lines that rewrite the interface section and one section per
// active peer. Every configured string goes through uciValue, so a quote inside it cannot end the
// quoted value early.
std::vector<std::string> UCICommands(const site::Config& c) {
  const std::string s = "network." + c.IfName;
  std::vector<std::string> out;
  // Every peer slot below kPeerSlots is deleted first, so peers dropped since the last run do not
  // linger. For example, with 5 peers before and 3 now, wg0_peer3 and wg0_peer4 go.
  for (int i = 0; i < kPeerSlots; ++i) out.push_back(base::Sprintf("uci del network.%s_peer%d", c.IfName, i));
  // Deleting the whole section also empties its addresses list, so the add_list below does not
  // pile onto old entries.
  out.push_back("uci del " + s);
  out.push_back("uci set " + s + "=interface");
  out.push_back("uci set " + s + ".proto='wireguard'");
  // An empty key leaves the option unset instead of writing an empty value.
  if (!c.PrivateKey.empty()) out.push_back("uci set " + s + ".private_key='" + uciValue(c.PrivateKey) + "'");
  out.push_back("uci set " + s + ".listen_port='" + addr::itoa(c.ListenPort) + "'");
  out.push_back("uci set " + s + ".mtu='" + addr::itoa(c.MTU) + "'");
  out.push_back("uci set " + s + ".nohostroute='1'");
  if (!c.Address.empty()) out.push_back("uci add_list " + s + ".addresses='" + uciValue(c.Address) + "'");
  // Only a branch site gets auto='1'; other roles leave the option unset.
  if (c.role() == site::SiteRole::Branch) out.push_back("uci set " + s + ".auto='1'");

  std::vector<site::Peer> peers = c.activePeers();
  // Sorting by name gives each peer the same slot index on every run with the same peers.
  std::sort(peers.begin(), peers.end(), [](const site::Peer& a, const site::Peer& b) { return a.Name < b.Name; });
  for (size_t j = 0; j < peers.size(); ++j) {
    const site::Peer& p = peers[j];
    // The slot number is the sorted position; for example, the third peer of wg0 becomes
    // network.wg0_peer2.
    const std::string ps = base::Sprintf("network.%s_peer%d", c.IfName, j);
    // The section type wireguard_<ifname> is how netifd's WireGuard protocol ties a peer section
    // to its interface.
    out.push_back("uci set " + ps + "=wireguard_" + c.IfName);
    out.push_back("uci set " + ps + ".description='" + uciValue(p.Name) + "'");
    out.push_back("uci set " + ps + ".public_key='" + uciValue(p.PublicKey) + "'");
    // Without an endpoint, no endpoint options are written.
    if (!p.Endpoint.empty()) {
      out.push_back("uci set " + ps + ".endpoint_host='" + uciValue(addr::hostOf(p.Endpoint)) + "'");
      out.push_back("uci set " + ps + ".endpoint_port='" + uciValue(addr::portOf(p.Endpoint)) + "'");
    }
    // A keepalive of zero or less leaves the option out.
    if (int32_t k = c.keepaliveFor(p); k > 0) {
      out.push_back("uci set " + ps + ".persistent_keepalive='" + addr::itoa(k) + "'");
    }
    for (const auto& entry : c.allowedIPsFor(p)) {
      out.push_back("uci add_list " + ps + ".allowed_ips='" + uciValue(entry) + "'");
    }
    out.push_back("uci set " + ps + ".route_allowed_ips='1'");
  }
  return out;
}

}  // namespace openwrt
