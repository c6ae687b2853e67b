#include "broadcast/site_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "addr/addr_helpers.h"
#include "base/socket.h"
#include "broadcast/bounded_table.h"
#include "broadcast/arrival_if.h"

namespace broadcast {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufSize = 2048;
// Datagrams read per call: fewer system calls when the port is busy.
constexpr size_t kBatch = 16;
// Copies queued for one sendmmsg call at most: a batch for 16 peers.
constexpr size_t kMaxCopies = 256;
constexpr size_t kTableCap = 4096;
constexpr auto kRecentTTL = std::chrono::seconds(30);

struct SrcKey {
  uint32_t ip = 0;
  int port = 0;
  bool operator==(const SrcKey&) const = default;
};

struct SrcHash {
  size_t operator()(const SrcKey& k) const {
    uint64_t x = (uint64_t(k.ip) << 16) ^ uint64_t(k.port);
    x *= 0x9e3779b97f4a7c15ull;
    return size_t(x >> 29);
  }
};

// The table of one served port and the lock that guards it.
struct PortTables {
  std::mutex mu;
  BoundedTable<SrcKey, Clock::time_point, SrcHash, kTableCap> recent;
};

// True when ip is one of this host's addresses: only such an address can be bound.
bool isLocalAddress(uint32_t ip) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Recognises the relay's own LAN broadcasts, which the system also delivers to
// the receive socket of the sending host.
class OwnEcho {
 public:
  explicit OwnEcho(const base::UDPAddr4& lanSend) : self_(lanSend) {}
  bool Is(const base::UDPAddr4& from) {
    if (from.port != self_.port) return false;
    if (self_.ip != 0) return from.ip == self_.ip;
    // Bound to the wildcard address: the source is whatever address the device has.
    if (from.ip == lastOwn_) return true;
    if (!isLocalAddress(from.ip)) return false;
    lastOwn_ = from.ip;
    return true;
  }

 private:
  base::UDPAddr4 self_;
  uint32_t lastOwn_ = 0;
};

// The LAN send socket: bound to the LAN address, or, when that is unknown, to
// the wildcard address on the LAN device so that broadcasts never leave by the
// uplink.
base::Result<base::UDPSocket> lanSendSocket(const addr::Addr& lanIP, const std::string& lanIf) {
  base::ListenOptions o;
  std::array<uint8_t, 4> v4{};
  if (auto ip = bindIP(lanIP); !ip) {
    o.device = lanIf;
  } else if (ip->Is4() || ip->Is4In6()) {
    v4 = ip->As4();
  } else {
    std::string text = ip->String();
    return base::Fail(
        base::Errorf("listen udp4 [%s]:0: address %s: non-IPv4 address", text, text));
  }
  return base::UDPSocket::Listen4(base::UDPAddr4::From(v4, 0), o);
}

// Sets m up to send iov's payload to to.
void queue(mmsghdr& m, const sockaddr_in& to, iovec* iov) {
  m = mmsghdr{};
  m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
  m.msg_hdr.msg_namelen = sizeof to;
  m.msg_hdr.msg_iov = iov;
  m.msg_hdr.msg_iovlen = 1;
}

// One served port: its send sockets and tables, and the peers' socket
// addresses at the port. The copies of a whole read batch go out together, in
// arrival order, in as few sendmmsg calls as the system allows (one for a
// batch on a hub of up to 16 peers); the payloads stay in the read buffers
// until then. Everything is sized here once, so relaying allocates nothing.
class PortRelay {
 public:
  PortRelay(Relay& r, int32_t port, int rxFd, const base::UDPSocket& lan,
            const base::UDPSocket& tun, size_t batch);
  PortRelay(const PortRelay&) = delete;
  PortRelay& operator=(const PortRelay&) = delete;

  // Queues what one datagram of a read batch asks for.
  void Handle(std::span<const uint8_t> payload, const base::DatagramInfo& info);
  // Sends what the batch queued and settles its counts and its sources.
  void Flush();

 private:
  // A LAN datagram of the batch and how many of its copies went out.
  struct LanDatagram {
    SrcKey src;
    uint32_t sent = 0;
  };

  bool isPeer(uint32_t ip) const;
  uint32_t lanTarget() const;
  iovec* keep(std::span<const uint8_t> payload);
  void fromPeer(std::span<const uint8_t> payload);
  void fromLan(std::span<const uint8_t> payload, const SrcKey& src);
  void sendCopies();
  void prune();

