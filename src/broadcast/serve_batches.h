// The read loop that both broadcast relays run on each served port.
#pragma once

#include <cerrno>
#include <cstddef>

#include "base/context.h"
#include "base/socket.h"
#include "broadcast/site_relay.h"

namespace sdwan {

// Waits in poll() on the socket and the context, reads what is waiting in
// batches, hands each datagram to handle(payload, info), then calls done()
// once the whole batch has been handed over (the payloads stay valid until
// then); returns when the context ends or the socket is closed. Other read
// errors are read past.
template <class Handle, class Done>
void serveBatches(const base::Context& ctx, const base::UDPSocket& sock, base::RecvBatch& batch,
                  Handle&& handle, Done&& done) {
  bool wait = true;
  for (;;) {
    if (wait && !sock.WaitReadable(ctx)) return;
    base::IoResult r = batch.Read(sock);
    if (!r.ok()) {
      wait = true;
      if (r.err == EAGAIN || r.err == EWOULDBLOCK || r.err == EINTR) continue;
      if (ctx.Done()) return;
      if (isClosed(sock.ReadError(r.err))) return;
      continue;
    }
    // A full batch means more is probably waiting: read on before waiting, and
    // look at the context here, since a busy queue never reaches the wait.
    wait = r.n < batch.capacity();
    if (!wait && ctx.Done()) return;
    for (size_t i = 0; i < r.n; i++) handle(batch.Payload(i), batch.Info(i));
    done();
  }
}

template <class Handle>
void serveBatches(const base::Context& ctx, const base::UDPSocket& sock, base::RecvBatch& batch,
                  Handle&& handle) {
  serveBatches(ctx, sock, batch, handle, [] {});
}

}  // namespace sdwan
