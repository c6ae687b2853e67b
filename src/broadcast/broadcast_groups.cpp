#include "broadcast/broadcast_start.h"
#include "site/netaddr.h"

namespace sdwan {

std::vector<std::vector<std::string>> BroadcastGroups(const Config& c) {
  std::vector<std::vector<std::string>> groups;
  for (const RelayGroup& g : c.Relay.Groups) {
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