  Relay& r_;
  const base::UDPSocket& lan_;
  const base::UDPSocket& tun_;
  // Peers in list order; only IPv4 peers can be reached or matched, a send to
  // any other counts as failed.
  std::vector<sockaddr_in> peers_;
  uint64_t unreachable_ = 0;
  const sockaddr_in broadcast_;
  // One payload per datagram of the batch.
  std::vector<iovec> iovs_;
  size_t datagrams_ = 0;
  std::vector<LanDatagram> lanDatagrams_;
  // Copies into the tunnel, each with the LAN datagram it belongs to. A big
  // hub's batch goes out in several calls, so that this stays small however
  // many peers there are. The three arrays share pages mapped on their own:
  // a page becomes resident only once a batch reaches it.
  base::Pages copyMem_;
  std::span<mmsghdr> copies_;
  std::span<int> copyErrs_;
  std::span<uint16_t> copyOf_;
  size_t copiesQueued_ = 0;
  // Broadcasts onto the LAN.
  std::vector<mmsghdr> broadcasts_;
  std::vector<int> broadcastErrs_;
  size_t broadcastsQueued_ = 0;
  // Counts of the batch, added to the shared counters once.
  uint64_t sent_ = 0;
  uint64_t drop_ = 0;
  std::unique_ptr<PortTables> tables_ = std::make_unique<PortTables>();
  ArrivalIf tunDev_;
  ArrivalIf lanDev_;
  OwnEcho echo_;
};

PortRelay::PortRelay(Relay& r, int32_t port, int rxFd, const base::UDPSocket& lan,
                     const base::UDPSocket& tun, size_t batch)
    : r_(r), lan_(lan), tun_(tun),
      broadcast_(base::ToSockaddr(base::UDPAddr4{0xffffffffu, port})),
      iovs_(batch), tunDev_(r.TunIf, rxFd), lanDev_(r.LANIf, rxFd, false),
      echo_(lan.LocalAddr()) {
  for (const auto& p : r.PeerIPs) {
    if (p.Is4())
      peers_.push_back(base::ToSockaddr(base::UDPAddr4::From(p.As4(), port)));
    else
      unreachable_++;
  }
  lanDatagrams_.reserve(batch);
  size_t copies = std::min(kMaxCopies, batch * peers_.size());
  // At least one datagram's copies fit, so every queued copy is sent by the
  // time the next would not fit.
  copies = std::max(copies, peers_.size());
  copyMem_ = base::Pages(copies * (sizeof(mmsghdr) + sizeof(int) + sizeof(uint16_t)),
                         base::Pages::Populate::OnTouch);
  uint8_t* mem = copyMem_.bytes();
  copies_ = {reinterpret_cast<mmsghdr*>(mem), copies};
  copyErrs_ = {reinterpret_cast<int*>(mem + copies * sizeof(mmsghdr)), copies};
  copyOf_ = {reinterpret_cast<uint16_t*>(mem + copies * (sizeof(mmsghdr) + sizeof(int))), copies};
  broadcasts_.resize(batch);
  broadcastErrs_.resize(batch);
}

// The one peer the LAN's datagrams go to, 0 for every peer. Until the hub
// named is one of the peers, the first, the preferred one.
uint32_t PortRelay::lanTarget() const {
  if (!r_.SendTo || peers_.empty()) return 0;
  const uint32_t only = r_.SendTo->Address();
  return isPeer(only) ? only : peers_.front().sin_addr.s_addr;
}

bool PortRelay::isPeer(uint32_t ip) const {
  for (const auto& p : peers_)
    if (p.sin_addr.s_addr == ip) return true;
  return false;
}

void PortRelay::Handle(std::span<const uint8_t> payload, const base::DatagramInfo& info) {
  bump(r_.recv);
  const base::UDPAddr4& from = info.from;
  const SrcKey src{from.ip, from.port};
  if (from.ip == 0 && from.port == 0) {
    drop_++;
  } else if (isPeer(from.ip)) {
    // A peer's address counts only when it arrives through the tunnel.
    if (tunDev_.Is(info.ifindex))
      fromPeer(payload);
    else
      drop_++;
  } else if (lanDev_.Is(info.ifindex) && !echo_.Is(from)) {
    fromLan(payload, src);
  } else {
    // Not from the LAN: the tunnel, loopback, the uplink or the relay's own
    // sends. Passing any of it into the tunnel could circulate without end.
    drop_++;
  }
}

iovec* PortRelay::keep(std::span<const uint8_t> payload) {
  iovec* iov = &iovs_[datagrams_++];
  *iov = iovec{const_cast<uint8_t*>(payload.data()), payload.size()};
  return iov;
}

void PortRelay::fromPeer(std::span<const uint8_t> payload) {
  queue(broadcasts_[broadcastsQueued_++], broadcast_, keep(payload));
}

// Every LAN datagram goes to every peer: each site runs its own discovery. A
// source none of whose copies could be sent is dropped until its entry ages
// out, from the next read batch on: the copies of a batch are sent together,
// after every datagram of it has been looked at.
void PortRelay::fromLan(std::span<const uint8_t> payload, const SrcKey& src) {
  bool failedLately;
  {
    std::lock_guard<std::mutex> lock(tables_->mu);
    failedLately = tables_->recent.Find(src) != nullptr;
  }
  if (failedLately) {
    drop_++;
  } else {
    if (!r_.SendTo) drop_ += unreachable_;
    auto owner = static_cast<uint16_t>(lanDatagrams_.size());
    lanDatagrams_.push_back(LanDatagram{src, 0});
    iovec* iov = keep(payload);
    if (copiesQueued_ + peers_.size() > copies_.size()) sendCopies();
    const uint32_t only = lanTarget();
    for (const sockaddr_in& p : peers_) {
      if (only != 0 && p.sin_addr.s_addr != only) continue;
      copyOf_[copiesQueued_] = owner;
      queue(copies_[copiesQueued_++], p, iov);
    }
  }
  if ((r_.recv.load(std::memory_order_relaxed) & 63) == 0) prune();
}

void PortRelay::sendCopies() {
  if (copiesQueued_ == 0) return;
  size_t n = copiesQueued_;
  copiesQueued_ = 0;
  size_t ok = tun_.SendMany(std::span<mmsghdr>(copies_.data(), n),
                            std::span<int>(copyErrs_.data(), n));
  sent_ += ok;
  drop_ += n - ok;
  for (size_t i = 0; i < n; i++)
    if (copyErrs_[i] == 0) lanDatagrams_[copyOf_[i]].sent++;
}

void PortRelay::Flush() {
  sendCopies();
  if (broadcastsQueued_ > 0) {
    size_t n = broadcastsQueued_;
    broadcastsQueued_ = 0;
    size_t ok = lan_.SendMany(std::span<mmsghdr>(broadcasts_.data(), n),
                              std::span<int>(broadcastErrs_.data(), n));
    sent_ += ok;
    drop_ += n - ok;
  }
  bool anyFailed = false;
  for (const auto& d : lanDatagrams_) anyFailed |= d.sent == 0;
  if (anyFailed) {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(tables_->mu);
    for (const auto& d : lanDatagrams_)
      if (d.sent == 0) tables_->recent.Set(d.src, now);
  }
  lanDatagrams_.clear();
  datagrams_ = 0;
  if (sent_ > 0) bump(r_.sent, sent_);
  if (drop_ > 0) bump(r_.drop, drop_);
  sent_ = 0;
  drop_ = 0;
}

void PortRelay::prune() {
  auto cutoff = Clock::now() - kRecentTTL;
  std::lock_guard<std::mutex> lock(tables_->mu);
  tables_->recent.ExpireOldest([&](const Clock::time_point& t) { return t < cutoff; });
}

}  // namespace

