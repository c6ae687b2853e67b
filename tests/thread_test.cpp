#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

// The stack the running thread was given.
size_t ownStackSize() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(Thread, RunsWithTheStackItAskedFor) {
  // musl's default stack is 128 KiB and glibc's the stack limit: both differ
  // from these, so only an explicit size gives them.
  for (size_t want : {size_t{96} * 1024, size_t{200} * 1024, size_t{1024} * 1024}) {
    SCOPED_TRACE(want);
    size_t got = 0;
    auto t = base::StartThread(want, [&got] { got = ownStackSize(); });
    ASSERT_TRUE(t) << t.error().Text();
    t->Join();
    // The C library may round up to whole pages and add its guard page, and
    // glibc hands out a cached stack of an ended thread when it is at most
    // four times the size asked for, so the test order decides how much more.
    EXPECT_GE(got, want);
    EXPECT_LE(got, std::max(want + 128 * 1024, 4 * want));
  }
}

TEST(Thread, SmallStackGetsTheLibraryMinimum) {
  // glibc on MIPS refuses stacks below 128 KiB; other libraries' floors are lower.
  const size_t floor = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));
  for (size_t want : {size_t{1}, size_t{64} * 1024}) {
    SCOPED_TRACE(want);
    size_t got = 0;
    auto t = base::StartThread(want, [&got] { got = ownStackSize(); });
    ASSERT_TRUE(t) << t.error().Text();
    t->Join();
    EXPECT_GE(got, std::max(want, floor));
  }
  EXPECT_TRUE(base::StartDetached(1, [] {}));
}

TEST(Thread, DetachedRuns) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(base::StartDetached(64 * 1024, [&ran] {
    ran = true;
    ran.notify_one();
  }));
  ran.wait(false);
  EXPECT_TRUE(ran.load());
}

TEST(Thread, MovedThreadIsJoinedOnce) {
  std::atomic<int> runs{0};
  auto t = base::StartThread(64 * 1024, [&runs] { runs++; });
  ASSERT_TRUE(t);
  base::Thread moved = std::move(*t);
  EXPECT_FALSE(t->Joinable());
  EXPECT_TRUE(moved.Joinable());
  moved.Join();
  EXPECT_FALSE(moved.Joinable());
  moved.Join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(Thread, CannotStartIsAnErrorValue) {
  // More address space than a process has: the stack cannot be mapped.
  const size_t huge = SIZE_MAX / 4 * 3 & ~size_t{0xffff};
  bool ran = false;
  auto t = base::StartThread(huge, [&ran] { ran = true; });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text().rfind("pthread_create: ", 0), 0u) << t.error().Text();
  auto d = base::StartDetached(huge, [&ran] { ran = true; });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text().rfind("pthread_create: ", 0), 0u) << d.error().Text();
  EXPECT_FALSE(ran);
}

}  // namespace
