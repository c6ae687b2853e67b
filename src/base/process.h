// Running other programs: found through PATH like execvp, standard input from
// /dev/null, standard output captured, a clean signal state and no inherited
// descriptors in the child.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The full path of an executable named file: a name with a slash is taken as
// it is; otherwise the absolute entries of PATH are searched in order.
// Errors read `exec: "uci": executable file not found in $PATH`.
[[nodiscard]] Result<std::string> LookPath(std::string_view file);

struct RunOptions {
  // Standard error joins standard output in the same pipe, in write order;
  // otherwise it goes to /dev/null.
  bool mergeStderr = false;
  // Keep only the last keepLast bytes of the output while reading (0 keeps all).
  size_t keepLast = 0;
  // Kill the program, and everything it started in its process group, when it
  // has not ended after this long (zero waits for ever). The program then runs
  // in a process group of its own.
  std::chrono::milliseconds timeout{0};
};

struct RunResult {
  std::string output;  // the captured output, or its last keepLast bytes
  size_t total = 0;    // bytes the child wrote in all
  // Why the run did not succeed: "exit status 3", "signal: killed", or the
  // reason the program could not be started. Empty after exit status 0.
  std::optional<Error> err;
  // The run was killed at opts.timeout (err then says how it ended).
  bool timedOut = false;
};

// Runs argv[0] (searched through PATH) with argv and the agent's environment,
// and waits for it to end.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Go's text for a wait status: "exit status 3", "signal: killed",
// "signal: segmentation fault (core dumped)".
std::string ExitText(int waitStatus);

}  // namespace base
