// Validation and peer lookups on large configurations: both should grow
// linearly with the number of peers and forwarding entries.
#include <benchmark/benchmark.h>

#include <string>

#include "site/config.h"

namespace {

// Builds a relay config with `peers` peers that share one public key and LAN net. Each peer gets
// its own /24 virtual net. Endpoint hosts cycle through 250 numbers, so peers 0 and 250 share
// ".1".
site::Config relayWith(int peers) {
  site::Config c;
  c.Role = "relay";
  c.IfName = "wg_sdwan";
  c.Address = "10.66.0.1/24";
  c.PrivateKey = "cHGsbxX3AD4dCKyuTt4hZSAschNpqXIckx7yoxn3DTV=";
  for (int i = 0; i < peers; ++i) {
    site::Peer p;
    p.Name = "site-" + std::to_string(i);
    p.PublicKey = "cHVibGljLWtleS1mb3ItYmVuY2htYXJrLW9ubHktMDA=";
    p.Endpoint = "198.51.100." + std::to_string(i % 250 + 1) + ":51820";
    p.VirtualNet = "10." + std::to_string(67 + i / 256) + "." + std::to_string(i % 256) + ".0/24";
    p.LANNet = "192.168.1.0/24";
    c.Peers.push_back(std::move(p));
  }
  // Every kind of reference: a name, a network with host bits, an address.
  for (int i = 0; i + 1 < peers; ++i) {
    const auto& a = c.Peers[i];
    const auto& b = c.Peers[i + 1];
    std::string to = i % 2 ? b.VirtualNet.substr(0, b.VirtualNet.size() - 4) + "9/24"
                           : b.VirtualNet.substr(0, b.VirtualNet.size() - 4) + "77";
    // Chains peer i to peer i+1 on ports 443 and 8443, giving peers - 1 forwards in all.
    c.Relay.Forwards.push_back(site::Forward{a.Name, to, {443, 8443}});
  }
  return c;
}

void BM_ValidateRelay(benchmark::State& state) {
  // The config is built once outside the timed loop, so only Validate is measured.
  const site::Config c = relayWith(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto st = c.Validate();
    // A config that fails validation reports its error text instead of timings.
    if (!st) state.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(st);
  }
  state.SetComplexityN(state.range(0));
}
// Runs N = 10, 100 and 1000. SetComplexityN lets Complexity() fit the growth across those three
// sizes.
BENCHMARK(BM_ValidateRelay)->RangeMultiplier(10)->Range(10, 1000)->Complexity();

void BM_PeerIPs(benchmark::State& state) {
  const site::Config c = relayWith(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(c.PeerIPs());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PeerIPs)->RangeMultiplier(10)->Range(10, 1000)->Complexity();

}  // namespace
