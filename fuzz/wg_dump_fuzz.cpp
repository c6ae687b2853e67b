// The tunnel's dump as the watch reads it: whatever peers come out have a
// valid key and printable fields, written back as wg writes them they read
// again as the same peers, and the health file made of them is valid JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "json/json.h"
#include "watch/health_file.h"
#include "watch/wg_dump.h"

namespace {

std::string orNone(const std::string& s) { return s.empty() ? "(none)" : s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto peers = watch::ParseWgDump(in);
  FUZZ_CHECK(peers.size() <= watch::kMaxDumpPeers);
  std::string back = "iface\n";
  watch::Health h;
  for (const auto& p : peers) {
    FUZZ_CHECK(watch::IsWgKey(p.publicKey));
    FUZZ_CHECK(p.latestHandshake >= 0);
    for (char c : p.endpoint + p.allowedIPs) FUZZ_CHECK(c > 0x20 && c < 0x7f);
    back += p.publicKey + "\t(none)\t" + orNone(p.endpoint) + "\t" + orNone(p.allowedIPs) + "\t" +
            std::to_string(p.latestHandshake) + "\t" + std::to_string(p.rx) + "\t" + std::to_string(p.tx) + "\toff\n";
    watch::PeerHealth ph;
    ph.name = p.endpoint;
    ph.publicKey = p.publicKey;
    ph.endpoint = p.endpoint;
    ph.latestHandshake = p.latestHandshake;
    ph.rx = p.rx;
    ph.tx = p.tx;
    ph.allowedIPs = p.allowedIPs;
    h.peers.push_back(ph);
  }
  const auto again = watch::ParseWgDump(back);
  FUZZ_CHECK(again.size() == peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    FUZZ_CHECK(again[i].publicKey == peers[i].publicKey && again[i].endpoint == peers[i].endpoint &&
               again[i].allowedIPs == peers[i].allowedIPs && again[i].latestHandshake == peers[i].latestHandshake &&
               again[i].rx == peers[i].rx && again[i].tx == peers[i].tx);
  }
  FUZZ_CHECK(json::Parse(watch::HealthJSON(h)).has_value());
  return 0;
}
