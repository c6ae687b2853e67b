#include "broadcast/site_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "base/socket.h"
#include "broadcast/bounded_table.h"
#include "broadcast/relay_ports.h"
#include "broadcast/serve_batches.h"
#include "broadcast/tunnel_if.h"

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

struct ipHash {
  size_t operator()(uint32_t ip) const {
    uint64_t x = uint64_t(ip) * 0x9e3779b97f4a7c15ull;
    return size_t(x >> 29);
  }
};

struct peerEntry {
  uint32_t addr = 0;  // a peer's tunnel address, network byte order
  clock::time_point at;
};

// The tables of one served port and the lock that guards them.
struct portTables {
  std::mutex mu;
  boundedTable<srcKey, clock::time_point, srcHash, kTableCap> recent;
  boundedTable<uint32_t, peerEntry, ipHash, kTableCap> learned;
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

}  // namespace

std::vector<uint8_t> bindIP(const netaddr::Addr& a) {
  if (!a.IsValid() || a.IsUnspecified()) return {};
  if (a.Is4()) {
    auto b = a.As4();
    return {b.begin(), b.end()};
  }
  auto b = a.As16();
  return {b.begin(), b.end()};
}

void enableBroadcast(int fd) {
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
}

bool isClosed(const std::optional<base::Error>& err) {
  return err.has_value() && base::Is(*err, base::ErrClosed());
}

Counters Relay::Stats() const {
  return {recv.load(std::memory_order_relaxed), sent.load(std::memory_order_relaxed),
          drop.load(std::memory_order_relaxed)};
}

base::Status Relay::Run(const base::Context& ctx) {
  if (Ports.empty()) return base::Fail(base::Error::New("没有要代理的端口"));
  std::vector<std::thread> tasks;
  tasks.reserve(Ports.size());
  for (int32_t port : Ports) tasks.emplace_back([this, &ctx, port] { servePort(ctx, port); });
  for (auto& t : tasks) t.join();
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

namespace {

// The LAN send socket: bound to the LAN address, or, when that is unknown, to
// the wildcard address on the LAN device so that broadcasts never leave by the
// uplink.
base::Result<base::UDPSocket> lanSendSocket(const netaddr::Addr& lanIP, const std::string& lanIf) {
  std::vector<uint8_t> ip = bindIP(lanIP);
  base::ListenOptions o;
  std::array<uint8_t, 4> v4{};
  if (ip.empty()) {
    o.device = lanIf;
  } else if (lanIP.Is4() || lanIP.Is4In6()) {
    v4 = lanIP.As4();
  } else {
    std::string text = lanIP.String();
    return base::Fail(
        base::Errorf("listen udp4 [%s]:0: address %s: non-IPv4 address", text, text));
  }
  return base::UDPSocket::Listen4(base::UDPAddr4::From(v4, 0), o);
}

}  // namespace

void Relay::servePort(const base::Context& ctx, int32_t port) {
  portClaim claim = portClaim::Acquire(ctx, port);
  // Stopped before it opened: leave the port to the relay that replaces this one.
  if (ctx.Done()) return;
  base::ListenOptions rxOpts;
  rxOpts.pktinfo = true;
  auto rx = base::UDPSocket::Listen4(base::UDPAddr4{0, port}, rxOpts);
  if (!rx) {
    logf("广播代理：端口 %d 收包失败（可能被占用）：%v", port, rx.error());
    return;
  }
  auto lan = lanSendSocket(LANIP, LANIf);
  if (!lan) {
    logf("广播代理：端口 %d 建 LAN 发送口失败：%v", port, lan.error());
    return;
  }
  enableBroadcast(lan->fd());
  auto tun = base::UDPSocket::Listen4(base::UDPAddr4{}, base::ListenOptions{});
  if (!tun) {
    logf("广播代理：端口 %d 建隧道发送口失败：%v", port, tun.error());
    return;
  }

  // Peers in list order; only IPv4 peers can be reached or matched, a send to
  // any other counts as failed.
  std::vector<sockaddr_in> peers;
  uint64_t unreachable = 0;
  for (const auto& p : PeerIPs) {
    if (p.Is4())
      peers.push_back(base::ToSockaddr(base::UDPAddr4::From(p.As4(), port)));
    else
      unreachable++;
  }
  std::vector<mmsghdr> hdrs(peers.size());
  std::vector<int> errs(peers.size());
  auto tables = std::make_unique<portTables>();
  base::RecvBatch batch(kBatch, kBufSize);
  tunnelIf tunDev(TunIf, rx->fd());
  ownEcho echo(lan->LocalAddr());
  const base::UDPAddr4 lanBroadcast{0xffffffffu, port};

  auto relay = [&](std::span<const uint8_t> payload, const base::DatagramInfo& info) {
    recv.fetch_add(1, std::memory_order_relaxed);
    const base::UDPAddr4& from = info.from;
    if (from.ip == 0 && from.port == 0) {
      drop.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    bool fromPeer = false;
    for (const auto& p : peers) {
      if (p.sin_addr.s_addr == from.ip) {
        fromPeer = true;
        break;
      }
    }
    if (fromPeer) {
      if (!tunDev.Is(info.ifindex)) {
        drop.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      {
        std::lock_guard<std::mutex> lock(tables->mu);
        tables->recent.Set(srcKey{from.ip, from.port}, clock::now());
      }
      if (lan->SendTo(payload, lanBroadcast).ok())
        sent.fetch_add(1, std::memory_order_relaxed);
      else
        drop.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (echo.Is(from)) {
      drop.fetch_add(1, std::memory_order_relaxed);
      return;
    }

    const srcKey key{from.ip, from.port};
    bool known;
    std::optional<peerEntry> learned;
    {
      std::lock_guard<std::mutex> lock(tables->mu);
      known = tables->recent.Find(key) != nullptr;
      if (const peerEntry* e = tables->learned.Find(from.ip)) learned = *e;
    }
    if (learned) {
      if (!tun->SendTo(payload, base::UDPAddr4{learned->addr, port}).ok()) {
        drop.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      sent.fetch_add(1, std::memory_order_relaxed);
    } else if (known) {
      drop.fetch_add(1, std::memory_order_relaxed);
    } else {
      {
        std::lock_guard<std::mutex> lock(tables->mu);
        tables->recent.Set(key, clock::now());
      }
      size_t ok = tun->SendEach(payload, peers, hdrs, errs);
      sent.fetch_add(ok, std::memory_order_relaxed);
      if (uint64_t failed = unreachable + (peers.size() - ok))
        drop.fetch_add(failed, std::memory_order_relaxed);
      for (size_t i = peers.size(); i-- > 0;) {
        if (errs[i] == 0) {
          std::lock_guard<std::mutex> lock(tables->mu);
          tables->learned.Set(from.ip, peerEntry{peers[i].sin_addr.s_addr, clock::now()});
          break;
        }
      }
    }
    if ((recv.load(std::memory_order_relaxed) & 63) == 0) {
      auto cutoff = clock::now() - kRecentTTL;
      std::lock_guard<std::mutex> lock(tables->mu);
      tables->recent.ExpireOldest([&](const clock::time_point& t) { return t < cutoff; });
    }
  };

  serveBatches(ctx, *rx, batch, relay);
}

}  // namespace sdwan
