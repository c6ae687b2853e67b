// The local mode: apply the file's configuration once, then relay broadcasts
// and keep the status file until the stop context ends.
#pragma once

#include <memory>

#include "agent/options.h"
#include "base/context.h"
#include "site/config.h"
#include "target/script_runner.h"

namespace agent {

// Every script runs through runner.
void runLocal(const base::Context& stop, site::LocalConfig local, AgentOptions opts,
              std::shared_ptr<target::ScriptRunner> runner);

}  // namespace agent
