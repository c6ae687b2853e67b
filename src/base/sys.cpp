/*
 * Wraps POSIX file and memory calls. Fd and Pages are move-only owners that release their resource
 * in Reset. The other functions return Status or Result, with errors built from errno by PathError
 * or SyscallError. CreateOwnFile and EnsurePrivateDir first inspect whatever sits at a name. They
 * keep it only if it is already the effective user's own file or 0700 directory, and otherwise
 * remove it or rename it aside, then create their own with O_EXCL or mkdir.
 */
#include "base/sys.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "base/format.h"
#include "base/path.h"

namespace base {

// Setting -1 after close means a second Reset, or the destructor, never closes a descriptor number
// that was reused meanwhile.
void Fd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string ErrnoText(int err) {
  char buf[128];
  // The GNU strerror_r returns a pointer that need not be buf, so its result is what gets read.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // The first letter is lowered only when the second is not also a capital. "No such file or
  // directory" becomes "no such file or directory", while a text opening with an acronym keeps its
  // case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
}

Pages::Pages(size_t size, Populate when) {
  // A size of 0 leaves p_ null, so Reset and the destructor then unmap nothing.
  if (size == 0) return;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (when == Populate::Now ? MAP_POPULATE : 0);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  p_ = p;
  size_ = size;
}

void Pages::Reset() {
  if (p_ != nullptr) munmap(p_, size_);
  p_ = nullptr;
  size_ = 0;
}

void ReleaseFreeHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

Error SyscallError(std::string_view op, int err) {
  return Error::New(std::string(op) + ": " + ErrnoText(err));
}

// An open interrupted by a signal is retried, and O_CLOEXEC is always added to the caller's flags.
Result<Fd> Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return Fd(fd);
}

namespace {

Result<std::string> readAll(int fd, const std::string& path,
                            size_t max = std::numeric_limits<size_t>::max()) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // out.size() never exceeds max, so max - out.size() cannot wrap. With max 10000, after one
    // 8192-byte chunk a second one of 8192 is above 1808, and the whole read fails with EFBIG
    // rather than being returned cut short.
    if (static_cast<size_t>(n) > max - out.size()) return Fail(PathError("read", path, EFBIG));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t max) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOFOLLOW refuses a
  // final symlink. fstat runs on the opened descriptor, so the type check applies to exactly what
  // gets read.
  Fd fd = VA_TRY(Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(PathError("open", path, EINVAL));
  return readAll(fd.get(), path, max);
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd = VA_TRY(Open(path, O_RDONLY));
  return readAll(fd.get(), path);
}

Status WriteAll(int fd, std::string_view data, std::string_view pathForErrors) {
  while (!data.empty()) {
    // write may take only part of the data, so the written prefix is dropped and the rest is
    // written again.
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", pathForErrors, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows symlinks, so a link to a directory counts as present.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = Dir(path);
  // Recursion climbs through Dir until it reaches an existing directory, ".", or "/", then creates
  // the path downward.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // EEXIST with a directory now present means it was created concurrently, which counts as
    // success.
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0)
    return Fail(Error::New("rename " + from + " " + to + ": " + ErrnoText(errno)));
  return {};
}

Status Fsync(int fd, std::string_view pathForErrors) {
  if (fsync(fd) != 0) return Fail(PathError("sync", pathForErrors, errno));
  return {};
}

Status SyncDir(const std::string& dir) {
  Fd fd = VA_TRY(Open(dir, O_RDONLY | O_DIRECTORY));
  return Fsync(fd.get(), dir);
}

bool NotExist(const std::string& path) {
  struct stat st;
  // Other stat failures, such as EACCES, return false, so true means the path is certainly absent.
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(PathError("open", path, errno));
  }
  Fd owned(fd);
  // owned closes the descriptor when this returns, whether readAll succeeded or failed.
  return std::optional<std::string>(VA_TRY(readAll(fd, path)));
}

Result<bool> LinkIfAbsent(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  return Fail(Error::New("link " + from + " " + to + ": " + ErrnoText(errno)));
}

