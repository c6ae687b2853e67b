// The OpenWrt firewall include that brings the address mapping back right
// after a firewall reload or restart: its file and its registration.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "site/config.h"
#include "target/script_runner.h"

namespace target {

// See Target::SyncFirewallInclude and Target::RemoveFirewallInclude.
void syncFirewallInclude(const site::Config& cfg, const std::string& stateDir, std::string_view lanIf,
                         std::string_view lanIP, bool watchOn, ScriptRunner& runner);
void removeFirewallInclude(const std::string& stateDir, ScriptRunner& runner);

// The firewall runs the include as root at boot, before the agent: dir and
// every directory above it must be real directories of root (or of the
// agent's user) that no one else can write to, so that no other user can have
// put a script of theirs there.
[[nodiscard]] base::Status checkRootOnlyDir(const std::string& dir);
// Puts text at path (a temporary beside it, renamed over) unless path already
// holds exactly that; true when it wrote.
[[nodiscard]] base::Result<bool> writeIfChanged(const std::string& path, std::string_view text);

}  // namespace target
