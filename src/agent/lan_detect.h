// The router's LAN address, from UCI or else from the ip tool. Every failure
// gives the empty text.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// The value of one UCI option (`uci -q get key`), white space trimmed.
std::string uciGet(std::string_view key);

// The router's LAN address (network.lan.ipaddr) for the scripts, or empty
// when it is not a plain IPv4 or IPv6 address: the value lands in shell text.
std::string lanAddress();

// The LAN network in CIDR form: from network.lan.ipaddr and netmask, else from
// the first IPv4 address of lanIf.
std::string detectLanCIDR(std::string_view lanIf);

}  // namespace agent
