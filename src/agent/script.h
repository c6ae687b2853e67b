// Turning a configuration into one shell script and running it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "agent/options.h"
#include "relayhost/names.h"
#include "site/config.h"

namespace agent {

inline constexpr std::string_view kApplyScriptPath = "/tmp/qv_sdwan/apply.sh";
static_assert(kApplyScriptPath.starts_with(relayhost::kRuntimeDir));
// A script still running after this long is killed with everything it started.
inline constexpr std::chrono::seconds kScriptTimeout{120};
// Script output kept for an error message.
inline constexpr size_t kOutputLimit = 800;

// The first non-empty of the -lan-if flag, the configuration's lan_if, "br-lan".
std::string lanIfOf(std::string_view flagLanIf, std::string_view cfgLanIf);

// The apply script of cfg for the backend of opts ("openwrt" or "linux"),
// with the firewall backend of the local file.
[[nodiscard]] base::Result<std::string> buildScript(site::Config cfg, const AgentOptions& opts,
                                                    std::string_view lanIf,
                                                    std::string_view lanIP);
// Before an apply: a strict relay above kCompactHintPeers peers without
// relay.compact logs one line naming the key.
inline constexpr size_t kCompactHintPeers = 100;
void hintCompactRelay(const site::Config& cfg);
// The teardown script of the tunnel ifName (the default tunnel when empty).
std::string buildTeardown(std::string_view ifName, const AgentOptions& opts);

// Writes script to path (a file of ours with mode 0700, in a directory of
// ours with mode 0700, both made so when they are not) and runs /bin/sh on
// it. A failed run gives the exit text and the tail of the combined output; a
// run past limit is killed with its process group.
[[nodiscard]] base::Status runScript(std::string_view script,
                                     const std::string& path = std::string(kApplyScriptPath),
                                     std::chrono::seconds limit = kScriptTimeout);

// output cut to its last 800 bytes behind "…" when it is longer.
std::string tail(std::string_view output);

}  // namespace agent
