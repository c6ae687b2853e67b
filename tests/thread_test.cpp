#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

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
    // The C library may round up to whole pages and add its guard page.
    EXPECT_GE(got, want);
    EXPECT_LT(got, want + 128 * 1024);
  }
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
  struct Case {
    std::string name;
    size_t stack;
    std::string prefix;
  };
  const Case cases[] = {
      {"below the minimum", 1, "pthread_attr_setstacksize: "},
      // More address space than a process has: the stack cannot be mapped.
      {"no room for the stack", SIZE_MAX / 4 * 3 & ~size_t{0xffff}, "pthread_create: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    auto t = base::StartThread(c.stack, [&ran] { ran = true; });
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text().rfind(c.prefix, 0), 0u) << t.error().Text();
    auto d = base::StartDetached(c.stack, [&ran] { ran = true; });
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text().rfind(c.prefix, 0), 0u) << d.error().Text();
    EXPECT_FALSE(ran);
  }
}

}  // namespace
