// What the two broadcast relays share: the peers and ports they serve, the
// counters that the status file reads, the log callback, and Run, which serves
// each port on a thread of its own until the context ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "addr/netaddr.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/socket.h"
#include "broadcast/statser.h"

namespace broadcast {

// Counters need no ordering: each is read on its own.
inline void bump(std::atomic<uint64_t>& c, uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

class RelayBase : public Statser {
 public:
  std::vector<addr::Addr> PeerIPs;
  std::vector<int32_t> Ports;
  // The tunnel device: a peer's address counts as a peer only on it.
  std::string TunIf;
  base::LogFunc Logf;

  std::atomic<uint64_t> recv{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> drop{0};

  // Serves every port until ctx ends; the cancellation error then, none when
  // every port failed to open. A port whose thread cannot be started is
  // logged and left unserved, like a port that cannot be opened.
  [[nodiscard]] base::Status Run(const base::Context& ctx);
  Counters Stats() const override;

  template <class... A>
  void logf(base::FormatString<A...> fmt, const A&... a) const {
    if (Logf) Logf(base::Sprintf(fmt, a...));
  }

 protected:
  // noPorts: Run's error for an empty port list; noThread: the log line of a
  // port whose thread could not be started (port, error).
  RelayBase(std::string_view noPorts, base::FormatString<int32_t, base::Error> noThread)
      : noPorts_(noPorts), noThread_(noThread) {}

  // Runs once before the ports are served.
  virtual void prepare() {}
  // Serves one port until Run stops the ports or its socket is closed; logs
  // why a port could not be opened. The port is claimed for the whole call.
  virtual void servePort(int32_t port) = 0;

  // The receive socket of a port: the wildcard address, with each datagram's
  // arrival interface reported.
  static base::Result<base::UDPSocket> listenPort(int32_t port);

  // Reads what arrives in batches, hands each datagram to handle(payload,
  // info), then calls done() once the whole batch has been handed over (the
  // payloads stay valid until then); returns when Run stops the ports or the
  // socket is closed. An idle port sleeps in the read itself, so a datagram
  // costs no extra wake-up call; Run ends the read by shutting the socket's
  // reading down. Other read errors are read past, counted nowhere.
  template <class Handle, class Done>
  void serveBatches(const base::UDPSocket& sock, base::RecvBatch& batch, Handle&& handle,
                    Done&& done) {
    Reader reading(*this, sock.fd());
    if (!reading.ok()) return;
    for (;;) {
      base::IoResult r = batch.Read(sock);
      if (stopping_.load(std::memory_order_acquire)) return;
      if (!r.ok()) {
        if (base::IsClosed(sock.ReadError(r.err))) return;
        continue;
      }
      for (size_t i = 0; i < r.n; i++) handle(batch.Payload(i), batch.Info(i));
      done();
    }
  }

 private:
  // A port's receive socket, known to Run for as long as it is read, so that
  // a stop can end the read; never one whose descriptor was closed.
  class Reader {
   public:
    Reader(RelayBase& r, int fd) : r_(r), fd_(fd), ok_(r.startReading(fd)) {}
    ~Reader() {
      if (ok_) r_.stopReading(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // False once the stop has begun: the port must not start reading.
    bool ok() const { return ok_; }

   private:
    RelayBase& r_;
    int fd_;
    bool ok_;
  };
  bool startReading(int fd);
  void stopReading(int fd);
  // Ends every port's read, now and later.
  void stopReads();

  std::string_view noPorts_;
  base::FormatString<int32_t, base::Error> noThread_;
  std::mutex readersMu_;
  std::vector<int> readers_;  // guarded by readersMu_
  std::atomic<bool> stopping_{false};
};

}  // namespace broadcast
