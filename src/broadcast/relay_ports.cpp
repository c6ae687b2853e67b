#include "broadcast/relay_ports.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace sdwan {

namespace {

struct registry {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, int> held;  // port -> number of claims
};

registry& ports() {
  static registry r;
  return r;
}

}  // namespace

portClaim portClaim::Acquire(const base::Context& ctx, int port,
                             std::chrono::milliseconds patience) {
  registry& r = ports();
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::unique_lock<std::mutex> lock(r.mu);
  // Short slices so that the end of ctx is noticed without a second wait source.
  while (r.held[port] > 0 && !ctx.Done() && std::chrono::steady_clock::now() < deadline)
    r.cv.wait_for(lock, std::chrono::milliseconds(5));
  r.held[port]++;
  portClaim c;
  c.port_ = port;
  c.held_ = true;
  return c;
}

portClaim::~portClaim() {
  if (!held_) return;
  registry& r = ports();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (--r.held[port_] == 0) r.held.erase(port_);
  }
  r.cv.notify_all();
}

}  // namespace sdwan
