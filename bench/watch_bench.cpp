// One watch cycle of a 100-peer site in process (drift checks against the
// kernel, parsing the dump, deriving states, rendering and replacing the
// health and metrics files) beside the one process a steady cycle spawns,
// `wg show <if> dump`. CPU % at the default interval = cycle time / 10 s.
// The memory run repeats cycles and reports how the resident size moved.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "site/config.h"
#include "watch/watcher.h"

namespace {

constexpr int kPeers = 100;

std::string keyOf(int i) {
  std::string k = "cHVibGljLWtleS1mb3ItYmVuY2htYXJrLW9ubHktMDA=";
  k[40] = static_cast<char>('A' + i / 26 % 26);
  k[41] = static_cast<char>('A' + i % 26);
  return k;
}

// A site with 100 peers. As a branch its plan has no forwarding switch, which
// a benchmark must not turn on in the host's /proc.
site::Config sites() {
  site::Config c;
  c.Role = "branch";
  // A device every machine has, so the device check finds one.
  c.IfName = "lo";
  c.ListenPort = 51820;
  c.MTU = 1420;
  c.Address = "10.66.255.1/24";
  c.LocalLANNet = "192.168.10.0/24";
  for (int i = 0; i < kPeers; ++i) {
    site::Peer p;
    p.Name = "site-" + std::to_string(i);
    p.PublicKey = keyOf(i);
    p.Endpoint = "198.51.100." + std::to_string(i % 250 + 1) + ":51820";
    p.VirtualNet = "10.66." + std::to_string(i) + ".0/24";
    c.Peers.push_back(std::move(p));
  }
  return c;
}

struct Rig {
  std::string dir;
  int64_t now = 1'700'000'000;
  uint64_t rx = 0;
  std::unique_ptr<watch::Watcher> w;

  Rig() {
    char tmpl[] = "/tmp/va-watch-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    watch::Options o;
    o.cfg = sites();
    o.lanIf = "br-lan";
    o.lanIP = "192.168.10.1";
    o.healthFile = dir + "/health.json";
    o.metricsFile = dir + "/va.prom";
    o.runRepair = [](std::string_view) { return base::Status{}; };
    o.log = [](const std::string&) {};
    watch::Deps d = watch::Deps::System();
    // The dump a 100-peer hub prints; its counters move every cycle.
    d.dump = [this](const std::string&) -> base::Result<std::string> {
      std::string out = "cHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n";
      for (int i = 0; i < kPeers; ++i) {
        out += keyOf(i) + "\t(none)\t198.51.100." + std::to_string(i % 250 + 1) + ":51820\t10.66." +
               std::to_string(i) + ".0/24,192.168." + std::to_string(i) + ".0/24\t" + std::to_string(now - 30) +
               "\t" + std::to_string(rx + i) + "\t" + std::to_string(rx * 2 + i) + "\t25\n";
      }
      return out;
    };
    d.wallNow = [this] { return now; };
    d.monoNow = [this] { return now; };
    w = std::make_unique<watch::Watcher>(std::move(o), std::move(d));
  }
  ~Rig() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void cycle() {
    now += 10;
    rx += 1000;
    benchmark::DoNotOptimize(w->Cycle(base::Context::Background()));
  }
};

long rssKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_WatchCycle100Peers(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.cycle();
}
BENCHMARK(BM_WatchCycle100Peers)->Unit(benchmark::kMicrosecond);

double childCpuUs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec +
         ru.ru_stime.tv_usec;
}

// The CPU column holds only the agent's side of the spawn; the child's own
// CPU time is the counter.
void BM_WgShowDumpSpawn(benchmark::State& state) {
  const double before = childCpuUs();
  for (auto _ : state) {
    base::RunResult r = base::Run({"wg", "show", "all", "dump"}, {.timeout = std::chrono::seconds(10)});
    benchmark::DoNotOptimize(r.output);
  }
  state.counters["child_cpu_us"] =
      benchmark::Counter((childCpuUs() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WgShowDumpSpawn)->Unit(benchmark::kMicrosecond);

// 6,000 cycles are more than ten hours at the default interval.
void BM_WatchCycleMemory(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    for (int i = 0; i < 200; ++i) rig.cycle();
    const long before = rssKiB();
    for (int i = 0; i < 6000; ++i) rig.cycle();
    state.counters["rss_growth_kib"] = static_cast<double>(rssKiB() - before);
    state.counters["rss_kib"] = static_cast<double>(rssKiB());
  }
}
BENCHMARK(BM_WatchCycleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
