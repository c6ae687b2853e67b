/*
 * Turns each relay group's nets into canonical tunnel address text, skipping entries that do not
 * parse.
 */
#include "addr/addr_helpers.h"
#include "addr/netaddr.h"
#include "broadcast/broadcast_start.h"

namespace broadcast {

std::vector<std::vector<std::string>> BroadcastGroups(const site::Config& c) {
  std::vector<std::vector<std::string>> groups;
  for (const site::RelayGroup& g : c.Relay.Groups) {
    std::vector<std::string> addrs;
    for (const std::string& net : g.Nets) {
      auto tunnel = addr::netipParsePrefixAddr(net);
      if (!tunnel) continue;
      auto a = addr::ParseAddr(*tunnel);
      if (!a) continue;
      addrs.push_back(a->String());
    }
    // A group left without a usable address is dropped, so callers never see an empty group.
    if (!addrs.empty()) groups.push_back(std::move(addrs));
  }
  return groups;
}

}  // namespace broadcast
