#include "site/config.h"
#include "site/netaddr.h"

namespace sdwan {

std::vector<std::vector<std::string>> Config::BroadcastGroups() const {
  std::vector<std::vector<std::string>> groups;
  for (const RelayGroup& g : Relay.Groups) {
    std::vector<std::string> addrs;
    for (const std::string& net : g.Nets) {
      auto tunnel = netipParsePrefixAddr(net);
      if (!tunnel) continue;
      auto a = netaddr::ParseAddr(*tunnel);
      if (!a) continue;
      addrs.push_back(a->String());
    }
    if (!addrs.empty()) groups.push_back(std::move(addrs));
  }
  return groups;
}

}  // namespace sdwan
