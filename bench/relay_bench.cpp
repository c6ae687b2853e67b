// Broadcast relays against a bare loop (recvfrom, then one sendto per
// destination) and a batched one (recvmmsg, then one sendmmsg for the copies
// of the whole batch) in the same run and the same namespaces. A sender floods
// the port for a fixed window, or paces it; the figures are datagrams handled
// per second and the relaying process's CPU time per datagram.
// Needs root (network namespaces); skipped otherwise.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../tests/relay_lab.h"
#include "broadcast/peer_forwarder.h"
#include "broadcast/site_relay.h"

namespace {

std::atomic<uint64_t> gAllocs{0};

}  // namespace

// Counts heap allocations so that the per-datagram figure can be reported.
// Out of line, so that the compiler never pairs an inlined malloc with this free.
__attribute__((noinline)) void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using relaylab::Lab;

constexpr int kPort = 37020;
constexpr size_t kPayload = 200;
constexpr auto kWindow = 1500ms;
constexpr int kSenders = 3;

Lab* lab() {
  static Lab* l = [] {
    if (!relaylab::IsRoot()) return static_cast<Lab*>(nullptr);
    auto* x = new Lab();
    std::atexit([] { delete lab(); });
    return x;
  }();
  return l;
}

// Flood: batches of 64 datagrams to dst, sources drawn from srcs in turn (one
// source: the socket's own address), payloads numbered so that none repeats.
// ratePerSec 0 means as fast as possible.
class Sender {
 public:
  Sender(const std::string& ns, const char* bindIP, const char* dst, int port,
         std::vector<uint32_t> srcs, uint64_t ratePerSec = 0) {
    sock_ = relaylab::Bind(ns, bindIP, 0, !srcs.empty(), "eth0");
    dst_ = relaylab::Sa(dst, port);
    t_ = std::thread([this, srcs = std::move(srcs), ratePerSec] { loop(srcs, ratePerSec); });
  }
  ~Sender() {
    stop_ = true;
    t_.join();
  }
  uint64_t sent() const { return sent_; }

 private:
  void loop(const std::vector<uint32_t>& srcs, uint64_t rate) {
    constexpr int kBatch = 64;
    // Paced: one datagram at a time, on time to the microsecond, so that the
    // relay sees single arrivals, not bursts.
    const int burst = rate > 0 ? 1 : kBatch;
    if (rate > 0) prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    std::vector<std::array<char, kPayload>> bufs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> hdrs(kBatch);
    std::vector<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>> ctl(kBatch);
    uint64_t seq = 0;
    size_t nextSrc = 0;
    auto start = std::chrono::steady_clock::now();
    while (!stop_) {
      if (rate > 0) {
        auto due = start + std::chrono::microseconds(seq * 1'000'000 / rate);
        if (std::chrono::steady_clock::now() < due) {
          std::this_thread::sleep_until(due);
          continue;
        }
      }
      for (int i = 0; i < burst; i++) {
        std::memset(bufs[i].data(), 'p', kPayload);
        uint64_t n = seq + uint64_t(i);
        std::memcpy(bufs[i].data(), &n, sizeof n);
        std::memcpy(bufs[i].data() + sizeof n, &id_, sizeof id_);
        iov[i] = {bufs[i].data(), kPayload};
        hdrs[i] = mmsghdr{};
        hdrs[i].msg_hdr.msg_name = &dst_;
        hdrs[i].msg_hdr.msg_namelen = sizeof dst_;
        hdrs[i].msg_hdr.msg_iov = &iov[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
        if (!srcs.empty()) {
          auto* c = reinterpret_cast<cmsghdr*>(ctl[i].data());
          c->cmsg_level = IPPROTO_IP;
          c->cmsg_type = IP_PKTINFO;
          c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
          in_pktinfo pi{};
          pi.ipi_spec_dst.s_addr = srcs[nextSrc++ % srcs.size()];
          std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
          hdrs[i].msg_hdr.msg_control = ctl[i].data();
          hdrs[i].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        }
      }
      int r = sendmmsg(sock_.fd(), hdrs.data(), unsigned(burst), 0);
      if (r > 0) {
        seq += uint64_t(r);
        sent_ += uint64_t(r);
      }
    }
  }

  static inline std::atomic<uint64_t> nextId_{0};
  const uint64_t id_ = nextId_++;  // keeps the payloads of different senders apart
  relaylab::Sock sock_;
  sockaddr_in dst_{};
  std::thread t_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
};

// What a relaying child process shares with the benchmark.
struct Shared {
  std::atomic<uint64_t> handled{0};
  std::atomic<uint64_t> allocs{0};
  std::atomic<uint64_t> seen{0};       // forwarder: records in the duplicate memory
  std::atomic<uint64_t> footprint{0};  // forwarder: bytes the duplicate memory holds
  std::atomic<bool> stop{false};
};

// Runs body in a child process inside namespace ns, so that its CPU time can be
// read apart from the sender's and the rest of the machine's.
template <class Body>
pid_t spawnInNetns(const std::string& ns, Shared* sh, Body body) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(2);
  close(fd);
  body(sh);
  _exit(0);
}

