#include "broadcast/peer_forwarder.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>
#include <thread>

#include "base/socket.h"
#include "broadcast/relay_ports.h"
#include "broadcast/serve_batches.h"
#include "broadcast/site_relay.h"
#include "broadcast/tunnel_if.h"

namespace sdwan {

namespace {

constexpr size_t kBufSize = 4096;
// Datagrams read per call: fewer system calls when the port is busy.
constexpr size_t kBatch = 16;
constexpr auto kDupWindow = std::chrono::seconds(2);

// Appends the address's usual text without a temporary string for IPv4.
void appendAddr(std::string& out, const netaddr::Addr& a) {
  if (!a.Is4()) {
    out += a.String();
    return;
  }
  auto b = a.As4();
  for (int i = 0; i < 4; i++) {
    if (i > 0) out += '.';
    unsigned v = b[i];
    if (v >= 100) out += char('0' + v / 100);
    if (v >= 10) out += char('0' + v / 10 % 10);
    out += char('0' + v % 10);
  }
}

// Where a datagram from one peer goes.
struct route {
  uint32_t src = 0;  // network byte order
  std::vector<sockaddr_in> dests;
  uint64_t unreachable = 0;  // destinations that are not IPv4
};

// The routes by source address: an open-addressed table, at most half full,
// so that finding a peer costs the same however many peers there are. The
// first route of an address wins, as the peer list is read in order.
class routeIndex {
 public:
  explicit routeIndex(const std::vector<route>& routes) : routes_(routes) {
    size_t n = 16;
    while (n < 2 * routes.size()) n <<= 1;
    slots_.assign(n, -1);
    for (size_t r = 0; r < routes.size(); r++) {
      size_t i = home(routes[r].src);
      while (slots_[i] >= 0 && routes_[slots_[i]].src != routes[r].src) i = (i + 1) & (n - 1);
      if (slots_[i] < 0) slots_[i] = int32_t(r);
    }
  }

  const route* Find(uint32_t src) const {
    for (size_t i = home(src); slots_[i] >= 0; i = (i + 1) & (slots_.size() - 1))
      if (routes_[slots_[i]].src == src) return &routes_[slots_[i]];
    return nullptr;
  }

 private:
  size_t home(uint32_t src) const { return ((src * 0x9E3779B1u) >> 7) & (slots_.size() - 1); }

  const std::vector<route>& routes_;
  std::vector<int32_t> slots_;  // route number, or -1
};

}  // namespace

Counters PeerForwarder::Stats() const {
  return {recv.load(std::memory_order_relaxed), sent.load(std::memory_order_relaxed),
          drop.load(std::memory_order_relaxed)};
}

base::Status PeerForwarder::Run(const base::Context& ctx) {
  if (Ports.empty()) return base::Fail(base::Error::New("没有要转发的端口"));
  {
    std::lock_guard<std::mutex> lock(mu);
    if (seen.size() == 0) seen.Reserve(64);
    // The longest key: the widest address text, "|", a whole buffer.
    key_.reserve(64 + kBufSize);
  }
  std::vector<std::thread> tasks;
  tasks.reserve(Ports.size());
  for (int32_t port : Ports) tasks.emplace_back([this, &ctx, port] { servePort(ctx, port); });
  for (auto& t : tasks) t.join();
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

bool PeerForwarder::dup(const netaddr::Addr& src, std::string_view payload) {
  auto now = Now ? Now() : std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu);
  key_.clear();
  appendAddr(key_, src);
  key_ += '|';
  key_.append(payload);

  // A key recorded 2 seconds ago or earlier is new again, so forgetting it
  // changes no answer; records are made in time order, so the oldest go first.
  seen.ExpireThrough(now - kDupWindow);
  size_t hash = std::hash<std::string_view>{}(key_);
  if (const auto* at = seen.Find(key_, hash); at != nullptr && now - *at < kDupWindow) return true;
  seen.Record(key_, hash, now);
  return false;
}

size_t PeerForwarder::seenSize() {
  std::lock_guard<std::mutex> lock(mu);
  return seen.size();
}

void PeerForwarder::servePort(const base::Context& ctx, int32_t port) {
  portClaim claim = portClaim::Acquire(ctx, port);
  // Stopped before it opened: leave the port to the relay that replaces this one.
  if (ctx.Done()) return;
  base::ListenOptions opts;
  opts.pktinfo = true;
  auto sock = base::UDPSocket::Listen4(base::UDPAddr4{0, port}, opts);
  if (!sock) {
    logf("广播转发：端口 %d 打不开（可能被占用）：%v", port, sock.error());
    return;
  }

  // One route per IPv4 peer, worked out once: a source that is not IPv4 never
  // matches, and a destination that is not IPv4 always fails.
  std::vector<route> routes;
  size_t widest = 0;
  for (const auto& p : PeerIPs) {
    if (!p.Is4()) continue;
    route r;
    r.src = base::UDPAddr4::From(p.As4(), 0).ip;
    const std::vector<netaddr::Addr>* members = &PeerIPs;
    if (!Groups.empty()) {
      members = nullptr;
      for (const auto& g : Groups) {
        for (const auto& m : g) {
          if (m == p) {
            members = &g;
            break;
          }
        }
        if (members) break;
      }
    }
    if (members) {
      for (const auto& m : *members) {
        if (m == p) continue;
        if (m.Is4())
          r.dests.push_back(base::ToSockaddr(base::UDPAddr4::From(m.As4(), port)));
        else
          r.unreachable++;
      }
    }
    widest = std::max(widest, r.dests.size());
    routes.push_back(std::move(r));
  }
  routeIndex byPeer(routes);
  base::RecvBatch batch(kBatch, kBufSize);
  tunnelIf tunDev(TunIf, sock->fd());

  // The copies of a whole read batch go out together, in arrival order, in as
  // few sendmmsg calls as the system allows; the payloads stay in the read
  // buffers until then.
  std::vector<iovec> iovs(batch.capacity());
  std::vector<mmsghdr> msgs(batch.capacity() * widest);
  std::vector<int> errs(msgs.size());
  size_t queued = 0;
  size_t datagrams = 0;
  uint64_t unreachable = 0;

  auto forward = [&](std::span<const uint8_t> payload, const base::DatagramInfo& info) {
    const route* rt =
        info.from.ip != 0 || info.from.port != 0 ? byPeer.Find(info.from.ip) : nullptr;
    if (rt == nullptr || !tunDev.Is(info.ifindex)) {
      drop.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    recv.fetch_add(1, std::memory_order_relaxed);
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (dup(netaddr::Addr::From4(info.from.Bytes()), text)) {
      drop.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    unreachable += rt->unreachable;
    if (rt->dests.empty()) return;
    iovec& iov = iovs[datagrams++];
    iov = iovec{const_cast<uint8_t*>(payload.data()), payload.size()};
    for (const sockaddr_in& d : rt->dests) {
      mmsghdr& m = msgs[queued++];
      m = mmsghdr{};
      m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&d);
      m.msg_hdr.msg_namelen = sizeof d;
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
  };
  auto send = [&] {
    size_t ok = queued == 0 ? 0
                            : sock->SendMany(std::span<mmsghdr>(msgs.data(), queued),
                                             std::span<int>(errs.data(), queued));
    if (ok > 0) sent.fetch_add(ok, std::memory_order_relaxed);
    if (uint64_t failed = unreachable + (queued - ok))
      drop.fetch_add(failed, std::memory_order_relaxed);
    queued = 0;
    datagrams = 0;
    unreachable = 0;
  };

  serveBatches(ctx, *sock, batch, forward, send);
}

}  // namespace sdwan
