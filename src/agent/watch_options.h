// The watch task's options from the local file, the command line and the
// configuration just applied.
#pragma once

#include <functional>
#include <string>

#include "agent/options.h"
#include "agent/run_state.h"
#include "site/config.h"
#include "target/script_runner.h"
#include "watch/watcher.h"

namespace agent {

// cfg as applied (made ForHost); repairs run through runner under their own
// file name.
watch::Options watchOptions(const site::LocalConfig& local, site::Config cfg, const AgentOptions& opts,
                            const std::string& lanIf, const std::string& lanIP, const RunStateBox& runState,
                            std::function<void()> reapply, std::function<void()> restartRelays,
                            std::shared_ptr<target::ScriptRunner> runner);

}  // namespace agent