// CPU time of every thread of pid, in nanoseconds.
uint64_t cpuNs(pid_t pid) {
  uint64_t total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(d);
  return total;
}

// The bare loop: recvfrom, then one sendto per destination.
void bareLoop(Shared* sh, const std::vector<sockaddr_in>& dests) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in me = relaylab::Sa("0.0.0.0", kPort);
  if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) _exit(3);
  char buf[2048];
  while (!sh->stop.load(std::memory_order_relaxed)) {
    sockaddr_in from;
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    for (const auto& d : dests)
      sendto(s, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&d), sizeof d);
    sh->handled.fetch_add(1, std::memory_order_relaxed);
  }
  close(s);
}

// The batched loop: recvmmsg of up to 16 datagrams (blocking for the first),
// then the copies of all of them to every destination in one sendmmsg.
void batchedLoop(Shared* sh, const std::vector<sockaddr_in>& dests) {
  constexpr size_t kBatch = 16;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in me = relaylab::Sa("0.0.0.0", kPort);
  if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) _exit(3);
  std::vector<std::array<char, 2048>> bufs(kBatch);
  std::vector<iovec> in(kBatch), out(kBatch);
  std::vector<mmsghdr> rx(kBatch), tx(kBatch * dests.size());
  std::vector<sockaddr_in> from(kBatch);
  while (!sh->stop.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < kBatch; i++) {
      in[i] = {bufs[i].data(), bufs[i].size()};
      rx[i] = mmsghdr{};
      rx[i].msg_hdr.msg_name = &from[i];
      rx[i].msg_hdr.msg_namelen = sizeof from[i];
      rx[i].msg_hdr.msg_iov = &in[i];
      rx[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(s, rx.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    size_t q = 0;
    for (int i = 0; i < n; i++) {
      out[i] = {bufs[i].data(), rx[i].msg_len};
      for (const auto& d : dests) {
        tx[q] = mmsghdr{};
        tx[q].msg_hdr.msg_name = const_cast<sockaddr_in*>(&d);
        tx[q].msg_hdr.msg_namelen = sizeof d;
        tx[q].msg_hdr.msg_iov = &out[i];
        tx[q].msg_hdr.msg_iovlen = 1;
        q++;
      }
    }
    for (size_t at = 0; at < q;) {
      int r = sendmmsg(s, &tx[at], unsigned(q - at), 0);
      at += r > 0 ? size_t(r) : 1;
    }
    sh->handled.fetch_add(uint64_t(n), std::memory_order_relaxed);
  }
  close(s);
}

// Runs a relay record until told to stop, publishing its received count.
template <class R>
void relayLoop(Shared* sh, R& r) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { (void)r.Run(ctx); });
  while (!sh->stop.load()) {
    sh->handled.store(r.Stats().recv);
    sh->allocs.store(gAllocs.load());
    if constexpr (requires { r.seenSize(); }) {
      std::lock_guard<std::mutex> lock(r.mu);
      sh->seen.store(r.seen.size());
      sh->footprint.store(r.seen.Footprint());
    }
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  t.join();
}

// Sockets at the destinations that are never read: a full queue drops cheaply.
std::vector<relaylab::Sock> sinks(const std::vector<const char*>& ips) {
  std::vector<relaylab::Sock> out;
  for (const char* ip : ips) out.push_back(relaylab::Bind(lab()->peers, ip, kPort));
  return out;
}

