#include <string>
#include <vector>

#include "base/strings.h"
#include "site/config.h"

namespace sdwan {

std::string Config::WGQuickConf() const {
  std::string out = "[Interface]\n";
  out += "PrivateKey = " + std::string(base::TrimSpace(PrivateKey)) + "\n";
  out += "ListenPort = " + itoa(ListenPort) + "\n";
  if (!Address.empty()) out += "Address = " + Address + "\n";
  if (MTU > 0) out += "MTU = " + itoa(MTU) + "\n";
  out += "# 由 va-duvov 生成（role=" + Role + "，if=" + IfName + "）\n";
  for (const Peer& p : sortedPeers()) {
    out += "\n[Peer]\n";
    if (!p.Name.empty()) out += "# " + p.Name + "\n";
    out += "PublicKey = " + std::string(base::TrimSpace(p.PublicKey)) + "\n";
    if (!p.Endpoint.empty()) out += "Endpoint = " + p.Endpoint + "\n";
    std::vector<std::string> ips = allowedIPsFor(p);
    if (!ips.empty()) {
      out += "AllowedIPs = ";
      for (size_t i = 0; i < ips.size(); ++i) out += (i ? ", " : "") + ips[i];
      out += "\n";
    }
    // Sites behind NAT keep their mapping alive; a hub waits to be reached.
    int32_t keepalive = p.Keepalive;
    if (keepalive == 0 && (Role == "branch" || Role == "relay")) keepalive = 25;
    if (keepalive > 0) out += "PersistentKeepalive = " + itoa(keepalive) + "\n";
  }
  return out;
}

}  // namespace sdwan
