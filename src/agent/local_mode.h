// The local mode: apply the file's configuration once, then relay broadcasts
// and keep the status file until the stop context ends.
#pragma once

#include <memory>

#include "agent/options.h"
#include "base/context.h"
#include "site/config.h"
#include "target/script_runner.h"

namespace agent {

class SiteRuntime;

// Every script runs through runner. Each of opts.Reloads makes it read the
// file again, as reloadLocal does.
void runLocal(const base::Context& stop, site::LocalConfig local, AgentOptions opts,
              std::shared_ptr<target::ScriptRunner> runner);

// Reads the file at opts.ConfigPath again. One that does not load or
// validate changes nothing; one whose site configuration equals inForce
// touches nothing; any other goes to the runtime, and inForce becomes it once
// it is in force. Settings that only a restart changes are named in the log
// and otherwise left as started.
void reloadLocal(SiteRuntime& runtime, const site::LocalConfig& started, const AgentOptions& opts,
                 site::Config& inForce);

}  // namespace agent
