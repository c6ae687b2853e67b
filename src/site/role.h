// The typed forms of a configuration's role and firewall backend. The record
// keeps their texts (the JSON, the messages and the status file use them);
// code that decides by them switches over these enums instead.
#pragma once

#include <optional>
#include <string_view>

namespace site {

enum class SiteRole { Branch, Hub, Relay };
enum class Firewall { Nftables, Iptables };

// Nothing for a text other than "branch", "hub" or "relay".
std::optional<SiteRole> ParseRole(std::string_view text);
// "iptables" selects iptables; any other text, the empty one included, nftables.
Firewall ParseFirewall(std::string_view text);
// Hubs and relays route by virtual net, so each of their peers needs one.
bool roleNeedsVirtualNet(SiteRole role);

}  // namespace site
