// The JSON status file that tells other tools on the router what is in force.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/thread.h"
#include "site/config.h"
#include "broadcast/statser.h"

namespace agent {

inline constexpr std::chrono::seconds kStatusInterval{30};

// The file's content: a compact JSON object with sorted keys.
std::string statusJSON(const site::Config& cfg, const broadcast::Statser* stats);

// Writes the file at once and then every interval until ctx ends; a context
// that has already ended gets exactly one write. Blocks: run it on a thread
// of its own. Write errors are ignored.
// The stack of the thread that runs writeStatus.
constexpr size_t kStatusStack = 256 * 1024;

void writeStatus(const base::Context& ctx, std::string path, site::Config cfg,
                 std::shared_ptr<broadcast::Statser> stats,
                 std::chrono::milliseconds interval = kStatusInterval);

}  // namespace agent
