// The scripts of an OpenWrt site: the uci batches, the address mapping and
// the apply and teardown scripts that gather them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "site/config.h"

namespace openwrt {

// The tunnel interface and its peers for netifd's WireGuard protocol.
std::vector<std::string> UCICommands(const site::Config& c);

// The tunnel's firewall zone and its forwardings to and from the LAN zone.
std::vector<std::string> FirewallCommands(const site::Config& c);
// The WireGuard port opened on the WAN zone (hub and relay only).
std::vector<std::string> AllowPortCommands(const site::Config& c);
// Opens the relayed broadcast ports to the tunnel zone (only a delete when off).
std::vector<std::string> BroadcastAllowCommands(const site::Config& c);

// The mapping between the site's virtual net and its real LAN.
std::string NftRules(const site::Config& c, std::string_view lanIf, std::string_view lanIP);
void AppendNftRules(std::string& out, const site::Config& c, std::string_view lanIf, std::string_view lanIP);
std::string IptablesRules(const site::Config& c, std::string_view lanIf, std::string_view lanIP);
std::vector<std::string> localLANNets(const site::Config& c);
std::optional<std::string> mapRule(std::string_view virtualNet, std::string_view lanNet);
std::optional<std::string> iptNetmapTarget(std::string_view virtualNet, std::string_view lanNet);

std::string Apply(const site::Config& c, std::string_view lanIf, std::string_view lanIP);
// Apply written into out, which it reserves for the whole script first.
void AppendApply(std::string& out, const site::Config& c, std::string_view lanIf, std::string_view lanIP);
std::string Teardown(const site::Config& c);
// The firewall include: the script the firewall runs after each reload, with
// the rule text embedded (empty when the site has no mapping or relay rules),
// and the scripts that register it (committing only when the section differs)
// and remove it. scriptPath must be IncludePathOk.
std::string FirewallIncludeScript(const site::Config& c, std::string_view lanIf, std::string_view lanIP);
std::string RegisterIncludeScript(std::string_view scriptPath, site::Firewall fw);
std::string RemoveIncludeScript();
// An absolute path of letters, digits and "/._-" only, without "..": it goes
// into the uci section and into a shell comparison unquoted by anything else.
bool IncludePathOk(std::string_view path);

// Writes the iptables rules as a script and runs it once it passes sh -n.
std::string iptBlock(std::string_view path, std::string_view rules);

}  // namespace openwrt
