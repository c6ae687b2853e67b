#include <string>
#include <vector>

#include "base/strings.h"
#include "relayhost/relayhost.h"

namespace sdwan {

std::string WGQuickConf(const Config& c) {
  std::string out = "[Interface]\n";
  out += "PrivateKey = " + std::string(base::TrimSpace(c.PrivateKey)) + "\n";
  out += "ListenPort = " + itoa(c.ListenPort) + "\n";
  if (!c.Address.empty()) out += "Address = " + c.Address + "\n";
  if (c.MTU > 0) out += "MTU = " + itoa(c.MTU) + "\n";
  out += "# 由 va-duvov 生成（role=" + c.Role + "，if=" + c.IfName + "）\n";
  for (const Peer& p : c.sortedPeers()) {
    out += "\n[Peer]\n";
    if (!p.Name.empty()) out += "# " + p.Name + "\n";
    out += "PublicKey = " + std::string(base::TrimSpace(p.PublicKey)) + "\n";
    if (!p.Endpoint.empty()) out += "Endpoint = " + p.Endpoint + "\n";
    std::vector<std::string> ips = c.allowedIPsFor(p);
    if (!ips.empty()) {
      out += "AllowedIPs = ";
      for (size_t i = 0; i < ips.size(); ++i) out += (i ? ", " : "") + ips[i];
      out += "\n";
    }
    // Sites behind NAT keep their mapping alive; a hub waits to be reached.
    if (int32_t keepalive = c.keepaliveFor(p); keepalive > 0) out += "PersistentKeepalive = " + itoa(keepalive) + "\n";
  }
  return out;
}

}  // namespace sdwan