std::vector<sockaddr_in> dests(const std::vector<const char*>& ips) {
  std::vector<sockaddr_in> out;
  for (const char* ip : ips) out.push_back(relaylab::Sa(ip, kPort));
  return out;
}

// Distinct LAN sources, more than a port's table holds, so that every datagram
// comes from a source that neither table knows.
std::vector<uint32_t> manySources() {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < 8192; i++) out.push_back(htonl((172u << 24) | (20u << 16) | (i + 1)));
  return out;
}

addr::Addr A(const char* s) { return *addr::ParseAddr(s); }

struct Scenario {
  std::vector<const char*> peers;  // destinations (site relay: PeerIPs)
  bool lanSide;                    // the sender is a LAN host (else peer 10.66.2.1)
  bool manySrc;
  uint64_t rate = 0;               // datagrams a second from one sender; 0: flood
};

// Several sending threads, so that the relay, not the sender, is the bottleneck;
// one when the rate is fixed.
std::vector<std::unique_ptr<Sender>> senders(const Scenario& s) {
  std::vector<std::unique_ptr<Sender>> out;
  int n = s.rate > 0 ? 1 : kSenders;
  for (int i = 0; i < n; i++) {
    if (s.lanSide)
      out.push_back(std::make_unique<Sender>(
          lab()->lan, s.manySrc ? "0.0.0.0" : "192.168.50.10", "192.168.50.1", kPort,
          s.manySrc ? manySources() : std::vector<uint32_t>{}, s.rate));
    else
      out.push_back(std::make_unique<Sender>(lab()->peers, "10.66.2.1", "10.66.1.1", kPort,
                                             std::vector<uint32_t>{}, s.rate));
  }
  return out;
}

// Floods the relaying child for the window and reports datagrams per second of
// wall time and per second of the child's own CPU time (the figure that the
// other load on the machine does not move).
template <class Body>
void measure(benchmark::State& state, const Scenario& s, Body body) {
  if (!lab() || !lab()->ok()) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  for (auto _ : state) {
    auto sk = sinks(s.peers);
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    auto* sh = new (mem) Shared();
    pid_t pid = spawnInNetns(lab()->relay, sh, body);
    relaylab::WaitUntil([&] { return relaylab::PortTaken(lab()->relay, kPort); });
    {
      auto snd = senders(s);
      std::this_thread::sleep_for(300ms);
      uint64_t h0 = sh->handled, a0 = sh->allocs, c0 = cpuNs(pid);
      auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kWindow);
      uint64_t h1 = sh->handled, a1 = sh->allocs, c1 = cpuNs(pid);
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      double n = double(h1 - h0);
      state.counters["dgram_per_s"] = n / wall;
      state.counters["dgram_per_cpu_s"] = c1 > c0 ? n / (double(c1 - c0) / 1e9) : 0;
      state.counters["cpu_ns_per_dgram"] = n > 0 ? double(c1 - c0) / n : 0;
      if (a1 > 0) state.counters["allocs_per_dgram"] = double(a1 - a0) / n;
    }
    sh->stop = true;
    waitpid(pid, nullptr, 0);
    munmap(mem, sizeof(Shared));
  }
}

void runBare(benchmark::State& state, const Scenario& s) {
  measure(state, s, [&](Shared* sh) { bareLoop(sh, dests(s.peers)); });
}

void runBatched(benchmark::State& state, const Scenario& s) {
  measure(state, s, [&](Shared* sh) { batchedLoop(sh, dests(s.peers)); });
}

void runSiteRelay(benchmark::State& state, const Scenario& s) {
  measure(state, s, [&](Shared* sh) {
    broadcast::Relay r;
    r.LANIf = Lab::kLanIf;
    r.LANIP = A("192.168.50.1");
    r.TunIf = Lab::kTunIf;
    for (const char* p : s.peers) r.PeerIPs.push_back(A(p));
    r.Ports = {kPort};
    relayLoop(sh, r);
  });
}

void runForwarder(benchmark::State& state, const Scenario& s) {
  measure(state, s, [&](Shared* sh) {
    broadcast::PeerForwarder f;
    f.PeerIPs = {A("10.66.2.1")};
    for (const char* p : s.peers) f.PeerIPs.push_back(A(p));
    f.Ports = {kPort};
    f.TunIf = Lab::kTunIf;
    relayLoop(sh, f);
  });
}

