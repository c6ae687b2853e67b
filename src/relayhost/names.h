// What the Linux apply script (and an OpenWrt relay) creates and the Linux
// teardown removes, in one place so both sides stay in step.
#pragma once

#include <string_view>

namespace relayhost {

// The agent's scripts and the rule files they write live in this directory,
// which the agent keeps its own (mode 0700) before it runs a script: a name
// in /tmp itself could be planted by any user.
inline constexpr std::string_view kRuntimeDir = "/tmp/qv_sdwan";

inline constexpr std::string_view kRelayTable = "qv_sdwan_relay";
inline constexpr std::string_view kRelayRulesPath = "/tmp/qv_sdwan/qv_sdwan_relay.nft";
static_assert(kRelayRulesPath.starts_with(kRuntimeDir));
// The apply script inserts one FORWARD accept rule per run; the teardown
// deletes up to this many copies and chases no more.
inline constexpr int kForwardRuleDeletes = 16;

}  // namespace relayhost
