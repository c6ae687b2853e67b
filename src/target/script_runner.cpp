#include "target/script_runner.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/sys.h"

namespace target {

std::string tail(std::string_view output) {
  if (output.size() <= kOutputLimit) return std::string(output);
  return "…" + std::string(output.substr(output.size() - kOutputLimit));
}

base::Status SystemScriptRunner::runScript(std::string_view script, std::string_view pathView,
                                           std::chrono::seconds limit) {
  const std::string path(pathView);
  // The script holds the private key and names the rule files beside it: the
  // directory and the file must be the agent's alone.
  if (auto d = base::EnsurePrivateDir(base::Dir(path)); !d)
    return base::Fail(base::Errorf("写脚本失败：%w", d.error()));
  auto fd = base::CreateOwnFile(path, 0700);
  if (!fd) return base::Fail(base::Errorf("写脚本失败：%w", fd.error()));
  if (fchmod(fd->get(), 0700) != 0)
    return base::Fail(base::Errorf("写脚本失败：%w", base::PathError("chmod", path, errno)));
  if (auto w = base::WriteAll(fd->get(), script, path); !w)
    return base::Fail(base::Errorf("写脚本失败：%w", w.error()));
  fd->Reset();

  // One byte more than the limit tells tail whether anything was cut.
  base::RunResult r = base::Run({"/bin/sh", path},
                                {.mergeStderr = true, .keepLast = kOutputLimit + 1, .timeout = limit});
  if (r.timedOut)
    return base::Fail(base::Errorf("脚本超过 %d 秒未结束，已终止\n%s", limit.count(), tail(r.output)));
  if (!r.err) return {};
  return base::Fail(base::Errorf("%v\n%s", *r.err, tail(r.output)));
}

}  // namespace target
