// Loading and validating site configurations of growing size: the cost per
// peer must stay flat (the complexity report should read O(N)).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/json.h"
#include "site/config.h"
#include "site/config_json.h"

namespace {

std::string HubWithPeers(int n) {
  std::string s =
      R"({"role":"hub","address":"10.66.0.1/28","private_key":"cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MDA=",)"
      R"("broadcast":{"enable":true},"peers":[)";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) s += ',';
    std::string net = "10.66." + std::to_string(i / 16) + "." + std::to_string(i % 16 * 16) + "/28";
    s += R"({"name":"site)" + std::to_string(i) +
         R"(","public_key":"cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHViMDA=","endpoint":"198.51.100.)" +
         std::to_string(i % 250 + 1) + R"(:51820","lan_net":"192.168.)" + std::to_string(i % 250) +
         R"(.0/24","virtual_net":")" + net + R"(","keepalive":25})";
  }
  return s + "]}";
}

void BM_LoadLocal(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  // mkdtemp fills the trailing X's in place with a fresh directory name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "va-bench-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  std::string path = dir + "/config.json";
  std::ofstream(path) << HubWithPeers(n);
  // Each iteration reads the file from disk again, so the timing covers the read as well as the
  // parse.
  for (auto _ : state) {
    site::LoadResult r = site::LoadLocal(path);
    if (r.err) state.SkipWithError(r.err->Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Passing the peer count lets the library fit the times of 10, 100 and 1000 peers against the oN
  // curve.
  state.SetComplexityN(n);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadLocal)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

void BM_DecodeValidate(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string text = HubWithPeers(n);
  for (auto _ : state) {
    site::Config c;
    if (!json::Unmarshal(text, c) || !c.Validate()) state.SkipWithError("config rejected");
    benchmark::DoNotOptimize(c);
  }
  // Throughput is counted in input bytes: iterations times the text's length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(n);
}
BENCHMARK(BM_DecodeValidate)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

void BM_EncodeIndent(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  site::Config c;
  // Decoding happens once, outside the timed loop, so only MarshalIndent is measured.
  if (!json::Unmarshal(HubWithPeers(n), c)) state.SkipWithError("config rejected");
  for (auto _ : state) benchmark::DoNotOptimize(json::MarshalIndent(c));
  state.SetComplexityN(n);
}
BENCHMARK(BM_EncodeIndent)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

}  // namespace
