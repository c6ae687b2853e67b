// The cloud mode: poll the cloud service and apply what it hands out.
#pragma once

#include "agent/options.h"
#include "base/context.h"
#include "sdwan/config.h"

namespace agent {

void runCloud(const base::Context& stop, sdwan::LocalConfig local, agentOptions opts);

}  // namespace agent
