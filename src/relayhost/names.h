// What the Linux apply script (and an OpenWrt relay) creates and the Linux
// teardown removes, in one place so both sides stay in step.
#pragma once

#include <string_view>

namespace sdwan {

inline constexpr std::string_view kRelayTable = "qv_sdwan_relay";
inline constexpr std::string_view kRelayRulesPath = "/tmp/qv_sdwan_relay.nft";
// The apply script inserts one FORWARD accept rule per run; the teardown
// deletes up to this many copies and chases no more.
inline constexpr int kForwardRuleDeletes = 16;

}  // namespace sdwan
