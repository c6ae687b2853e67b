// The program entry: command line, start-up, hand-over to a run mode.
#pragma once

#include <string>

namespace agent {

// "openwrt" when a uci program is on PATH, else "linux"; any name other than
// "" and "auto" is returned unchanged.
std::string resolveBackend(const std::string& name);

// Runs the agent and returns its exit status (or ends the process on a fatal log).
int Main(int argc, char** argv);

}  // namespace agent
