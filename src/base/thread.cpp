/*
 * Starts POSIX threads with a chosen stack size, which is raised to the C library's minimum. Each
 * thread gets its function in a heap block that it owns. StartThread wraps the id in a Thread that
 * joins at most once, and StartDetached keeps nothing of the thread.
 */
#include "base/thread.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "base/sys.h"

namespace base {

namespace {

void* runThread(void* arg) {
  // Takes ownership of the heap function handed over by start, so it is freed as soon as the
  // function returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

Result<pthread_t> start(size_t stackSize, std::function<void()> fn, bool detached) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return Fail(SyscallError("pthread_attr_init", rc));
  // The C library's floor differs by CPU (glibc on MIPS: 128 KiB) and is
  // refused below it; a smaller request gets the floor.
  if (long floor = sysconf(_SC_THREAD_STACK_MIN); floor > 0 && stackSize < static_cast<size_t>(floor))
    stackSize = static_cast<size_t>(floor);
  // op names the attribute call tried last, so an error reports the step that failed.
  const char* op = "pthread_attr_setstacksize";
  rc = pthread_attr_setstacksize(&attr, stackSize);
  if (rc == 0 && detached) {
    op = "pthread_attr_setdetachstate";
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  }
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return Fail(SyscallError(op, rc));
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t id;
  rc = pthread_create(&id, &attr, runThread, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Fail(SyscallError("pthread_create", rc));
  // Released only after pthread_create succeeds; on failure the unique_ptr still frees the
  // function, since no thread took it.
  owned.release();  // the thread owns it now
  return id;
}

}  // namespace

Thread::Thread(Thread&& o) noexcept : id_(o.id_), started_(std::exchange(o.started_, false)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // Joins the thread this object held before taking over o's, so the old thread is not left
    // unjoined.
    Join();
    id_ = o.id_;
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

void Thread::Join() {
  // Clearing started_ first makes a second Join, or a Join on a moved-from object, do nothing.
  if (!std::exchange(started_, false)) return;
  pthread_join(id_, nullptr);
}

Result<Thread> StartThread(size_t stackSize, std::function<void()> fn) {
  auto id = start(stackSize, std::move(fn), false);
  if (!id) return Fail(id.error());
  Thread t;
  t.id_ = *id;
  t.started_ = true;
  return t;
}

Status StartDetached(size_t stackSize, std::function<void()> fn) {
  auto id = start(stackSize, std::move(fn), true);
  if (!id) return Fail(id.error());
  return {};
}

}  // namespace base
