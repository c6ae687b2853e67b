// The local mode: apply the file's configuration once, then relay broadcasts
// and keep the status file until the stop context ends.
#pragma once

#include "agent/options.h"
#include "base/context.h"
#include "site/config.h"

namespace agent {

void runLocal(const base::Context& stop, site::LocalConfig local, AgentOptions opts);

}  // namespace agent
