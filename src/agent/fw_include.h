// The OpenWrt firewall include that brings the address mapping back right
// after a firewall reload or restart, kept beside the apply and teardown.
#pragma once

#include <string>
#include <string_view>

#include "agent/options.h"
#include "base/error.h"
#include "site/config.h"
#include "target/script_runner.h"

namespace agent {

// After an apply on an OpenWrt site: with the watch on, writes the include
// script into stateDir (only when its text changed) and registers it with the
// firewall; with the watch off, or no rules to restore, takes it away again.
// Failures are logged: the apply itself stands either way.
void syncFirewallInclude(sdwan::Config cfg, const agentOptions& opts, const std::string& stateDir,
                         std::string_view lanIf, std::string_view lanIP, bool watchOn,
                         target::ScriptRunner& runner);
// After a teardown on an OpenWrt site: removes the registration and the script.
void removeFirewallInclude(const agentOptions& opts, const std::string& stateDir, target::ScriptRunner& runner);

// The firewall runs the include as root at boot, before the agent: dir and
// every directory above it must be real directories of root (or of the
// agent's user) that no one else can write to, so that no other user can have
// put a script of theirs there.
[[nodiscard]] base::Status checkRootOnlyDir(const std::string& dir);
// Puts text at path (a temporary beside it, renamed over) unless path already
// holds exactly that; true when it wrote.
[[nodiscard]] base::Result<bool> writeIfChanged(const std::string& path, std::string_view text);

}  // namespace agent
