#include "broadcast/site_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/socket.h"
#include "broadcast/bounded_table.h"
#include "broadcast/arrival_if.h"

namespace sdwan {

namespace {

using clock = std::chrono::steady_clock;

constexpr size_t kBufSize = 2048;
// Datagrams read per call: fewer system calls when the port is busy.
constexpr size_t kBatch = 16;
constexpr size_t kTableCap = 4096;
constexpr auto kRecentTTL = std::chrono::seconds(30);

struct srcKey {
  uint32_t ip = 0;
  int port = 0;
  bool operator==(const srcKey&) const = default;
};

struct srcHash {
  size_t operator()(const srcKey& k) const {
    uint64_t x = (uint64_t(k.ip) << 16) ^ uint64_t(k.port);
    x *= 0x9e3779b97f4a7c15ull;
    return size_t(x >> 29);
  }
};

// The table of one served port and the lock that guards it.
struct portTables {
  std::mutex mu;
  boundedTable<srcKey, clock::time_point, srcHash, kTableCap> recent;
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
class ownEcho {
 public:
  explicit ownEcho(const base::UDPAddr4& lanSend) : self_(lanSend) {}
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
base::Result<base::UDPSocket> lanSendSocket(const netaddr::Addr& lanIP, const std::string& lanIf) {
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

// One served port: its send sockets and tables, and the peers' socket
// addresses at the port. Everything a datagram needs is made here once, so
// relaying one allocates nothing.
class portRelay {
 public:
  portRelay(Relay& r, int32_t port, int rxFd, const base::UDPSocket& lan,
            const base::UDPSocket& tun);
  void Handle(std::span<const uint8_t> payload, const base::DatagramInfo& info);

 private:
  bool isPeer(uint32_t ip) const;
  void fromPeer(std::span<const uint8_t> payload);
  void fromLan(std::span<const uint8_t> payload, const srcKey& src);
  void toEveryPeer(std::span<const uint8_t> payload, const srcKey& src);
  void prune();

  Relay& r_;
  const int32_t port_;
  const base::UDPSocket& lan_;
  const base::UDPSocket& tun_;
  // Peers in list order; only IPv4 peers can be reached or matched, a send to
  // any other counts as failed.
  std::vector<sockaddr_in> peers_;
  uint64_t unreachable_ = 0;
  std::vector<mmsghdr> hdrs_;
  std::vector<int> errs_;
  std::unique_ptr<portTables> tables_ = std::make_unique<portTables>();
  arrivalIf tunDev_;
  arrivalIf lanDev_;
  ownEcho echo_;
};

portRelay::portRelay(Relay& r, int32_t port, int rxFd, const base::UDPSocket& lan,
                     const base::UDPSocket& tun)
    : r_(r), port_(port), lan_(lan), tun_(tun), tunDev_(r.TunIf, rxFd),
      lanDev_(r.LANIf, rxFd, false),
      echo_(lan.LocalAddr()) {
  for (const auto& p : r.PeerIPs) {
    if (p.Is4())
      peers_.push_back(base::ToSockaddr(base::UDPAddr4::From(p.As4(), port)));
    else
      unreachable_++;
  }
  hdrs_.resize(peers_.size());
  errs_.resize(peers_.size());
}

bool portRelay::isPeer(uint32_t ip) const {
  for (const auto& p : peers_)
    if (p.sin_addr.s_addr == ip) return true;
  return false;
}

void portRelay::Handle(std::span<const uint8_t> payload, const base::DatagramInfo& info) {
  bump(r_.recv);
  const base::UDPAddr4& from = info.from;
  const srcKey src{from.ip, from.port};
  if (from.ip == 0 && from.port == 0) {
    bump(r_.drop);
  } else if (isPeer(from.ip)) {
    // A peer's address counts only when it arrives through the tunnel.
    if (tunDev_.Is(info.ifindex))
      fromPeer(payload);
    else
      bump(r_.drop);
  } else if (lanDev_.Is(info.ifindex) && !echo_.Is(from)) {
    fromLan(payload, src);
  } else {
    // Not from the LAN: the tunnel, loopback, the uplink or the relay's own
    // sends. Passing any of it into the tunnel could circulate without end.
    bump(r_.drop);
  }
}

void portRelay::fromPeer(std::span<const uint8_t> payload) {
  if (lan_.SendTo(payload, base::UDPAddr4{0xffffffffu, port_}).ok())
    bump(r_.sent);
  else
    bump(r_.drop);
}

void portRelay::fromLan(std::span<const uint8_t> payload, const srcKey& src) {
  bool failedLately;
  {
    std::lock_guard<std::mutex> lock(tables_->mu);
    failedLately = tables_->recent.Find(src) != nullptr;
  }
  if (failedLately) {
    bump(r_.drop);
  } else {
    toEveryPeer(payload, src);
  }
  if ((r_.recv.load(std::memory_order_relaxed) & 63) == 0) prune();
}

// Every LAN datagram goes to every peer: each site runs its own discovery. A
// source none of whose copies could be sent is dropped until its entry ages out.
void portRelay::toEveryPeer(std::span<const uint8_t> payload, const srcKey& src) {
  size_t ok = tun_.SendEach(payload, peers_, hdrs_, errs_);
  bump(r_.sent, ok);
  if (uint64_t failed = unreachable_ + (peers_.size() - ok)) bump(r_.drop, failed);
  if (ok == 0) {
    std::lock_guard<std::mutex> lock(tables_->mu);
    tables_->recent.Set(src, clock::now());
  }
}

void portRelay::prune() {
  auto cutoff = clock::now() - kRecentTTL;
  std::lock_guard<std::mutex> lock(tables_->mu);
  tables_->recent.ExpireOldest([&](const clock::time_point& t) { return t < cutoff; });
}

}  // namespace

std::optional<netaddr::Addr> bindIP(const netaddr::Addr& a) {
  if (!a.IsValid() || a.IsUnspecified()) return std::nullopt;
  return a;
}

void Relay::servePort(const base::Context& ctx, int32_t port) {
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
  portRelay relay(*this, port, rx->fd(), *lan, *tun);
  base::RecvBatch batch(kBatch, kBufSize);
  serveBatches(
      ctx, *rx, batch,
      [&relay](std::span<const uint8_t> payload, const base::DatagramInfo& info) {
        relay.Handle(payload, info);
      },
      [] {});
}

}  // namespace sdwan