Status Unlink(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
  return {};
}

Status LockExclusive(int fd, std::string_view pathForErrors) {
  int r;
  do {
    r = flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Fail(PathError("flock", pathForErrors, errno));
  return {};
}

}  // namespace base

namespace base {

namespace {

bool ownRegularFile(int fd) {
  struct stat st;
  // nlink of 1 rejects a hard link shared with another name, and the uid test rejects any other
  // user's file.
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

// Frees the name path for an exclusive create.
Status removeName(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  // Linux reports EISDIR for a directory; an empty one goes, a full one stays an error.
  if (errno == EISDIR && rmdir(path.c_str()) == 0) return {};
  return Fail(PathError("remove", path, errno));
}

}  // namespace

// The first open has no O_EXCL, so the user's own existing file is reused in place. For any other
// case, whether one of the listed errors or a descriptor that fails ownRegularFile, the name is
// freed and created with O_EXCL. A name replaced again in between then fails instead of being
// followed.
Result<Fd> CreateOwnFile(const std::string& path, mode_t mode) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd fd(open(path.c_str(), flags, mode));
  // ELOOP: a symlink; ENXIO: a FIFO nobody reads; EISDIR: a directory;
  // EACCES: a file of another user in a sticky directory (protected_regular).
  if (!fd.valid() && errno != ELOOP && errno != ENXIO && errno != EISDIR && errno != EACCES)
    return Fail(PathError("open", path, errno));
  if (!fd.valid() || !ownRegularFile(fd.get())) {
    // Only root can make a device node: one at this name was put there on
    // purpose (a status file sent to /dev/null) and is never removed.
    struct stat st;
    if (fd.valid() && fstat(fd.get(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
      return Fail(PathError("open", path, ENOTSUP));
    fd.Reset();
    VA_TRY(removeName(path));
    fd = Fd(open(path.c_str(), flags | O_EXCL, mode));
    if (!fd.valid()) return Fail(PathError("open", path, errno));
  }
  // O_NONBLOCK was needed only for the open; clearing it lets later writes block normally.
  int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return Fail(PathError("fcntl", path, errno));
  // Truncation comes last, so an existing file of ours keeps its content until every check has
  // passed.
  if (ftruncate(fd.get(), 0) != 0) return Fail(PathError("truncate", path, errno));
  return fd;
}

namespace {

bool privateDir(const struct stat& st) {
  // The mode must be exactly 0700; extra bits such as setgid also reject the directory.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// Moves a directory that is not ours aside under an unguessable name (its
// content may be anyone's: it is never walked as root); anything else is removed.
Status moveAside(const std::string& path, const struct stat& st) {
  // unlink removes a symlink itself and never its target.
  if (!S_ISDIR(st.st_mode)) return removeName(path);
  return Rename(path, path + ".old." + VA_TRY(RandomHex()));
}

}  // namespace

Result<std::string> RandomHex() {
  // Eight random bytes become 16 lowercase hex digits, high nibble first.
  unsigned char salt[8];
  if (getentropy(salt, sizeof salt) != 0) return Fail(SyscallError("getentropy", errno));
  std::string out;
  for (unsigned char b : salt) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

Status EnsurePrivateDir(const std::string& path) {
  // Three rounds: create or clear, then verify; a name that keeps changing
  // under us is an error rather than a loop.
  for (int round = 0; round < 3; ++round) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (privateDir(st)) return {};
      VA_TRY(moveAside(path, st));
      continue;
    }
    if (errno != ENOENT) return Fail(PathError("lstat", path, errno));
    if (mkdir(path.c_str(), 0700) != 0) {
      if (errno != EEXIST) return Fail(PathError("mkdir", path, errno));
      continue;
    }
    // The umask may have taken bits; the directory is ours and still empty.
    if (chmod(path.c_str(), 0700) != 0) return Fail(PathError("chmod", path, errno));
  }
  // Reached only when none of the three rounds found a private directory.
  return Fail(Errorf("目录 %s 无法设为仅本用户可写", path));
}

}  // namespace base
