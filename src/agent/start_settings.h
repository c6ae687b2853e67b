// The local file as the agent reads it, at start-up and on every reload, and
// the settings of it that only a restart puts in force.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "site/config.h"

namespace agent {

// The file loaded, defaulted and checked, with -source (sourceFlag, "" when
// not given) in place of the file's own source.
site::LoadResult loadLocalFile(const std::string& path, const std::string& sourceFlag);

// The keys, in a fixed order, of the settings read once at start-up whose
// value differs between running and next: where the configuration comes
// from, its credentials and state, the intervals and files of the poll and
// the watch, and the host's LAN and firewall, which every script names. In
// the cloud mode the local if_name too (the plan names the interface).
std::vector<std::string_view> startOnlyChanges(const site::LocalConfig& running, const site::LocalConfig& next,
                                               bool cloud);

// Logs the one line naming keys; nothing when there are none.
void logRestartNeeded(const std::vector<std::string_view>& keys);

}  // namespace agent
