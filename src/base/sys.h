// Every system call the agent makes on files goes through here once, with
// errors in the form "op path: reason" and descriptors opened close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// Owns a descriptor and closes it exactly once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
};

// Anonymous memory mapped straight from the system, so that it goes back to
// the system the moment it is released (the heap keeps what is freed for
// reuse). By default the pages are present from the start: one call instead
// of a fault per page. Pages(n, Populate::OnTouch) leaves each page out until
// it is first touched, for buffers that mostly wait. Pages(0) maps nothing.
// Running out of memory throws std::bad_alloc, as new does.
class Pages {
 public:
  enum class Populate { Now, OnTouch };
  Pages() = default;
  explicit Pages(size_t size, Populate when = Populate::Now);
  Pages(Pages&& o) noexcept : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Pages& operator=(Pages&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() { Reset(); }

  void* get() const { return p_; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(p_); }
  size_t size() const { return size_; }
  void Reset();

 private:
  void* p_ = nullptr;
  size_t size_ = 0;
};

// Gives the heap's free pages back to the system. glibc returns only the free
// memory at the heap's top by itself; what a burst of work freed below live
// blocks stays resident until this is called. A no-op where the allocator
// returns freed memory by itself (musl).
void ReleaseFreeHeap();

// The reason text of an errno value, lower case as in "no such file or directory".
std::string ErrnoText(int err);
// "op path: reason".
Error PathError(std::string_view op, std::string_view path, int err);
// "op: reason".
Error SyscallError(std::string_view op, int err);

// open(2) with O_CLOEXEC added.
[[nodiscard]] Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// A file the agent wrote itself, read back as untrusted: a regular file, not
// through a symlink, never blocking on a FIFO, at most max bytes (more is an error).
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, size_t max);
[[nodiscard]] Status WriteAll(int fd, std::string_view data, std::string_view pathForErrors);
// Creates path and every missing parent with mode; an existing directory is fine.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode);
[[nodiscard]] Status Rename(const std::string& from, const std::string& to);
[[nodiscard]] Status Fsync(int fd, std::string_view pathForErrors);
// fsync of a directory, so that a rename or link in it survives power loss.
[[nodiscard]] Status SyncDir(const std::string& dir);
// stat(2) reports ENOENT for path.
bool NotExist(const std::string& path);

// The whole file, or nullopt when it does not exist (ENOENT); other failures are errors.
[[nodiscard]] Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);
// link(2): false, and nothing changed, when `to` already exists.
[[nodiscard]] Result<bool> LinkIfAbsent(const std::string& from, const std::string& to);
[[nodiscard]] Status Unlink(const std::string& path);
// Opens path for writing as an empty regular file of the effective user with
// one link (created with mode less the umask; an existing one keeps its
// bits), never following a symlink and never blocking on a FIFO. Whatever else sits at the name (a link, a FIFO, a hard link to
// another file, someone else's file, an empty directory) is removed and the
// file created anew, so that nothing another user planted gets written.
[[nodiscard]] Result<Fd> CreateOwnFile(const std::string& path, mode_t mode);
// 16 hex digits from the kernel's random source, for names nobody can guess.
[[nodiscard]] Result<std::string> RandomHex();
// Makes path a directory of the effective user with mode 0700, not a link:
// created when missing, and whatever else sits there moved aside first.
[[nodiscard]] Status EnsurePrivateDir(const std::string& path);
// flock(2) LOCK_EX on fd, waiting for the holder; released when fd is closed.
[[nodiscard]] Status LockExclusive(int fd, std::string_view pathForErrors);

}  // namespace base
