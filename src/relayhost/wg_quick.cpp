/*
 * Writes the wg-quick file text: one [Interface] section, then one [Peer] section per peer in
 * sortedPeers order. Keys are trimmed of surrounding whitespace. Address, MTU, Endpoint,
 * AllowedIPs and PersistentKeepalive appear only when set, while ListenPort is always written.
 */
#include <string>
#include <vector>

#include "addr/addr_helpers.h"
#include "base/strings.h"
#include "relayhost/relayhost.h"

namespace relayhost {

void AppendWGQuickConf(std::string& out, const site::Config& c) {
  out += "[Interface]\n";
  out += "PrivateKey = ";
  // Trimming keeps a key pasted with a trailing newline from splitting the line.
  out += base::TrimSpace(c.PrivateKey);
  out += "\nListenPort = " + addr::itoa(c.ListenPort) + "\n";
  if (!c.Address.empty()) out += "Address = " + c.Address + "\n";
  // An MTU of zero or less writes no MTU line, leaving the value to wg-quick.
  if (c.MTU > 0) out += "MTU = " + addr::itoa(c.MTU) + "\n";
  out += "# 由 va-duvov 生成（role=" + c.Role + "，if=" + c.IfName + "）\n";
  for (const site::Peer& p : c.sortedPeers()) {
    out += "\n[Peer]\n";
    if (!p.Name.empty()) {
      out += "# ";
      out += p.Name;
      out += "\n";
    }
    out += "PublicKey = ";
    out += base::TrimSpace(p.PublicKey);
    out += "\n";
    if (!p.Endpoint.empty()) {
      out += "Endpoint = ";
      out += p.Endpoint;
      out += "\n";
    }
    std::vector<std::string> ips = c.allowedIPsFor(p);
    if (!ips.empty()) {
      out += "AllowedIPs = ";
      for (size_t i = 0; i < ips.size(); ++i) {
        if (i) out += ", ";
        out += ips[i];
      }
      out += "\n";
    }
    // Sites behind NAT keep their mapping alive; a hub waits to be reached.
    if (int32_t keepalive = c.keepaliveFor(p); keepalive > 0) out += "PersistentKeepalive = " + addr::itoa(keepalive) + "\n";
  }
}

std::string WGQuickConf(const site::Config& c) {
  std::string out;
  AppendWGQuickConf(out, c);
  return out;
}

}  // namespace relayhost
