#include "broadcast/relay_ports.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace broadcast {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, int> held;  // port -> number of claims
};

Registry& ports() {
  static Registry r;
  return r;
}

}  // namespace

PortClaim PortClaim::Acquire(const base::Context& ctx, int port,
                             std::chrono::milliseconds patience) {
  Registry& r = ports();
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::unique_lock<std::mutex> lock(r.mu);
  // Short slices so that the end of ctx is noticed without a second wait source.
  while (r.held[port] > 0 && !ctx.Done() && std::chrono::steady_clock::now() < deadline)
    r.cv.wait_for(lock, std::chrono::milliseconds(5));
  r.held[port]++;
  PortClaim c;
  c.port_ = port;
  c.held_ = true;
  return c;
}

PortClaim::~PortClaim() {
  if (!held_) return;
  Registry& r = ports();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (--r.held[port_] == 0) r.held.erase(port_);
  }
  r.cv.notify_all();
}

}  // namespace broadcast