void ActiveHub::Set(const site::Peer& hub) {
  if (auto a = addr::tunnelAddr4Of(hub.VirtualNet)) ip_.store(base::UDPAddr4::From(*a, 0).ip, std::memory_order_relaxed);
}

std::optional<addr::Addr> bindIP(const addr::Addr& a) {
  if (!a.IsValid() || a.IsUnspecified()) return std::nullopt;
  return a;
}

void Relay::servePort(int32_t port) {
  auto rx = listenPort(port);
  if (!rx) {
    logf("广播代理：端口 %d 收包失败（可能被占用）：%v", port, rx.error());
    return;
  }
  auto lan = lanSendSocket(LANIP, LANIf);
  if (!lan) {
    logf("广播代理：端口 %d 建 LAN 发送口失败：%v", port, lan.error());
    return;
  }
  lan->EnableBroadcast();
  auto tun = base::UDPSocket::Listen4(base::UDPAddr4{}, base::ListenOptions{});
  if (!tun) {
    logf("广播代理：端口 %d 建隧道发送口失败：%v", port, tun.error());
    return;
  }
  base::RecvBatch batch(kBatch, kBufSize);
  PortRelay relay(*this, port, rx->fd(), *lan, *tun, batch.capacity());
  serveBatches(
      *rx, batch,
      [&relay](std::span<const uint8_t> payload, const base::DatagramInfo& info) {
        relay.Handle(payload, info);
      },
      [&relay] { relay.Flush(); });
}

}  // namespace broadcast
