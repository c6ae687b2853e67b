/*
 * Keeps pending early-cycle requests in one eventfd counter: Request adds one, Wait polls it
 * beside the context's wake descriptor without reading it, and Drain reads it back to zero.
 * Requests made before a Drain therefore collapse into one pending state that wakes each Wait
 * until Drain is called.
 */
#include "watch/cycle_requests.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace watch {

base::Result<std::shared_ptr<CycleRequests>> CycleRequests::Make() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Fail(base::SyscallError("eventfd", errno));
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<CycleRequests>(new CycleRequests(base::Fd(fd)));
}

void CycleRequests::Request() {
  uint64_t one = 1;
  // A full counter (EAGAIN) is a pending request all the same.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void CycleRequests::Drain() {
  uint64_t n = 0;
  (void)!::read(fd_.get(), &n, sizeof n);
}

CycleRequests::Woken CycleRequests::Wait(const base::Context& ctx, std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (ctx.Done()) return Woken::Done;
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of reporting Timeout early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Woken::Timeout;
    pollfd fds[2] = {{ctx.WakeFd(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    // Each poll is capped at 60 s; a longer wait loops and recomputes the time left, and EINTR
    // loops the same way.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n < 0 && errno != EINTR) {
      // Polling itself failed: wait out the time on the context alone.
      return ctx.WaitFor(left) ? Woken::Done : Woken::Timeout;
    }
    // The context is checked before the request, so a cancelled context wins when both are ready.
    if (ctx.Done()) return Woken::Done;
    if (n > 0 && (fds[1].revents & POLLIN)) return Woken::Request;
  }
}

}  // namespace watch
