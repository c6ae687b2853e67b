// The plain Linux relay host: its wg-quick file, apply and teardown scripts,
// and the relay forwarding table that an OpenWrt relay loads too.
#pragma once

#include <string>
#include <string_view>

#include "site/config.h"

namespace sdwan {

std::string WGQuickConf(const Config& c);
std::string ApplyLinux(const Config& c);
std::string TeardownLinux(const Config& c);
// Inserts the FORWARD accept rule between sites of the tunnel dev unless it
// is there already (skipped without iptables).
std::string ForwardAcceptBlock(std::string_view dev);
// Empty unless the site is a relay.
std::string RelayNftRules(const Config& c);

// Writes rules to path and loads them as table only when a copy renamed to
// <table>_chk passes nft's dry run; otherwise the rules in force stay.
std::string nftBlock(std::string_view path, std::string_view table, std::string_view rules);

}  // namespace sdwan
