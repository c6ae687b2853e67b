#include "broadcast/relay_base.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/sys.h"
#include "base/thread.h"

#include "broadcast/relay_ports.h"

namespace broadcast {

namespace {
// A port's thread keeps its batch buffers in mapped pages, not on its stack.
constexpr size_t kPortStack = 256 * 1024;
}  // namespace

Counters RelayBase::Stats() const {
  return {recv.load(std::memory_order_relaxed), sent.load(std::memory_order_relaxed),
          drop.load(std::memory_order_relaxed)};
}

// Run's thread watches for the stop on behalf of every port: it waits until
// ctx ends or every port has ended by itself, then ends the ports' reads.
base::Status RelayBase::Run(const base::Context& ctx) {
  if (Ports.empty()) return base::Fail(base::Error::New(std::string(noPorts_)));
  prepare();
  {
    std::lock_guard<std::mutex> lock(readersMu_);
    stopping_ = false;
    readers_.clear();
    readers_.reserve(Ports.size());
  }
  auto ended = base::Context::WithCancel(ctx);
  const base::Context& portsEnded = ended.first;
  // Run's own count keeps the wait from ending while ports are still being started.
  std::atomic<size_t> serving{1};
  auto release = [&serving, end = ended.second] {
    if (serving.fetch_sub(1) == 1) end();
  };
  std::vector<base::Thread> tasks;
  tasks.reserve(Ports.size());
  for (int32_t port : Ports) {
    serving.fetch_add(1);
    auto task = base::StartThread(kPortStack, [this, &ctx, &release, port] {
      {
        // Held until the port's sockets are closed, so that a relay started
        // right after this one waits for them.
        PortClaim claim = PortClaim::Acquire(ctx, port);
        // Stopped before it opened: leave the port to the relay that replaces this one.
        if (!ctx.Done()) servePort(port);
      }
      release();
    });
    if (task) {
      tasks.push_back(std::move(*task));
    } else {
      serving.fetch_sub(1);
      logf(noThread_, port, task.error());
    }
  }
  release();
  portsEnded.Wait();
  stopReads();
  for (auto& t : tasks) t.Join();
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

bool RelayBase::startReading(int fd) {
  std::lock_guard<std::mutex> lock(readersMu_);
  if (stopping_.load(std::memory_order_relaxed)) return false;
  // Room for every port was reserved by Run.
  readers_.push_back(fd);
  return true;
}

void RelayBase::stopReading(int fd) {
  std::lock_guard<std::mutex> lock(readersMu_);
  readers_.erase(std::find(readers_.begin(), readers_.end(), fd));
}

void RelayBase::stopReads() {
  std::lock_guard<std::mutex> lock(readersMu_);
  stopping_.store(true, std::memory_order_release);
  // A datagram socket whose reading is shut down returns from a blocked read
  // at once, and from every later one. The socket is not connected, so the
  // call reports ENOTCONN, but it takes effect all the same.
  for (int fd : readers_) (void)::shutdown(fd, SHUT_RD);
}

base::Result<base::UDPSocket> RelayBase::listenPort(int32_t port) {
  base::ListenOptions o;
  o.pktinfo = true;
  return base::UDPSocket::Listen4(base::UDPAddr4{0, port}, o);
}

}  // namespace broadcast
