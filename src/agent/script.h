// Turning a configuration into one shell script.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "agent/options.h"
#include "site/config.h"

namespace agent {

// The first non-empty of the -lan-if flag, the configuration's lan_if, "br-lan".
std::string lanIfOf(std::string_view flagLanIf, std::string_view cfgLanIf);

// The apply script of cfg for the backend of opts ("openwrt" or "linux"),
// with the firewall backend of the local file.
[[nodiscard]] base::Result<std::string> buildScript(sdwan::Config cfg, const agentOptions& opts,
                                                    std::string_view lanIf,
                                                    std::string_view lanIP);
// Before an apply: a strict relay above kCompactHintPeers peers without
// relay.compact logs one line naming the key.
inline constexpr size_t kCompactHintPeers = 100;
void hintCompactRelay(const sdwan::Config& cfg);
// The teardown script of the tunnel ifName (the default tunnel when empty).
std::string buildTeardown(std::string_view ifName, const agentOptions& opts);

}  // namespace agent
