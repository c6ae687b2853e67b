// What the status file reads from a running broadcast relay.
#pragma once

#include <cstdint>

namespace broadcast {

struct Counters {
  uint64_t recv = 0;
  uint64_t sent = 0;
  uint64_t drop = 0;
};

class Statser {
 public:
  virtual ~Statser() = default;
  // Each counter is read atomically on its own; the three need not be a snapshot.
  virtual Counters Stats() const = 0;
};

}  // namespace broadcast
