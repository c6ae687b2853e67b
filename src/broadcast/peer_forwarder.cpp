#include "broadcast/peer_forwarder.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <span>

#include "base/socket.h"
#include "broadcast/arrival_if.h"

namespace broadcast {

namespace {

constexpr size_t kBufSize = 4096;
// Datagrams read per call: fewer system calls when the port is busy.
constexpr size_t kBatch = 16;
constexpr auto kDupWindow = std::chrono::seconds(2);
// The duplicate memory's bounds: real broadcast traffic is a few datagrams a
// second per host, far below 4096 in 2 seconds, and 4 MiB of keys keeps a
// relay host's memory small; a flood beyond them only lets a duplicate through.
constexpr size_t kSeenMaxEntries = 4096;
constexpr size_t kSeenMaxBytes = 4 << 20;

// Appends the address's usual text without a temporary string for IPv4.
void appendAddr(std::string& out, const addr::Addr& a) {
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
struct Route {
  uint32_t src = 0;  // network byte order
  std::vector<sockaddr_in> dests;
  uint64_t unreachable = 0;  // destinations that are not IPv4
};

// The routes by source address: an open-addressed table, at most half full,
// so that finding a peer costs the same however many peers there are. The
// first route of an address wins, as the peer list is read in order.
class RouteIndex {
 public:
  explicit RouteIndex(const std::vector<Route>& routes) : routes_(routes) {
    size_t n = 16;
    while (n < 2 * routes.size()) n <<= 1;
    slots_.assign(n, -1);
    for (size_t r = 0; r < routes.size(); r++) {
      size_t i = home(routes[r].src);
      while (slots_[i] >= 0 && routes_[slots_[i]].src != routes[r].src) i = (i + 1) & (n - 1);
      if (slots_[i] < 0) slots_[i] = int32_t(r);
    }
  }

  const Route* Find(uint32_t src) const {
    for (size_t i = home(src); slots_[i] >= 0; i = (i + 1) & (slots_.size() - 1))
      if (routes_[slots_[i]].src == src) return &routes_[slots_[i]];
    return nullptr;
  }

 private:
  size_t home(uint32_t src) const { return ((src * 0x9E3779B1u) >> 7) & (slots_.size() - 1); }

  const std::vector<Route>& routes_;
  std::vector<int32_t> slots_;  // route number, or -1
};

// Where a datagram from peer p goes: every peer without groups, else the
// first group that holds p; none when no group holds it.
const std::vector<addr::Addr>* membersOf(const addr::Addr& p, const PeerForwarder& f) {
  if (f.Groups.empty()) return &f.PeerIPs;
  for (const auto& g : f.Groups)
    if (std::find(g.begin(), g.end(), p) != g.end()) return &g;
  return nullptr;
}

// One route per IPv4 peer, worked out once: a source that is not IPv4 never
// matches, and a destination that is not IPv4 always fails.
std::vector<Route> routesAt(const PeerForwarder& f, int32_t port) {
  std::vector<Route> routes;
  for (const auto& p : f.PeerIPs) {
    if (!p.Is4()) continue;
    Route r;
    r.src = base::UDPAddr4::From(p.As4(), 0).ip;
    if (const auto* members = membersOf(p, f)) {
      for (const auto& m : *members) {
        if (m == p) continue;
        if (m.Is4())
          r.dests.push_back(base::ToSockaddr(base::UDPAddr4::From(m.As4(), port)));
        else
          r.unreachable++;
      }
    }
    routes.push_back(std::move(r));
  }
  return routes;
}

// One served port. The copies of a whole read batch go out together, in
// arrival order, in as few sendmmsg calls as the system allows; the payloads
// stay in the read buffers until then. The message storage is sized once for
// a full batch to the widest route, so forwarding allocates nothing.
class PortForwarder {
 public:
  PortForwarder(PeerForwarder& f, int32_t port, const base::UDPSocket& sock, size_t batch);
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;

  // Queues the copies of one datagram.
  void Handle(std::span<const uint8_t> payload, const base::DatagramInfo& info);
  // Sends what the batch queued.
  void Flush();

 private:
  PeerForwarder& f_;
  const base::UDPSocket& sock_;
  const std::vector<Route> routes_;
  const RouteIndex byPeer_;
  ArrivalIf tunDev_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
  std::vector<int> errs_;
  size_t queued_ = 0;
  size_t datagrams_ = 0;
  uint64_t unreachable_ = 0;
};

size_t widest(const std::vector<Route>& routes) {
  size_t n = 0;
  for (const auto& r : routes) n = std::max(n, r.dests.size());
  return n;
}

PortForwarder::PortForwarder(PeerForwarder& f, int32_t port, const base::UDPSocket& sock,
                             size_t batch)
    : f_(f),
      sock_(sock),
      routes_(routesAt(f, port)),
      byPeer_(routes_),
      tunDev_(f.TunIf, sock.fd()),
      iovs_(batch),
      msgs_(batch * widest(routes_)),
      errs_(msgs_.size()) {}

void PortForwarder::Handle(std::span<const uint8_t> payload, const base::DatagramInfo& info) {
  const Route* rt =
      info.from.ip != 0 || info.from.port != 0 ? byPeer_.Find(info.from.ip) : nullptr;
  if (rt == nullptr || !tunDev_.Is(info.ifindex)) {
    bump(f_.drop);
    return;
  }
  bump(f_.recv);
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (f_.dup(addr::Addr::From4(info.from.Bytes()), text)) {
    bump(f_.drop);
    return;
  }
  unreachable_ += rt->unreachable;
  if (rt->dests.empty()) return;
  iovec& iov = iovs_[datagrams_++];
  iov = iovec{const_cast<uint8_t*>(payload.data()), payload.size()};
  for (const sockaddr_in& d : rt->dests) {
    mmsghdr& m = msgs_[queued_++];
    m = mmsghdr{};
    m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&d);
    m.msg_hdr.msg_namelen = sizeof d;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
}

void PortForwarder::Flush() {
  size_t ok = queued_ == 0 ? 0
                           : sock_.SendMany(std::span<mmsghdr>(msgs_.data(), queued_),
                                            std::span<int>(errs_.data(), queued_));
  if (ok > 0) bump(f_.sent, ok);
  if (uint64_t failed = unreachable_ + (queued_ - ok)) bump(f_.drop, failed);
  queued_ = 0;
  datagrams_ = 0;
  unreachable_ = 0;
}

}  // namespace

void PeerForwarder::prepare() {
  std::lock_guard<std::mutex> lock(mu);
  if (seen.size() == 0) seen.Reserve(64);
  // The longest key: the widest address text, "|", a whole buffer.
  key_.reserve(64 + kBufSize);
}

bool PeerForwarder::dup(const addr::Addr& src, std::string_view payload) {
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
  seen.MakeRoom(key_.size(), kSeenMaxEntries, kSeenMaxBytes);
  seen.Record(key_, hash, now);
  return false;
}

size_t PeerForwarder::seenSize() {
  std::lock_guard<std::mutex> lock(mu);
  return seen.size();
}

size_t PeerForwarder::seenBytes() {
  std::lock_guard<std::mutex> lock(mu);
  return seen.keyBytes();
}

void PeerForwarder::servePort(int32_t port) {
  auto sock = listenPort(port);
  if (!sock) {
    logf("广播转发：端口 %d 打不开（可能被占用）：%v", port, sock.error());
    return;
  }
  base::RecvBatch batch(kBatch, kBufSize);
  PortForwarder forwarder(*this, port, *sock, batch.capacity());
  serveBatches(
      *sock, batch,
      [&forwarder](std::span<const uint8_t> payload, const base::DatagramInfo& info) {
        forwarder.Handle(payload, info);
      },
      [&forwarder] { forwarder.Flush(); });
}

}  // namespace broadcast
