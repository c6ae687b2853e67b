// The `wg` command on a running device: what the watch and the path monitor
// read from it and change in it, and the one place that builds its argument
// lists. Nothing here goes through a shell; still, only wg's own words, keys,
// endpoints and address lists reach an argument list, checked by position:
//
//   auto st = watch::WgSet("wg0", {"peer", key, "endpoint", "203.0.113.7:51820"});
//   auto dump = watch::WgDump("wg0");  // what ParseWgDump reads
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace watch {

// `wg show <ifName> dump`, at most a few MiB, within a time limit.
base::Result<std::string> WgDump(const std::string& ifName);

// `wg set <ifName> args...`. args is a run of "peer" <key> followed by any of
// "endpoint" <ip:port> and "allowed-ips" <prefix,prefix...>; anything else is
// refused before wg runs.
base::Status WgSet(const std::string& ifName, const std::vector<std::string>& args);

}  // namespace watch
