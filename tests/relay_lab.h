// Three network namespaces for the broadcast relay tests, joined by veth pairs:
//   lan   eth0 192.168.50.10/24  <->  relay lan0 192.168.50.1/24
//   peers eth0 10.66.2.1 10.66.3.1 10.66.4.1 10.66.5.1 10.66.9.1 /16
//                                  <->  relay wgt0 10.66.1.1/16 (stands in for the tunnel)
// and TwoSites below, two site relays facing each other.
// Names carry the pid and a counter, since others run tests on this machine too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/error.h"
#include "broadcast/statser.h"

namespace relaylab {

inline bool IsRoot() { return geteuid() == 0; }

inline int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs f on a fresh thread inside namespace ns and returns its result; threads
// and sockets made inside f stay in ns.
template <class F>
auto InNetns(const std::string& ns, F f) -> decltype(f()) {
  decltype(f()) out{};
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
    close(fd);
    out = f();
  });
  t.join();
  return out;
}

// A thread that lives in namespace ns for its whole life.
inline std::thread ThreadInNetns(const std::string& ns, std::function<void()> f) {
  return std::thread([ns, f = std::move(f)] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
    close(fd);
    f();
  });
}

inline sockaddr_in Sa(const char* ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

struct Datagram {
  std::string payload;
  std::string from;  // "ip:port"
};

// A test socket; everything it does is bounded in time.
class Sock {
 public:
  Sock() = default;
  explicit Sock(int fd) : fd_(fd) {}
  Sock(Sock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Sock& operator=(Sock&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Sock() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  bool SendTo(const std::string& p, const char* ip, int port) const {
    sockaddr_in sa = Sa(ip, port);
    return sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
           static_cast<ssize_t>(p.size());
  }
  // Waits at most timeout for one datagram.
  bool Recv(Datagram* d, std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &len);
    if (n < 0) return false;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    d->payload.assign(buf, static_cast<size_t>(n));
    d->from = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
    return true;
  }
  // Every datagram that arrives within window.
  std::vector<Datagram> Drain(std::chrono::milliseconds window) const {
    std::vector<Datagram> out;
    auto end = std::chrono::steady_clock::now() + window;
    for (int i = 0; i < 10000; i++) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      Datagram d;
      if (!Recv(&d, left)) break;
      out.push_back(d);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// A UDP socket bound to ip:port inside ns. freebind lets it use an address
// that the namespace does not own (a spoofed source); device pins it to an
// interface (needed to send a limited broadcast without a default route).
inline Sock Bind(const std::string& ns, const char* ip, int port, bool freebind = false,
                 const char* device = nullptr) {
  int fd = InNetns(ns, [&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (freebind) {
      setsockopt(s, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
      setsockopt(s, IPPROTO_IP, IP_TRANSPARENT, &one, sizeof one);
    }
    if (device) setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device, strlen(device));
    sockaddr_in sa = Sa(ip, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(s);
      return -1;
    }
    return s;
  });
  return Sock(fd);
}

inline int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

// Polls cond every 5 ms for at most timeout.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Waits until the relay's counters read exactly recv, sent and drop.
inline bool CountersAre(const broadcast::Statser& r, uint64_t recv, uint64_t sent, uint64_t drop) {
  return WaitUntil([&] {
    auto c = r.Stats();
    return c.recv == recv && c.sent == sent && c.drop == drop;
  });
}

// The counters as "recv/sent/drop", for failure messages.
inline std::string Counts(const broadcast::Statser& r) {
  auto c = r.Stats();
  return std::to_string(c.recv) + "/" + std::to_string(c.sent) + "/" + std::to_string(c.drop);
}

class Lab {
 public:
  static constexpr const char* kTunIf = "wgt0";
  static constexpr const char* kLanIf = "lan0";

  Lab() {
    static std::atomic<int> seq{0};
    std::string id = std::to_string(getpid()) + "-" + std::to_string(seq++);
    lan = "vdb-lan-" + id;
    relay = "vdb-rly-" + id;
    peers = "vdb-peer-" + id;
    ok_ = setUp();
  }
  ~Lab() {
    for (const auto& ns : {lan, relay, peers}) Sh("ip netns del " + ns);
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ok() const { return ok_; }
  int IfIndex(const std::string& ns, const char* dev) const {
    return InNetns(ns, [&] { return static_cast<int>(if_nametoindex(dev)); });
  }

  std::string lan, relay, peers;

 private:
  bool setUp() {
    for (const auto& ns : {lan, relay, peers})
      if (Sh("ip netns add " + ns) != 0) return false;
    const std::string r = "ip netns exec " + relay + " ";
    const std::string l = "ip netns exec " + lan + " ";
    const std::string p = "ip netns exec " + peers + " ";
    const std::vector<std::string> cmds = {
        r + "ip link add lan0 type veth peer name eth0 netns " + lan,
        r + "ip link add wgt0 type veth peer name eth0 netns " + peers,
        r + "sysctl -qw net.ipv4.conf.all.rp_filter=0",
        r + "sysctl -qw net.ipv4.conf.default.rp_filter=0",
        r + "sysctl -qw net.ipv4.conf.lan0.rp_filter=0",
        r + "sysctl -qw net.ipv4.conf.wgt0.rp_filter=0",
        r + "ip addr add 192.168.50.1/24 dev lan0",
        r + "ip addr add 10.66.1.1/16 dev wgt0",
        r + "ip link set lo up",
        r + "ip link set lan0 up",
        r + "ip link set wgt0 up",
        l + "ip addr add 192.168.50.10/24 dev eth0",
        l + "ip link set lo up",
        l + "ip link set eth0 up",
        p + "ip addr add 10.66.2.1/16 dev eth0",
        p + "ip addr add 10.66.3.1/16 dev eth0",
        p + "ip addr add 10.66.4.1/16 dev eth0",
        p + "ip addr add 10.66.5.1/16 dev eth0",
        p + "ip addr add 10.66.9.1/16 dev eth0",
        p + "ip link set lo up",
        p + "ip link set eth0 up",
    };
    for (const auto& c : cmds)
      if (Sh(c) != 0) return false;
    return true;
  }
  bool ok_ = false;
};

// Two sites joined tunnel to tunnel, each with a LAN, where neither site's
// tunnel address is the first host of its net (which is where the other site
// sends); each also holds that first host, so what is sent there arrives:
//   lanA eth0 192.168.51.10/24 <-> siteA lan0 192.168.51.1/24
//   siteA wgt0 10.66.1.2/16 (+10.66.1.1/32) <-> siteB wgt0 10.66.2.2/16 (+10.66.2.1/32)
//   lanB eth0 192.168.52.10/24 <-> siteB lan0 192.168.52.1/24
class TwoSites {
 public:
  TwoSites() {
    static std::atomic<int> seq{0};
    std::string id = std::to_string(getpid()) + "-" + std::to_string(seq++);
    lanA = "vdb-la-" + id;
    siteA = "vdb-sa-" + id;
    siteB = "vdb-sb-" + id;
    lanB = "vdb-lb-" + id;
    ok_ = setUp();
  }
  ~TwoSites() {
    for (const auto& ns : {lanA, siteA, siteB, lanB}) Sh("ip netns del " + ns);
  }
  TwoSites(const TwoSites&) = delete;
  TwoSites& operator=(const TwoSites&) = delete;

  bool ok() const { return ok_; }
  std::string lanA, siteA, siteB, lanB;

 private:
  bool setUp() {
    for (const auto& ns : {lanA, siteA, siteB, lanB})
      if (Sh("ip netns add " + ns) != 0) return false;
    const std::string a = "ip netns exec " + siteA + " ";
    const std::string b = "ip netns exec " + siteB + " ";
    std::vector<std::string> cmds = {
        a + "ip link add lan0 type veth peer name eth0 netns " + lanA,
        b + "ip link add lan0 type veth peer name eth0 netns " + lanB,
        a + "ip link add wgt0 type veth peer name wgt0 netns " + siteB,
        a + "ip addr add 192.168.51.1/24 dev lan0",
        a + "ip addr add 10.66.1.2/16 dev wgt0",
        a + "ip addr add 10.66.1.1/32 dev wgt0",
        b + "ip addr add 192.168.52.1/24 dev lan0",
        b + "ip addr add 10.66.2.2/16 dev wgt0",
        b + "ip addr add 10.66.2.1/32 dev wgt0",
        "ip netns exec " + lanA + " ip addr add 192.168.51.10/24 dev eth0",
        "ip netns exec " + lanB + " ip addr add 192.168.52.10/24 dev eth0",
    };
    const std::vector<std::pair<std::string, std::vector<const char*>>> devs = {
        {lanA, {"eth0"}}, {siteA, {"lan0", "wgt0"}}, {siteB, {"lan0", "wgt0"}}, {lanB, {"eth0"}}};
    for (const auto& [ns, list] : devs) {
      const std::string x = "ip netns exec " + ns + " ";
      cmds.push_back(x + "sysctl -qw net.ipv4.conf.all.rp_filter=0");
      cmds.push_back(x + "sysctl -qw net.ipv4.conf.default.rp_filter=0");
      cmds.push_back(x + "ip link set lo up");
      for (const char* dev : list) cmds.push_back(x + "ip link set " + dev + " up");
    }
    for (const auto& c : cmds)
      if (Sh(c) != 0) return false;
    return true;
  }
  bool ok_ = false;
};

// Runs r.Run inside namespace ns until Stop; Stop waits a bounded time.
template <class R>
class Runner {
 public:
  // The context (and its descriptor) exists from here on; Start runs the relay.
  Runner() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void Start(const std::string& ns, R& r) {
    t_ = ThreadInNetns(ns, [this, &r] {
      st_ = r.Run(ctx_);
      done_ = true;
    });
  }
  ~Runner() { Stop(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Cancels and waits until Run has returned; the time it took.
  std::chrono::milliseconds Stop() {
    auto start = std::chrono::steady_clock::now();
    cancel_();
    if (!t_.joinable()) return {};
    if (!WaitUntil([this] { return done_.load(); }, std::chrono::seconds(10))) {
      std::fprintf(stderr, "relay did not stop within 10 s\n");
      std::abort();
    }
    t_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  bool Done() const { return done_; }
  const base::Status& Result() const { return st_; }

 private:
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::thread t_;
  std::atomic<bool> done_{false};
  base::Status st_;
};

// True once a UDP socket in ns is bound to port. It reads the namespace's
// socket table rather than trying a bind of its own: a probe that held the port
// for an instant could make the relay's own bind fail, and the relay gives a
// port it cannot bind up for good.
inline bool PortTaken(const std::string& ns, int port) {
  return InNetns(ns, [&] {
    FILE* f = std::fopen("/proc/thread-self/net/udp", "re");
    if (!f) return false;
    bool taken = false;
    char line[512];
    // Each row after the header: "  sl: local_ip:local_port remote_ip:port ..." in hex.
    if (std::fgets(line, sizeof line, f)) {
      while (!taken && std::fgets(line, sizeof line, f)) {
        unsigned ip = 0, local = 0;
        if (std::sscanf(line, " %*u: %x:%x", &ip, &local) == 2) taken = int(local) == port;
      }
    }
    std::fclose(f);
    return taken;
  });
}

// Log lines captured from a relay, safe to append from any thread.
class LogSink {
 public:
  base::LogFunc Func() {
    return [this](const std::string& m) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(m);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace relaylab
