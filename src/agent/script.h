// Turning a configuration into one shell script.
#pragma once

#include <string>
#include <string_view>

#include "agent/options.h"
#include "base/error.h"
#include "site/config.h"

namespace agent {

// The first non-empty of the -lan-if flag, the configuration's lan_if, "br-lan".
std::string lanIfOf(std::string_view flagLanIf, std::string_view cfgLanIf);

// Fails for a -backend that names no host: every apply starts with it, so a
// mistyped backend is reported where the apply would be.
[[nodiscard]] base::Status checkBackend(const AgentOptions& opts);
// The apply script of cfg for the target of opts, with the firewall backend
// of the local file; checkBackend's error for an unknown backend.
[[nodiscard]] base::Result<std::string> buildScript(site::Config cfg, const AgentOptions& opts,
                                                    std::string_view lanIf, std::string_view lanIP);
// Before an apply: a strict relay above kCompactHintPeers peers without
// relay.compact logs one line naming the key.
inline constexpr size_t kCompactHintPeers = 100;
void hintCompactRelay(const site::Config& cfg);

}  // namespace agent
