// What the OpenWrt apply script creates and the teardown script removes. Both
// read these names, so that an edit on one side cannot leave state behind on
// a router.
#pragma once

#include <array>
#include <string_view>

#include "relayhost/names.h"

namespace openwrt {

// Peer slots network.<if>_peer0… cleared by every batch; the scripts chase
// stale slots above them one by one.
inline constexpr int kPeerSlots = 16;

// The router's own firewall zones the tunnel zone forwards to and accepts from.
inline constexpr std::string_view kLanZone = "lan";
inline constexpr std::string_view kWanZone = "wan";

// The firewall sections of ours (FirewallCommands, AllowPortCommands,
// BroadcastAllowCommands write them; Teardown deletes each).
inline constexpr std::array<std::string_view, 7> kFirewallSections = {
    "sdwan", "sdwan2lan", "lan2sdwan", "sdwan2sdwan", "sdwan_in", "sdwan_ping", "sdwan_bcast"};

// Address mapping: the nft table, or the iptables chains with their jumps.
inline constexpr std::string_view kMappingTable = "qv_sdwan";
// In the agent's own directory (relayhost/names.h), never a bare /tmp name.
inline constexpr std::string_view kNftRulesPath = "/tmp/qv_sdwan/qv_sdwan.nft";
inline constexpr std::string_view kIptRulesPath = "/tmp/qv_sdwan/qv_sdwan.ipt";
static_assert(kNftRulesPath.starts_with(relayhost::kRuntimeDir) && kIptRulesPath.starts_with(relayhost::kRuntimeDir));
inline constexpr std::string_view kChainPre = "qv_sdwan_pre";
inline constexpr std::string_view kChainPost = "qv_sdwan_post";
inline constexpr std::string_view kChainMss = "qv_sdwan_mss";

// The firewall include that puts the mapping back after every firewall reload
// or restart: its section (apart from kFirewallSections, which the teardown
// script deletes; the agent removes this one itself after a teardown) and the
// script it runs, kept in the agent's state directory: the firewall runs it as
// root at boot, before the agent, so it must not lie where another user can
// plant a file.
inline constexpr std::string_view kIncludeSection = "sdwan_include";
inline constexpr std::string_view kIncludeScriptName = "qv_sdwan_fw.sh";

}  // namespace openwrt
