#include "base/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "base/sys.h"

namespace base {

namespace {

// True when path is a regular file of ours, alone in its inode, holding
// exactly data (and opts.mode when that is exact).
bool holds(const std::string& path, std::string_view data, const SafeWrite& opts) {
  int raw = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return false;
  Fd fd(raw);
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
      static_cast<uint64_t>(st.st_size) != data.size())
    return false;
  if (opts.exactMode && (st.st_mode & 07777) != opts.mode) return false;
  std::string old(data.size(), '\0');
  size_t got = 0;
  while (got < old.size()) {
    ssize_t n = read(fd.get(), old.data() + got, old.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return old == data;
}

// Moves whatever is at path and is not a regular file out of the way of the
// rename, by name only: its content may be anyone's.
Status clearObstacle(const std::string& path, const SafeWrite& opts) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("lstat", path, errno));
  }
  if (S_ISREG(st.st_mode)) return {};
  // Only root makes device nodes: one here was meant (a file sent to /dev/null).
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return Fail(PathError("open", path, ENOTSUP));
  const std::string aside = path + ".obstacle." + VA_TRY(RandomHex());
  VA_TRY(Rename(path, aside));
  const std::string msg = Sprintf("%s 处不是普通文件，已改名为 %s", path, aside);
  if (opts.log) {
    opts.log(msg);
  } else {
    LogLine(msg);
  }
  return {};
}

Result<std::string> createTemp(const std::string& path, const SafeWrite& opts, Fd& fd) {
  const std::string dir = Dir(path);
  std::string name = path.substr(path.find_last_of('/') + 1);
  // A planted name only costs another try.
  for (int attempt = 0;; ++attempt) {
    std::string tmp = Join(dir, "." + name + "." + VA_TRY(RandomHex()) + ".tmp");
    int raw = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode);
    if (raw >= 0) {
      fd = Fd(raw);
      return tmp;
    }
    if (errno != EEXIST || attempt == 7) return Fail(PathError("open", tmp, errno));
  }
}

Status writeTemp(int fd, const std::string& tmp, std::string_view data, const SafeWrite& opts) {
  if (opts.exactMode && fchmod(fd, opts.mode) != 0) return Fail(PathError("chmod", tmp, errno));
  VA_TRY(WriteAll(fd, data, tmp));
  // The content must be on disk before the name points at it, or a power
  // cut could leave an empty file in place of the old one.
  return Fsync(fd, tmp);
}

}  // namespace

Result<bool> WriteFileSafely(const std::string& path, std::string_view data, const SafeWrite& opts) {
  if (opts.skipUnchanged && holds(path, data, opts)) return false;
  VA_TRY(clearObstacle(path, opts));
  Fd fd;
  const std::string tmp = VA_TRY(createTemp(path, opts, fd));
  auto st = writeTemp(fd.get(), tmp, data, opts);
  fd.Reset();
  if (st) {
    st = Rename(tmp, path);
    // Something put there since the look a moment ago: moved too, once.
    if (!st && clearObstacle(path, opts)) st = Rename(tmp, path);
  }
  if (!st) {
    unlink(tmp.c_str());
    return Fail(st.error());
  }
  VA_TRY(SyncDir(Dir(path)));
  return true;
}

Status CheckRootOnlyDir(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return Fail(PathError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("%s 不是目录", dir));
  if (st.st_uid != 0 && st.st_uid != geteuid()) return Fail(Errorf("%s 的属主不是 root", dir));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail(Errorf("%s 可被其他用户写入", dir));
  return {};
}

Status EnsureRootOnlyDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits; the directory is ours and still empty.
    if (chmod(dir.c_str(), 0700) != 0) return Fail(PathError("chmod", dir, errno));
    return {};
  }
  if (errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
  return CheckRootOnlyDir(dir);
}

}  // namespace base
