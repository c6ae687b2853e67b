#include "agent/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/process.h"
#include "base/sys.h"

namespace agent {

std::string lanIfOf(std::string_view flagLanIf, std::string_view cfgLanIf) {
  if (!flagLanIf.empty()) return std::string(flagLanIf);
  if (!cfgLanIf.empty()) return std::string(cfgLanIf);
  return "br-lan";
}

std::string tail(std::string_view output) {
  if (output.size() <= kOutputLimit) return std::string(output);
  return "…" + std::string(output.substr(output.size() - kOutputLimit));
}

namespace {

// The script holds the private key: open path without following a symlink
// and make sure the file is a regular file of ours with mode 0700, removing
// whatever else sits there.
base::Result<base::Fd> openScriptFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open (it
  // fails with ENXIO instead, and the FIFO is removed like a symlink).
  base::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0700));
  bool ours = false;
  if (fd.valid()) {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
    ours = S_ISREG(st.st_mode) && st.st_uid == geteuid();
  } else if (errno != ELOOP && errno != ENXIO) {
    return base::Fail(base::PathError("open", path, errno));
  }
  if (!ours) {
    fd.Reset();
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::PathError("remove", path, errno));
    fd = base::Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return base::Fail(base::PathError("fcntl", path, errno));
  if (fchmod(fd.get(), 0700) != 0) return base::Fail(base::PathError("chmod", path, errno));
  if (ftruncate(fd.get(), 0) != 0) return base::Fail(base::PathError("truncate", path, errno));
  return fd;
}

}  // namespace

base::Status runScript(std::string_view script, const std::string& path) {
  auto fd = openScriptFile(path);
  if (!fd) return base::Fail(base::Errorf("写脚本失败：%w", fd.error()));
  if (auto w = base::WriteAll(fd->get(), script, path); !w)
    return base::Fail(base::Errorf("写脚本失败：%w", w.error()));
  fd->Reset();

  // One byte more than the limit tells tail whether anything was cut.
  base::RunResult r = base::Run({"/bin/sh", path}, {.mergeStderr = true, .keepLast = kOutputLimit + 1});
  if (!r.err) return {};
  return base::Fail(base::Errorf("%v\n%s", *r.err, tail(r.output)));
}

}  // namespace agent
