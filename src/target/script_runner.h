// Running the agent's shell scripts: the one seam through which the agent
// changes the host, so that a run mode can be driven in a test without root.
//
// Usage:
//
//   target::SystemScriptRunner runner;
//   base::Status st = runner.runScript(script, target::kApplyScriptPath, target::kScriptTimeout);
//   if (!st) base::Logf("应用配置有报错（继续运行）：%v", st.error());
//
// A test hands the run mode a fake (tests/fake_script_runner.h) that records
// each script and answers what the test scripted.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "relayhost/names.h"

namespace target {

// Where each kind of script is written before it runs: all inside the
// runtime directory, which the runner keeps the agent's own.
inline constexpr std::string_view kApplyScriptPath = "/tmp/qv_sdwan/apply.sh";
inline constexpr std::string_view kRepairScriptPath = "/tmp/qv_sdwan/repair.sh";
inline constexpr std::string_view kIncludeRunPath = "/tmp/qv_sdwan/fw_include.sh";
static_assert(kApplyScriptPath.starts_with(relayhost::kRuntimeDir));
static_assert(kRepairScriptPath.starts_with(relayhost::kRuntimeDir));
static_assert(kIncludeRunPath.starts_with(relayhost::kRuntimeDir));
// A script still running after this long is killed with everything it started.
inline constexpr std::chrono::seconds kScriptTimeout{120};
// Script output kept for an error message.
inline constexpr size_t kOutputLimit = 800;

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // Runs script under the file name path; a run past limit fails. The error
  // says why, with the tail of the script's output.
  [[nodiscard]] virtual base::Status runScript(std::string_view script, std::string_view path,
                                               std::chrono::seconds limit) = 0;
};

// The real runner: writes script to path (a file of ours with mode 0700, in a
// directory of ours with mode 0700, both made so when they are not) and runs
// /bin/sh on it. A failed run gives the exit text and the tail of the
// combined output; a run past limit is killed with its process group.
class SystemScriptRunner final : public ScriptRunner {
 public:
  [[nodiscard]] base::Status runScript(std::string_view script, std::string_view path,
                                       std::chrono::seconds limit) override;
};

// output cut to its last 800 bytes behind "…" when it is longer.
std::string tail(std::string_view output);

}  // namespace target
