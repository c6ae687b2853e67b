// The peak heap of judging one 4 MiB answer, counted by replacing the global
// allocation functions: the count is exact and does not depend on the test
// binary's own resident size or on how the allocator reuses pages, which a
// child's ru_maxrss would.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "cloud/cloud_client.h"
#include "test_support.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void counted(void* p, long long sign) {
  if (p == nullptr || !gCounting.load(std::memory_order_relaxed)) return;
  long long live = gLive.fetch_add(sign * static_cast<long long>(malloc_usable_size(p))) +
                   sign * static_cast<long long>(malloc_usable_size(p));
  long long peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  counted(p, 1);
  return p;
}
void operator delete(void* p) noexcept {
  counted(p, -1);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
// Every other plain form goes through the two above, so that no allocation is
// made by one allocator and released by another (a sanitizer's, say).
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  counted(p, 1);
  return p;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

// The most heap one decodeAnswer call holds at once, the body included.
long long peakOf(const std::string& body) {
  testtools::TempDir tmp;
  const std::string marker = tmp.File("unbound.flag");
  gLive = 0;
  gPeak = 0;
  gCounting = true;
  {
    std::string copy = body;
    auto got = cloud::decodeAnswer(200, copy, marker);
    (void)got;
  }
  gCounting = false;
  return gPeak.load();
}

// n copies of item, comma-separated, inside the answer's data at path.
std::string answer(const std::string& open, const std::string& item, const std::string& close) {
  const size_t budget = (4u << 20) - open.size() - close.size();
  std::string body = open;
  body.reserve(4u << 20);
  for (bool first = true; body.size() + item.size() + 1 < open.size() + budget; first = false) {
    if (!first) body += ',';
    body += item;
  }
  return body + close;
}

TEST(AnswerMemory, FourMiBOfAnyShapeStaysSmall) {
  constexpr long long kLimit = 64ll << 20;
  struct Case {
    std::string name, body;
  };
  const std::string cfg = R"({"code":0,"data":{"changed":true,"config":)";
  const Case cases[] = {
      {"small numbers, skipped", answer(R"({"code":0,"data":{"x":[)", "1", "]}}")},
      {"nested arrays of numbers", answer(R"({"code":0,"data":{"x":[)", "[[1,2],[3]]", "]}}")},
      {"port numbers", answer(cfg + R"({"relay":{"forwards":[{"ports":[)", "1", "]}]}}}}")},
      {"small objects", answer(cfg + R"({"peers":[)", "{}", "]}}}")},
      {"small peers", answer(cfg + R"({"peers":[)", R"({"name":""})", "]}}}")},
      {"forwards", answer(cfg + R"({"relay":{"forwards":[)", R"({"ports":[1]})", "]}}}}")},
      {"long string", R"({"code":0,"data":{"site_name":")" + std::string(4u << 20, 'a') + "\"}}"},
      {"escaped string", R"({"code":0,"data":{"reason":")" + std::string(4u << 20, '\\').substr(2) + "\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long long peak = peakOf(c.body);
    EXPECT_LT(peak, kLimit) << "peak " << (peak >> 20) << " MiB";
  }
}

}  // namespace