const Scenario kOneToOne{{"10.66.2.1"}, true, false};
const Scenario kFanOut{{"10.66.2.1", "10.66.3.1", "10.66.4.1"}, true, true};
const Scenario kForward{{"10.66.3.1", "10.66.4.1", "10.66.5.1"}, false, false};
// A hub with four branches; one LAN host's stream.
const Scenario kFanOut4{{"10.66.2.1", "10.66.3.1", "10.66.4.1", "10.66.5.1"}, true, false};
const Scenario kOneToOnePaced{{"10.66.2.1"}, true, false, 10'000};
const Scenario kFanOut4Paced{{"10.66.2.1", "10.66.3.1", "10.66.4.1", "10.66.5.1"}, true, false,
                             10'000};
const Scenario kForwardPaced{{"10.66.3.1", "10.66.4.1", "10.66.5.1"}, false, false, 10'000};

void BM_SiteRelay1to1_Bare(benchmark::State& s) { runBare(s, kOneToOne); }
void BM_SiteRelay1to1(benchmark::State& s) { runSiteRelay(s, kOneToOne); }
void BM_SiteRelayFanOut3_Bare(benchmark::State& s) { runBare(s, kFanOut); }
void BM_SiteRelayFanOut3(benchmark::State& s) { runSiteRelay(s, kFanOut); }
void BM_SiteRelayFanOut4_Bare(benchmark::State& s) { runBare(s, kFanOut4); }
void BM_SiteRelayFanOut4_Batched(benchmark::State& s) { runBatched(s, kFanOut4); }
void BM_SiteRelayFanOut4(benchmark::State& s) { runSiteRelay(s, kFanOut4); }
void BM_Forwarder3_Bare(benchmark::State& s) { runBare(s, kForward); }
void BM_Forwarder3(benchmark::State& s) { runForwarder(s, kForward); }
// 10k datagrams a second: most reads find one datagram, so the figure is the
// cost of a wake-up and a datagram rather than of a full batch.
void BM_SiteRelay1to1Paced10k_Bare(benchmark::State& s) { runBare(s, kOneToOnePaced); }
void BM_SiteRelay1to1Paced10k(benchmark::State& s) { runSiteRelay(s, kOneToOnePaced); }
void BM_SiteRelayFanOut4Paced10k_Bare(benchmark::State& s) { runBare(s, kFanOut4Paced); }
void BM_SiteRelayFanOut4Paced10k_Batched(benchmark::State& s) { runBatched(s, kFanOut4Paced); }
void BM_SiteRelayFanOut4Paced10k(benchmark::State& s) { runSiteRelay(s, kFanOut4Paced); }
void BM_Forwarder3Paced10k_Bare(benchmark::State& s) { runBare(s, kForwardPaced); }
void BM_Forwarder3Paced10k(benchmark::State& s) { runForwarder(s, kForwardPaced); }

// Bare, batched and relay alternate, so that load from elsewhere on the machine
// falls on all; --benchmark_enable_random_interleaving interleaves the repetitions too.
BENCHMARK(BM_SiteRelay1to1_Bare)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SiteRelay1to1)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SiteRelayFanOut3_Bare)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SiteRelayFanOut3)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SiteRelayFanOut4_Bare)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SiteRelayFanOut4_Batched)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SiteRelayFanOut4)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Forwarder3_Bare)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Forwarder3)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SiteRelay1to1Paced10k_Bare)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SiteRelay1to1Paced10k)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SiteRelayFanOut4Paced10k_Bare)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SiteRelayFanOut4Paced10k_Batched)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_SiteRelayFanOut4Paced10k)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Forwarder3Paced10k_Bare)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Forwarder3Paced10k)->Iterations(1)->Repetitions(3)->UseRealTime();

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// 100k unique datagrams a second for 10 s at the forwarder, then a trickle that
// lets the memory expire: the duplicate memory holds the last 2 seconds, the
// process stops growing, and the CPU per datagram stays flat. Prints one line
// per second of the storm.
void BM_ForwarderUniqueStorm(benchmark::State& state) {
  if (!lab() || !lab()->ok()) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  for (auto _ : state) {
    auto sk = sinks({"10.66.3.1"});
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    auto* sh = new (mem) Shared();
    pid_t pid = spawnInNetns(lab()->relay, sh, [](Shared* sh) {
      broadcast::PeerForwarder f;
      f.PeerIPs = {A("10.66.2.1"), A("10.66.3.1")};
      f.Ports = {kPort};
      f.TunIf = Lab::kTunIf;
      relayLoop(sh, f);
    });
    relaylab::WaitUntil([&] { return relaylab::PortTaken(lab()->relay, kPort); });
    std::this_thread::sleep_for(200ms);
    long rss0 = rssKiB(pid);
    uint64_t most = 0, mostBytes = 0;
    long rssMost = 0;
    double cpuMin = 0, cpuMax = 0;
    {
      Sender snd(lab()->peers, "10.66.2.1", "10.66.1.1", kPort, {}, 100'000);
      uint64_t h = sh->handled, c = cpuNs(pid);
      for (int sec = 1; sec <= 10; sec++) {
        for (int i = 0; i < 10; i++) {
          std::this_thread::sleep_for(100ms);
          most = std::max(most, sh->seen.load());
          mostBytes = std::max(mostBytes, sh->footprint.load());
          rssMost = std::max(rssMost, rssKiB(pid));
        }
        uint64_t h1 = sh->handled, c1 = cpuNs(pid);
        double perDgram = h1 > h ? double(c1 - c) / double(h1 - h) : 0;
        std::fprintf(stderr,
                     "storm second %2d: %7llu datagrams, %6.0f ns CPU each, %7llu records, "
                     "RSS %ld KiB\n",
                     sec, static_cast<unsigned long long>(h1 - h), perDgram,
                     static_cast<unsigned long long>(sh->seen.load()), rssKiB(pid));
        if (sec > 1) {
          cpuMin = cpuMin == 0 ? perDgram : std::min(cpuMin, perDgram);
          cpuMax = std::max(cpuMax, perDgram);
        }
        h = h1;
        c = c1;
      }
      state.counters["sent_per_s"] = double(snd.sent()) / 10.0;
    }
    state.counters["recv_per_s"] = double(sh->handled.load()) / 10.0;
    long rssStorm = rssKiB(pid);
    {
      // The records of the storm expire as new datagrams arrive.
      Sender trickle(lab()->peers, "10.66.2.1", "10.66.1.1", kPort, {}, 200);
      std::this_thread::sleep_for(3s);
    }
    std::this_thread::sleep_for(100ms);
    state.counters["seen_peak"] = double(most);
    state.counters["seen_peak_bytes"] = double(mostBytes);
    state.counters["seen_after"] = double(sh->seen.load());
    state.counters["seen_after_bytes"] = double(sh->footprint.load());
    state.counters["cpu_ns_per_dgram_min"] = cpuMin;
    state.counters["cpu_ns_per_dgram_max"] = cpuMax;
    state.counters["rss_before_KiB"] = double(rss0);
    state.counters["rss_storm_end_KiB"] = double(rssStorm);
    state.counters["rss_peak_KiB"] = double(rssMost);
    state.counters["rss_after_KiB"] = double(rssKiB(pid));
    sh->stop = true;
    waitpid(pid, nullptr, 0);
    munmap(mem, sizeof(Shared));
  }
}
BENCHMARK(BM_ForwarderUniqueStorm)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

namespace {

// The duplicate check alone, with unique 200-byte payloads: the forwarder's
// cost beyond its system calls. The clock runs at 100k datagrams a second and
// the memory is filled first, so the figure is the steady state of a storm
// (2 seconds, 200k records, chunks reused).
void BM_ForwarderDupUnique(benchmark::State& state) {
  broadcast::PeerForwarder f;
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  f.Now = [&t] { return t; };
  auto src = *addr::ParseAddr("10.66.2.1");
  std::string payload(kPayload, 'p');
  uint64_t n = 0;
  auto next = [&] {
    std::memcpy(payload.data(), &n, sizeof n);
    n++;
    t += std::chrono::microseconds(10);
    return f.dup(src, payload);
  };
  for (int i = 0; i < 300'000; i++) next();
  uint64_t a0 = gAllocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(next());
  state.counters["allocs_per_dup"] =
      benchmark::Counter(double(gAllocs.load() - a0), benchmark::Counter::kAvgIterations);
  state.counters["seen"] = double(f.seenSize());
}
BENCHMARK(BM_ForwarderDupUnique);

}  // namespace
