// Requests for an early watch cycle (an uplink came up or went down), made
// from any thread. Requests made before the watch looks count as one: a burst
// of interface events costs one cycle, not one per event.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/sys.h"

namespace watch {

class CycleRequests {
 public:
  static base::Result<std::shared_ptr<CycleRequests>> Make();

  // Any thread, any number of times; never blocks.
  void Request();

  enum class Woken { Timeout, Request, Done };
  // Waits up to d for a request or the end of ctx; a request is not used up.
  Woken Wait(const base::Context& ctx, std::chrono::milliseconds d);
  // Forgets the requests made so far.
  void Drain();

 private:
  explicit CycleRequests(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;  // an eventfd: readable while a request is pending
};

}  // namespace watch
