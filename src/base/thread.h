// Threads started with an explicit stack size. The C libraries disagree on
// the default (glibc takes the stack limit, usually 8 MiB; musl gives
// 128 KiB), so each thread names what it needs; a thread that cannot start
// is an error value rather than an exception.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace base {

// A started thread; it is joined when Join is called, when another is moved
// into it, or at the latest when it is destroyed.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

  bool Joinable() const { return started_; }
  void Join();
  pthread_t NativeHandle() const { return id_; }

 private:
  friend Result<Thread> StartThread(size_t stackSize, std::function<void()> fn);
  pthread_t id_{};
  bool started_ = false;
};

// Runs fn on a new thread with a stack of stackSize bytes, or the C library's
// minimum where that is more. The error reads "pthread_create: reason".
Result<Thread> StartThread(size_t stackSize, std::function<void()> fn);
// The same for a thread nobody joins.
Status StartDetached(size_t stackSize, std::function<void()> fn);

}  // namespace base
