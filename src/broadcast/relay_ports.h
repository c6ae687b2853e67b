// The UDP ports that this process's broadcast relays hold. A relay claims a
// port before it binds it and gives the claim back after its socket is closed,
// so a relay started right after the previous one was stopped waits for the old
// socket instead of losing the port to it.
#pragma once

#include <chrono>

#include "base/context.h"

namespace broadcast {

class PortClaim {
 public:
  PortClaim() = default;
  // Waits while another relay of this process holds port, at most patience or
  // until ctx ends; the claim is taken in any case (a bind then reports the
  // port as in use).
  static PortClaim Acquire(const base::Context& ctx, int port,
                           std::chrono::milliseconds patience = std::chrono::seconds(2));
  PortClaim(PortClaim&& o) noexcept : port_(o.port_), held_(o.held_) { o.held_ = false; }
  PortClaim& operator=(PortClaim&&) = delete;
  PortClaim(const PortClaim&) = delete;
  ~PortClaim();

 private:
  int port_ = 0;
  bool held_ = false;
};

}  // namespace broadcast
