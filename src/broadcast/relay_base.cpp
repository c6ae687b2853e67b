#include "broadcast/relay_base.h"

#include <system_error>
#include <thread>

#include "base/sys.h"

#include "broadcast/relay_ports.h"

namespace sdwan {

Counters relayBase::Stats() const {
  return {recv.load(std::memory_order_relaxed), sent.load(std::memory_order_relaxed),
          drop.load(std::memory_order_relaxed)};
}

base::Status relayBase::Run(const base::Context& ctx) {
  if (Ports.empty()) return base::Fail(base::Error::New(std::string(noPorts_)));
  prepare();
  std::vector<std::thread> tasks;
  tasks.reserve(Ports.size());
  for (int32_t port : Ports) {
    try {
      tasks.emplace_back([this, &ctx, port] {
        // Held until the port's sockets are closed, so that a relay started
        // right after this one waits for them.
        portClaim claim = portClaim::Acquire(ctx, port);
        // Stopped before it opened: leave the port to the relay that replaces this one.
        if (!ctx.Done()) servePort(ctx, port);
      });
    } catch (const std::system_error& e) {
      logf(noThread_, port, base::SyscallError("pthread_create", e.code().value()));
    }
  }
  for (auto& t : tasks) t.join();
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

base::Result<base::UDPSocket> relayBase::listenPort(int32_t port) {
  base::ListenOptions o;
  o.pktinfo = true;
  return base::UDPSocket::Listen4(base::UDPAddr4{0, port}, o);
}

}  // namespace sdwan
