// The script generators at scale: a strict relay's forwarding table (every
// site pair looked up against the forwards) and a large hub's apply script.
// The relay table's generation is set beside nft's own check of it, which is
// what the apply script pays for the same table anyway. BM_StrictRelayTable
// sets the per-pair table beside the compact one at 50 to 1,000 sites; the
// nft side of that comparison is bench/strict_relay.sh.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "relayhost/relayhost.h"
#include "openwrt/openwrt.h"
#include "site/config.h"

namespace {

std::string vnetOf(int i) { return "10.66." + std::to_string(i / 4) + "." + std::to_string(i % 4 * 64) + "/26"; }

site::Config sites(std::string role, int peers) {
  site::Config c;
  c.Role = std::move(role);
  c.IfName = "wg0";
  c.ListenPort = 51820;
  c.MTU = 1420;
  c.Address = "10.66.255.1/24";
  c.LocalLANNet = "192.168.10.0/24";
  c.PrivateKey = "cHJpdmF0ZS1rZXktZm9yLWJlbmNobWFyay1vbmx5LTA=";
  for (int i = 0; i < peers; ++i) {
    site::Peer p;
    p.Name = "site-" + std::to_string(i);
    p.PublicKey = "cHVibGljLWtleS1mb3ItYmVuY2htYXJrLW9ubHktMDA=";
    p.Endpoint = "198.51.100." + std::to_string(i % 250 + 1) + ":51820";
    p.VirtualNet = vnetOf(i);
    c.Peers.push_back(std::move(p));
  }
  return c;
}

// 200 sites, 400 forwards naming their ends by name, by network and by address.
site::Config strictRelay() {
  site::Config c = sites("relay", 200);
  c.Relay.Strict = true;
  for (int i = 0; i < 400; ++i) {
    const int a = i % 200;
    const int b = (a + 1 + i / 200 * 7) % 200;
    std::string to = c.Peers[b].VirtualNet;
    if (i % 3 == 1) to = to.substr(0, to.size() - 3);  // the network address alone
    site::Forward f{c.Peers[a].Name, to, {}};
    if (i % 2) f.Ports = {443, 80, 8443};
    c.Relay.Forwards.push_back(std::move(f));
  }
  return c;
}

void BM_RelayNftRulesStrict200(benchmark::State& state) {
  const site::Config c = strictRelay();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string t = relayhost::RelayNftRules(c);
    bytes = t.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RelayNftRulesStrict200)->Unit(benchmark::kMillisecond);

void BM_HubApply1000(benchmark::State& state) {
  const site::Config c = sites("hub", 1000);
  for (auto _ : state) {
    std::string t = openwrt::Apply(c, "br-lan", "192.168.10.1");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_HubApply1000)->Unit(benchmark::kMillisecond);

// N sites with two forwards each (to the next site by name, to the seventh
// next by net), every other one port-limited: bench/strict_relay.sh builds
// the same relay as a configuration file.
site::Config strictRelayOf(int n, bool compact) {
  site::Config c = sites("relay", n);
  c.Relay.Strict = true;
  c.Relay.Compact = compact;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < 2; ++k) {
      const int to = (i + (k ? 7 : 1)) % n;
      site::Forward f{c.Peers[i].Name, k ? vnetOf(to) : c.Peers[to].Name, {}};
      if ((i + k) % 2) f.Ports = {443, 80, 8443};
      c.Relay.Forwards.push_back(std::move(f));
    }
  }
  return c;
}

// The strict table alone, per pair (arg 1 = 0) or compact; with
// VA_BENCH_TABLE_DIR set, each table is also written there as
// relay<N><form>.nft for bench/strict_relay.sh to give to nft.
void BM_StrictRelayTable(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool compact = state.range(1) != 0;
  const site::Config c = strictRelayOf(n, compact);
  std::string t;
  for (auto _ : state) {
    t = relayhost::RelayNftRules(c);
    benchmark::DoNotOptimize(t.data());
  }
  state.counters["bytes"] = static_cast<double>(t.size());
  if (const char* dir = getenv("VA_BENCH_TABLE_DIR")) {
    std::ofstream(std::string(dir) + "/relay" + std::to_string(n) + (compact ? "compact" : "per-pair") + ".nft",
                  std::ios::trunc)
        << t;
  }
}
BENCHMARK(BM_StrictRelayTable)
    ->ArgsProduct({{50, 100, 200, 400, 1000}, {0, 1}})
    ->ArgNames({"peers", "compact"})
    ->Unit(benchmark::kMillisecond);

// Generation and `nft -c -f` of the same strict table in one run, inside a
// network namespace of this process's own; gen_share is generation's part
// of the two, in percent.
void BM_StrictRelayGenerationBesideNftCheck(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  const std::string ns = "va_ow_bench_" + std::to_string(getpid());
  const std::string file = "/tmp/" + ns + ".nft";
  if (system(("ip netns add " + ns).c_str()) != 0) {
    state.SkipWithError("ip netns add failed");
    return;
  }
  const site::Config c = strictRelay();
  double genMs = 0, nftMs = 0;
  bool failed = false;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string t = relayhost::RelayNftRules(c);
    auto t1 = std::chrono::steady_clock::now();
    std::ofstream(file, std::ios::trunc) << t;
    auto t2 = std::chrono::steady_clock::now();
    failed = failed || system(("timeout 300 ip netns exec " + ns + " nft -c -f " + file).c_str()) != 0;
    auto t3 = std::chrono::steady_clock::now();
    genMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    nftMs += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  remove(file.c_str());
  if (system(("ip netns delete " + ns).c_str()) != 0) state.SkipWithError("ip netns delete failed");
  if (failed) state.SkipWithError("nft -c -f refused the table");
  const auto n = static_cast<double>(state.iterations());
  state.counters["gen_ms"] = genMs / n;
  state.counters["nft_check_ms"] = nftMs / n;
  state.counters["gen_share_pct"] = 100.0 * genMs / (genMs + nftMs);
}
BENCHMARK(BM_StrictRelayGenerationBesideNftCheck)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
