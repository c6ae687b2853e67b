#include "site/role.h"

namespace site {

std::optional<SiteRole> ParseRole(std::string_view text) {
  if (text == "branch") return SiteRole::Branch;
  if (text == "hub") return SiteRole::Hub;
  if (text == "relay") return SiteRole::Relay;
  return std::nullopt;
}

Firewall ParseFirewall(std::string_view text) {
  return text == "iptables" ? Firewall::Iptables : Firewall::Nftables;
}

bool roleNeedsVirtualNet(SiteRole role) {
  switch (role) {
    case SiteRole::Hub:
    case SiteRole::Relay:
      return true;
    case SiteRole::Branch:
      return false;
  }
  return false;
}

}  // namespace site
