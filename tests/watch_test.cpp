// The watch task: reading the tunnel's dump, peer states, the health file,
// re-resolution, repair planning and back-off, one cycle with fakes, and the
// kernel probes in a namespace of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/safe_file.h"
#include "base/strings.h"
#include "openwrt/openwrt.h"
#include "openwrt_samples.h"
#include "relay_samples.h"
#include "relayhost/relayhost.h"
#include "script_tools.h"
#include "target/target.h"
#include "test_support.h"
#include "watch/cycle_requests.h"
#include "watch/drift.h"
#include "watch/health_file.h"
#include "watch/peer_state.h"
#include "watch/repair.h"
#include "watch/reresolve.h"
#include "watch/watcher.h"
#include "watch/wg_dump.h"

namespace {

using watch::PeerState;

// Tests the watch task by feeding each part hand-made inputs and checking exactly what comes back:
// dump text for the parser, observation sequences for peer states, a fixed Health for the
// renderers, and fake resolvers, probes and clocks for re-resolution, back-off and whole cycles.
// The Watcher tests pass in fake callbacks that change the FakeProbe's fields, so each repair or
// reapply changes what the next cycle sees. Time enters only through injected wall and monotonic
// clocks. The one exception is the coalescing test, which uses the steady clock. Only the last two
// tests touch the kernel, and they skip themselves unless run as root.
const std::string kKeyA = std::string(43, 'A') + "=";
// A second, distinct 44-character key, so the tests can tell peers apart by key alone.
const std::string kKeyB = "KdfbOkx7mQ+0p9+RUSByUgTduWC9iWKRAtMTDRVwvyU=";

// Local time is UTC for the RFC 3339 texts of these tests.
class UtcZone {
 public:
  // Saves any existing TZ before forcing UTC; tzset makes the C library's local-time conversions
  // pick up the change at once.
  UtcZone() {
    if (const char* tz = getenv("TZ")) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Restores the saved zone, or removes TZ if none was set, so later tests see the process
  // environment as it was.
  ~UtcZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset at construction; the destructor uses this to choose between restoring
  // and unsetting.
  std::optional<std::string> old_;
};

// The first line of the dump describes the interface and is always skipped. Each peer line must
// have exactly eight tab-separated fields with a valid key, in-range numbers and no control
// characters, or the whole line is dropped.
TEST(WgDump, ParsesPeersAndSkipsHostileLines) {
  const std::string text =
      "cHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n" + kKeyA +
      "\t(none)\t198.51.100.7:51820\t10.66.0.0/24,192.168.10.0/24\t1700000000\t1234\t5678\t25\n" + kKeyB +
      "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n"
      // Hostile or broken lines: too few fields, too many, a bad key, a
      // negative handshake, a number out of range, a control character.
      + kKeyA + "\t(none)\t1.2.3.4:1\t(none)\t0\t0\n" + kKeyA + "\t(none)\t1.2.3.4:1\t(none)\t0\t0\t0\toff\textra\n" +
      "not-a-key\t(none)\t1.2.3.4:1\t(none)\t0\t0\t0\toff\n" + kKeyA + "\t(none)\t1.2.3.4:1\t(none)\t-5\t0\t0\toff\n" +
      kKeyA + "\t(none)\t1.2.3.4:1\t(none)\t0\t99999999999999999999999\t0\toff\n" + kKeyA +
      "\t(none)\t1.2.3.4:1\x1b[31m\t(none)\t0\t0\t0\toff\n" + "\n";
  // Of the six malformed lines, none may survive, so only the two good peers remain, in input
  // order.
  auto peers = watch::ParseWgDump(text);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].publicKey, kKeyA);
  EXPECT_EQ(peers[0].endpoint, "198.51.100.7:51820");
  EXPECT_EQ(peers[0].allowedIPs, "10.66.0.0/24,192.168.10.0/24");
  EXPECT_EQ(peers[0].latestHandshake, 1700000000);
  EXPECT_EQ(peers[0].rx, 1234u);
  EXPECT_EQ(peers[0].tx, 5678u);
  EXPECT_EQ(peers[1].publicKey, kKeyB);
  // "(none)" fields come back as empty strings, and a zero handshake stays 0.
  EXPECT_EQ(peers[1].endpoint, "");
  EXPECT_EQ(peers[1].allowedIPs, "");
  EXPECT_EQ(peers[1].latestHandshake, 0);

  // The interface line is never taken for a peer, and the count is bounded.
  EXPECT_TRUE(watch::ParseWgDump(kKeyA + "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n").empty());
  // The first line is taken as the interface line whatever its content, so all following lines are
  // peers up to the cap, and ten beyond it are discarded.
  std::string many = "iface\n";
  for (size_t i = 0; i < watch::kMaxDumpPeers + 10; ++i) many += kKeyA + "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n";
  EXPECT_EQ(watch::ParseWgDump(many).size(), watch::kMaxDumpPeers);
}

// Each case feeds one PeerHistory a series of observations. The wall clock is t0 plus t and the
// monotonic clock is t, and the expected state is checked after every step.
TEST(PeerState, DerivedFromHandshakeAndTraffic) {
  struct Step {
    int64_t t;  // seconds since the start, both clocks
    watch::Observation ob;
    PeerState want;
  };
  const int64_t t0 = 1'700'000'000;
  // hs is an offset from t0, and 0 means no handshake. For example, seen(-10, ...) at t=0 gives a
  // handshake 10 s old, which is below 180, so the state is Up.
  auto seen = [&](int64_t hs, uint64_t rx, uint64_t tx) {
    return watch::Observation{.present = true, .latestHandshake = hs == 0 ? 0 : t0 + hs, .rx = rx, .tx = tx};
  };
  struct Case {
    std::string name;
    int64_t stale;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"never a handshake", 180, {{0, seen(0, 0, 148), PeerState::Never}, {10, seen(0, 0, 296), PeerState::Never}}},
      {"fresh handshake", 180, {{0, seen(-10, 100, 100), PeerState::Up}}},
      {"old handshake, no traffic", 180, {{0, seen(-200, 100, 100), PeerState::Stale}}},
      // WireGuard renews the handshake every two minutes: with a short
      // threshold the growing rx keeps the peer up.
      {"rx growth keeps it up",
       5,
       {{0, seen(-100, 100, 100), PeerState::Stale},
        {2, seen(-102, 132, 132), PeerState::Up},
        {6, seen(-106, 164, 164), PeerState::Up},
        {12, seen(-112, 164, 196), PeerState::Stale}}},
      {"tx grows, rx flat over the window",
       180,
       {{0, seen(-5, 500, 500), PeerState::Up},
        {30, seen(-35, 500, 900), PeerState::Up},
        {60, seen(-65, 500, 1300), PeerState::Blackhole},
        {70, seen(-75, 600, 1400), PeerState::Up}}},
      {"window shrinks with stale_sec",
       20,
       {{0, seen(-1, 10, 10), PeerState::Up}, {20, seen(15, 10, 50), PeerState::Blackhole}}},
      {"absent, then back without history",
       180,
       {{0, seen(-5, 500, 500), PeerState::Up},
        {60, watch::Observation{}, PeerState::Absent},
        {120, seen(-5, 500, 900), PeerState::Up}}},
      {"counters reset with a new device",
       5,
       {{0, seen(-100, 900, 900), PeerState::Stale}, {2, seen(-102, 10, 10), PeerState::Stale}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watch::PeerHistory h;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.t);
      // States are compared by name so a failure prints readable text rather than enum numbers.
      EXPECT_EQ(watch::StateName(h.Update(s.ob, t0 + s.t, s.t, c.stale)), watch::StateName(s.want));
    }
  }
}

// Fixture for both renderers. It contains quotes, angle brackets and a newline to exercise JSON
// and metric escaping, and a second peer left at defaults to show how an absent peer is rendered.
watch::Health sampleHealth() {
  watch::Health h;
  h.role = "hub";
  h.ifName = "wg0";
  h.run.configVersion = 7;
  h.run.appliedAt = "2024-01-01T00:00:00Z";
  h.run.applyError = "exit status 1\n<x>";
  h.repairs = 2;
  h.reresolves = 1;
  // 1'704'067'200 is 2024-01-01T00:00:00Z, so this ts renders as 00:01:00Z, and the handshake 60 s
  // earlier gives handshake_age_s 60.
  h.ts = 1'704'067'260;
  h.watchSec = 10;
  h.staleSec = 180;
  watch::PeerHealth up{.name = "branch\"a<1>",
                       .publicKey = kKeyA,
                       .state = PeerState::Up,
                       .endpoint = "198.51.100.7:51820",
                       .configuredEndpoint = "hub.example:51820",
                       .latestHandshake = 1'704'067'200,
                       .handshakeAgeS = 60,
                       .rx = 10,
                       .tx = 20,
                       .allowedIPs = "10.66.3.0/24,192.168.50.0/24"};
  // Left at its default state, this peer renders as "absent" with empty texts, age -1 and an empty
  // allowed_ips array.
  watch::PeerHealth gone;
  gone.name = "b";
  gone.publicKey = kKeyB;
  h.peers = {up, gone};
  return h;
}

TEST(HealthFile, RendersJSONAndMetrics) {
  UtcZone utc;
  watch::Health h = sampleHealth();
  EXPECT_EQ(watch::HealthJSON(h),
            R"({"version":"1.1.8","role":"hub","if_name":"wg0","config_version":7,)"
            R"("applied_at":"2024-01-01T00:00:00Z","apply_error":"exit status 1\n\u003cx\u003e",)"
            R"("probation_version":0,"probation_deadline":"","last_rollback":"","repairs":2,"reresolves":1,)"
            R"("ts":"2024-01-01T00:01:00Z","watch_sec":10,"stale_sec":180,"peers":[)"
            R"({"name":"branch\"a\u003c1\u003e","public_key":")" +
                kKeyA +
                R"(","state":"up","endpoint":"198.51.100.7:51820",)"
                R"("configured_endpoint":"hub.example:51820","latest_handshake":"2024-01-01T00:00:00Z",)"
                R"("handshake_age_s":60,"rx_bytes":10,"tx_bytes":20,"allowed_ips":["10.66.3.0/24","192.168.50.0/24"]},)"
                R"({"name":"b","public_key":")" +
                kKeyB +
                R"(","state":"absent","endpoint":"","configured_endpoint":"","latest_handshake":"",)"
                R"("handshake_age_s":-1,"rx_bytes":0,"tx_bytes":0,"allowed_ips":[]}]})");

  // The metrics text escapes only backslash, quote and newline in label values, so the angle
  // brackets stay literal. Each expected line must end in a newline to count as a match.
  const std::string m = watch::HealthMetrics(h);
  for (const std::string line : {
           "# TYPE va_duvov_peer_up gauge",
           R"(va_duvov_peer_up{peer="branch\"a<1>"} 1)",
           R"(va_duvov_peer_up{peer="b"} 0)",
           R"(va_duvov_peer_state{peer="b",state="absent"} 1)",
           R"(va_duvov_peer_handshake_age_seconds{peer="b"} -1)",
           "# TYPE va_duvov_peer_rx_bytes_total counter",
           R"(va_duvov_peer_tx_bytes_total{peer="branch\"a<1>"} 20)",
           "va_duvov_repairs_total 2",
           "va_duvov_reresolves_total 1",
       }) {
    EXPECT_NE(m.find(line + "\n"), std::string::npos) << line;
  }
  h.peers[0].name = "x\\y\nz";
  EXPECT_NE(watch::HealthMetrics(h).find(R"(va_duvov_peer_up{peer="x\\y\nz"} 1)"), std::string::npos);
}

// WriteFileSafely with exactMode must yield a regular file at the path with the given mode,
// whatever object was there before.
TEST(HealthFile, AtomicWriteReplacesWhateverSitsAtThePath) {
  testtools::TempDir dir;
  const std::string path = dir.File("health.json");
  const std::string victim = dir.Write("victim", "keep");
  const base::SafeWrite health{.mode = 0644, .exactMode = true, .log = [](const std::string&) {}};
  // A restrictive umask would turn 0644 into 0600 on a plain create; the mode check below proves
  // exactMode overrides it.
  mode_t old = umask(077);
  ASSERT_TRUE(base::WriteFileSafely(path, "one", health));
  umask(old);
  EXPECT_EQ(testtools::ReadFile(path), "one");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A planted link is replaced, never written through.
  std::filesystem::remove(path);
  // The link points at a file whose content must survive, so writing through the link would show
  // up as a changed victim.
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(base::WriteFileSafely(path, "two", health));
  EXPECT_EQ(testtools::ReadFile(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testtools::ReadFile(path), "two");

  // A FIFO neither blocks the writer nor gets the data.
  std::filesystem::remove(path);
  // The FIFO at the path has no reader, so an open for writing through it would block;
  // ReturnsDespiteFifo checks that the call still returns.
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  EXPECT_TRUE(
      testtools::ReturnsDespiteFifo([&] { EXPECT_TRUE(base::WriteFileSafely(path, "three", health)); }, path));
  EXPECT_EQ(testtools::ReadFile(path), "three");

  // A directory another user made at the name no longer stops the file.
  std::filesystem::remove(path);
  // A directory at the name is replaced as well, and the scan below checks that no .tmp file is
  // left behind in the directory.
  std::filesystem::create_directory(path);
  EXPECT_TRUE(base::WriteFileSafely(path, "four", health));
  EXPECT_EQ(testtools::ReadFile(path), "four");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files += e.path().filename().string().ends_with(".tmp");
  EXPECT_EQ(files, 0u);
  // The parent directory does not exist, so the write must fail rather than create it.
  EXPECT_FALSE(base::WriteFileSafely(dir.File("missing/health.json"), "x", health));
}

// Records every host it is asked for, so tests can count lookups. A non-empty err makes each
// lookup fail with that text; otherwise it returns answers as set.
class FakeResolver : public watch::Resolver {
 public:
  base::Result<std::vector<std::string>> Lookup(const base::Context&, const std::string&,
                                                const std::string& host) override {
    asked.push_back(host);
    if (!err.empty()) return base::Fail(base::Errorf("%s", err));
    return answers;
  }
  std::vector<std::string> answers;
  std::string err;
  std::vector<std::string> asked;
};

// Only host:port with a plausible host name and a port in 1..65535 counts as named. IP literals,
// missing or out-of-range ports and shell characters do not.
TEST(Reresolve, NamedEndpoints) {
  struct Case {
    std::string endpoint;
    bool named;
  };
  for (const auto& c : std::vector<Case>{{"hub.example.com:51820", true},
                                         {"198.51.100.7:51820", false},
                                         {"[2001:db8::1]:51820", false},
                                         {"hub.example.com", false},
                                         {"hub.example.com:0", false},
                                         {"hub.example.com:70000", false},
                                         {"hub;reboot:51820", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(watch::NamedEndpointOf(c.endpoint).has_value(), c.named);
  }
  // IPv6 addresses are bracketed when joined with a port, and IPv4 ones are not.
  EXPECT_EQ(watch::JoinEndpoint("2001:db8::2", "51820"), "[2001:db8::2]:51820");
  EXPECT_EQ(watch::JoinEndpoint("192.0.2.1", "51820"), "192.0.2.1:51820");
}

// since is 100 and staleSec is 20 throughout. A silent peer is looked up only after 20 s of
// silence, then at most once every 30 s. Each change moves to the next answer in turn.
TEST(Reresolve, WaitsForGraceLimitsAttemptsAndRotates) {
  FakeResolver res;
  std::vector<std::string> sets, logs;
  watch::Reresolver rr(
      res,
      [&](const std::string& key, const std::string& ep) {
        sets.push_back(key + " " + ep);
        return base::Status{};
      },
      [&](const std::string& m) { logs.push_back(m); });
  auto ctx = base::Context::Background();
  const std::string name = "hub", key = kKeyA, configured = "hub.example:51820";
  std::string inForce = "198.51.100.7:51820";
  // The peer's name, key, configured endpoint and in-force endpoint are captured by reference, so
  // reassigning inForce between steps models the endpoint that was actually set.
  auto step = [&](PeerState s, int64_t now) {
    return rr.Step(ctx, {name, key, configured, s, inForce}, now, /*since=*/100, /*staleSec=*/20);
  };
  res.answers = {"198.51.100.7"};
  // An up peer is never looked up.
  EXPECT_FALSE(step(PeerState::Up, 100));
  EXPECT_FALSE(step(PeerState::Stale, 105));  // silent since 105
  EXPECT_FALSE(step(PeerState::Stale, 124));
  EXPECT_TRUE(res.asked.empty());
  // Due: the answer still holds the endpoint in force, so nothing changes.
  EXPECT_FALSE(step(PeerState::Stale, 125));
  EXPECT_EQ(res.asked.size(), 1u);
  // The name moved: not before 30 s after the last attempt.
  res.answers = {"203.0.113.5", "2001:db8::9"};
  // 150 is only 25 s after the attempt at 125, so no lookup; 155 reaches 30 s, and the first
  // answer, which differs from the endpoint in force, is set.
  EXPECT_FALSE(step(PeerState::Stale, 150));
  EXPECT_EQ(res.asked.size(), 1u);
  EXPECT_TRUE(step(PeerState::Stale, 155));
  EXPECT_EQ(sets, std::vector<std::string>{key + " 203.0.113.5:51820"});
  inForce = "203.0.113.5:51820";
  // Still silent 30 s later while the first answer is in force: nothing to change.
  EXPECT_FALSE(step(PeerState::Stale, 185));
  // Answers that no longer hold it: the next one in turn.
  res.answers = {"203.0.113.6", "2001:db8::9"};
  EXPECT_TRUE(step(PeerState::Never, 215));
  EXPECT_EQ(sets.back(), key + " [2001:db8::9]:51820");
  EXPECT_EQ(logs, (std::vector<std::string>{"对端 hub 的地址已重新解析：198.51.100.7:51820 → 203.0.113.5:51820",
                                            "对端 hub 的地址已重新解析：203.0.113.5:51820 → [2001:db8::9]:51820"}));
  // A resolver error is logged once while it stays the same.
  res.err = "超时";
  inForce = "[2001:db8::9]:51820";
  // Both steps do a lookup (the fifth and sixth), 30 s apart, but the repeated identical error
  // adds only one log line.
  EXPECT_FALSE(step(PeerState::Stale, 245));
  EXPECT_FALSE(step(PeerState::Stale, 275));
  EXPECT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs.back(), "重新解析对端 hub 的地址失败：超时");
  // A peer back up starts a new silence: the grace applies again.
  res.err.clear();
  EXPECT_FALSE(step(PeerState::Up, 300));
  // The Up at 300 resets the silence, so at 310 only 10 s have passed, short of staleSec. The
  // lookup count stays at six.
  EXPECT_FALSE(step(PeerState::Stale, 310));
  EXPECT_EQ(res.asked.size(), 6u);
}

// An uplink change allows a lookup at once, even for an up peer, but at most one per peer every 10
// s. Regular lookups still wait 30 s after any attempt.
TEST(Reresolve, UplinkChangeResolvesAtOnceButBounded) {
  FakeResolver res;
  std::vector<std::string> sets;
  watch::Reresolver rr(
      res,
      [&](const std::string& key, const std::string& ep) {
        sets.push_back(key + " " + ep);
        return base::Status{};
      },
      [](const std::string&) {});
  auto ctx = base::Context::Background();
  const std::string name = "hub", key = kKeyA, configured = "hub.example:51820";
  std::string inForce = "198.51.100.7:51820";
  auto step = [&](PeerState s, int64_t now, bool uplink) {
    return rr.Step(ctx, {name, key, configured, s, inForce}, now, /*since=*/100, /*staleSec=*/20, uplink);
  };
  // A peer still up, right after the apply: resolved at once on an uplink change.
  res.answers = {"203.0.113.5"};
  EXPECT_TRUE(step(PeerState::Up, 101, true));
  EXPECT_EQ(sets, std::vector<std::string>{key + " 203.0.113.5:51820"});
  inForce = "203.0.113.5:51820";
  // A storm of changes: one lookup per peer in 10 s.
  for (int64_t t = 102; t < 111; ++t) EXPECT_FALSE(step(PeerState::Up, t, true));
  EXPECT_EQ(res.asked.size(), 1u);
  // At 111, 10 s have passed, so a lookup runs. The answer still holds the endpoint in force, so
  // nothing is set.
  EXPECT_FALSE(step(PeerState::Up, 111, true));
  EXPECT_EQ(res.asked.size(), 2u);
  // Without a change of the uplink the regular rules hold: an up peer is left
  // alone, a silent one waits for stale_sec.
  res.answers = {"203.0.113.9"};
  EXPECT_FALSE(step(PeerState::Up, 130, false));
  // Silence starts at 131, and the lookup comes at 151 after 20 s.
  EXPECT_FALSE(step(PeerState::Stale, 131, false));
  EXPECT_EQ(res.asked.size(), 2u);
  EXPECT_TRUE(step(PeerState::Stale, 151, false));
  EXPECT_EQ(sets.back(), key + " 203.0.113.9:51820");
  inForce = "203.0.113.9:51820";
  // An attempt on an uplink change counts: the regular one waits 30 s after it.
  EXPECT_FALSE(step(PeerState::Stale, 160, true));
  EXPECT_EQ(res.asked.size(), 4u);
  EXPECT_FALSE(step(PeerState::Stale, 175, false));
  EXPECT_EQ(res.asked.size(), 4u);
  // The uplink goes down (no answer), then comes back 3 s later: looked up
  // again at once, not 10 s after the failed attempt.
  res.err = "no route";
  // The lookup at 180 fails. At 181, 1 s later, the uplink change waits. At 183 it looks up again,
  // so after a failure the hold-back is shorter than the usual 10 s.
  EXPECT_FALSE(step(PeerState::Up, 180, true));
  EXPECT_EQ(res.asked.size(), 5u);
  EXPECT_FALSE(step(PeerState::Up, 181, true));
  EXPECT_EQ(res.asked.size(), 5u);
  res.err.clear();
  res.answers = {"203.0.113.10"};
  EXPECT_TRUE(step(PeerState::Up, 183, true));
  EXPECT_EQ(res.asked.size(), 6u);
  EXPECT_EQ(sets.back(), key + " 203.0.113.10:51820");
  // 186 is 3 s after the successful lookup at 183, so the normal 10 s bound applies again.
  EXPECT_FALSE(step(PeerState::Up, 186, true));
  EXPECT_EQ(res.asked.size(), 6u);
  // An address endpoint is never looked up.
  EXPECT_FALSE(rr.Step(ctx, {name, kKeyB, inForce, PeerState::Never, inForce}, 200, 100, 20, true));
  EXPECT_EQ(res.asked.size(), 6u);
}

// Each row calls Missing, or Standing when the row is marked standing. Repairs land at 0, 40, 110,
// 240, 490, 980 and 1590. The wait reported by the first deferred call after each repair goes 30,
// 60, 120, 240, 480, then stays at 600.
TEST(Repair, BackoffDoublesUpToTenMinutesAndResets) {
  watch::Backoff b;
  struct Step {
    int64_t t;
    bool standing;
    bool repair;
    int64_t wait;
  };
  const std::vector<Step> steps = {
      {0, false, true, 0},    {10, false, false, 30}, {20, false, false, 0},  {40, false, true, 0},
      {50, false, false, 60}, {110, false, true, 0},  {120, false, false, 120}, {240, false, true, 0},
      {250, false, false, 240}, {490, false, true, 0}, {500, false, false, 480}, {980, false, true, 0},
      {990, false, false, 600}, {1590, false, true, 0}, {1600, false, false, 600}, {1610, true, false, 0},
      {1620, false, true, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.t);
    if (s.standing) {
      b.Standing();
      continue;
    }
    auto v = b.Missing(s.t);
    EXPECT_EQ(v.repair, s.repair);
    EXPECT_EQ(v.waitSec, s.wait);
  }
}

// One shared OpenWrt target, built on first use, whose RepairScript serves as the reference for
// expected scripts.
const target::Target& openWrt() {
  static const auto host = target::MakeTarget(target::Backend::OpenWrt, "");
  return *host;
}

// Renders a plan as display names joined with ";", so a whole plan compares as one string.
std::string pieces(const std::vector<watch::Piece>& v) {
  std::string out;
  for (auto p : v) out += watch::PieceName(p, "wg0") + ";";
  return out;
}

// Which pieces a target checks depends on role, firewall backend and whether nft and iptables are
// available. A hub also checks IPv4 forwarding, and a relay on Linux adds the wg0-to-wg0 FORWARD
// rule.
TEST(Drift, PlanPerRoleAndBackend) {
  site::Config ipt = samples::Hub("iptables");
  site::Config nft = samples::Hub("");
  site::Config branch = samples::Branch(false);
  site::Config relay = relaysamples::Relay();
  struct Case {
    std::string name;
    site::Config cfg;
    target::Backend backend;
    bool nft, ipt;
    std::string want;
  };
  const Case cases[] = {
      {"branch, nftables", branch, target::Backend::OpenWrt, true, true, "隧道接口 wg0;地址映射表 qv_sdwan;"},
      {"hub, nftables", nft, target::Backend::OpenWrt, true, true,
       "隧道接口 wg0;IPv4 转发开关;地址映射表 qv_sdwan;"},
      {"hub, iptables", ipt, target::Backend::OpenWrt, true, true,
       "隧道接口 wg0;IPv4 转发开关;地址映射链 qv_sdwan_pre/qv_sdwan_post/qv_sdwan_mss;"},
      {"OpenWrt relay", relay, target::Backend::OpenWrt, true, true,
       "隧道接口 wg0;IPv4 转发开关;中转转发表 qv_sdwan_relay;"},
      {"Linux relay", relay, target::Backend::Linux, true, true,
       "隧道接口 wg0;IPv4 转发开关;FORWARD 放行规则（wg0 ↔ wg0）;中转转发表 qv_sdwan_relay;"},
      {"Linux relay without tools", relay, target::Backend::Linux, false, false, "隧道接口 wg0;IPv4 转发开关;"},
      {"Linux hub (the apply refuses it)", nft, target::Backend::Linux, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site::Config cfg = c.cfg;
    cfg.IfName = "wg0";
    // Every case forces the interface name to wg0 so the expected names stay fixed.
    EXPECT_EQ(pieces(target::MakeTarget(c.backend, "")->Pieces(cfg, "br-lan", "192.168.10.1", c.nft, c.ipt)), c.want);
  }
}

// mappingChains needs every chain declared in its own table (pre and post in nat, mss in mangle)
// with its jump present. forwardRule needs the wg0-to-wg0 ACCEPT rule in filter.
TEST(Drift, ReadsIptablesSave) {
  const std::string full =
      "*mangle\n:PREROUTING ACCEPT [0:0]\n:qv_sdwan_mss - [0:0]\n-A FORWARD -j qv_sdwan_mss\n"
      "-A qv_sdwan_mss -o wg0 -p tcp -j TCPMSS --clamp-mss-to-pmtu\nCOMMIT\n"
      "*nat\n:qv_sdwan_pre - [0:0]\n:qv_sdwan_post - [0:0]\n-A PREROUTING -j qv_sdwan_pre\n"
      "-A POSTROUTING -j qv_sdwan_post\nCOMMIT\n"
      "*filter\n:FORWARD DROP [0:0]\n-A FORWARD -i wg0 -o wg0 -j ACCEPT\nCOMMIT\n";
  auto v = watch::ReadIptablesSave(full, "wg0");
  EXPECT_TRUE(v.mappingChains);
  EXPECT_TRUE(v.forwardRule);
  // fw3's restart deletes the chains; a jump alone or a rule in the wrong table does not count.
  struct Case {
    std::string name, text;
  };
  // The first case lacks the PREROUTING jump to qv_sdwan_pre, and the second declares the chains
  // under filter. Both must read as missing, as must empty input.
  for (const auto& c : std::vector<Case>{
           {"no jump", "*nat\n:qv_sdwan_pre - [0:0]\n:qv_sdwan_post - [0:0]\n-A POSTROUTING -j qv_sdwan_post\n"
                       "*mangle\n:qv_sdwan_mss - [0:0]\n-A FORWARD -j qv_sdwan_mss\n"},
           {"chains in the wrong table", "*filter\n:qv_sdwan_pre - [0:0]\n:qv_sdwan_post - [0:0]\n"
                                         "-A PREROUTING -j qv_sdwan_pre\n-A POSTROUTING -j qv_sdwan_post\n"
                                         ":qv_sdwan_mss - [0:0]\n-A FORWARD -j qv_sdwan_mss\n"},
           {"empty", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(watch::ReadIptablesSave(c.text, "wg0").mappingChains);
  }
  // The forward rule is matched on the interface name, so asking about wg1 finds nothing.
  EXPECT_FALSE(watch::ReadIptablesSave(full, "wg1").forwardRule);
}

// Each repair script is a shebang, then the runtime directory check for blocks that write a rule
// file, then exactly the block the apply script contains. It must also pass the shell checker.
TEST(Repair, ScriptsPassTheShellsAndHoldTheApplyBlocks) {
  site::Config ipt = samples::Hub("iptables");
  site::Config nft = samples::Hub("");
  site::Config relay = relaysamples::Relay();
  struct Case {
    watch::Piece piece;
    site::Config cfg;
    std::string block;
  };
  const Case cases[] = {
      {watch::Piece::MappingTable, nft,
       relayhost::nftBlock("/tmp/qv_sdwan/qv_sdwan.nft", "qv_sdwan", openwrt::NftRules(nft, "br-lan", "192.168.10.1"))},
      {watch::Piece::MappingChains, ipt,
       openwrt::iptBlock("/tmp/qv_sdwan/qv_sdwan.ipt", openwrt::IptablesRules(ipt, "br-lan", "192.168.10.1"))},
      {watch::Piece::RelayTable, relay,
       relayhost::nftBlock("/tmp/qv_sdwan/qv_sdwan_relay.nft", "qv_sdwan_relay", relayhost::RelayNftRules(relay))},
      {watch::Piece::ForwardRule, relay, relayhost::ForwardAcceptBlock(relay.IfName)},
  };
  std::string check;
  relayhost::AppendRuntimeDirCheck(check);
  for (const auto& c : cases) {
    SCOPED_TRACE(watch::PieceName(c.piece, "wg0"));
    // The ForwardRule block is checked against the Linux relay apply script; all others are
    // checked against the OpenWrt apply.
    const std::string s = openWrt().RepairScript(c.piece, c.cfg, "br-lan", "192.168.10.1");
    // Each block that writes a rule file makes sure of its directory first.
    EXPECT_EQ(s, "#!/bin/sh\n" + (c.piece == watch::Piece::ForwardRule ? "" : check) + c.block);
    // The same block stands in the apply script.
    const std::string apply = c.piece == watch::Piece::ForwardRule ? relayhost::ApplyLinux(c.cfg)
                                                                   : openwrt::Apply(c.cfg, "br-lan", "192.168.10.1");
    EXPECT_NE(apply.find(c.block), std::string::npos);
    EXPECT_EQ(testtools::ShellComplaints(s), "");
  }
  // Device and Forwarding have no repair script of their own; the Watcher test shows a lost device
  // handled by a full reapply instead.
  EXPECT_EQ(openWrt().RepairScript(watch::Piece::Device, nft, "br-lan", "192.168.10.1"), "");
  EXPECT_EQ(openWrt().RepairScript(watch::Piece::Forwarding, nft, "br-lan", "192.168.10.1"), "");
}

// A probe whose answers are plain fields, so a test can remove a table or change the device index
// between cycles. An index of 0 stands for no device.
class FakeProbe : public watch::Probe {
 public:
  unsigned DeviceIndex(const std::string&) override { return index; }
  base::Result<bool> Forwarding() override { return forwarding; }
  base::Result<bool> NftTable(std::string_view name) override { return tables.count(std::string(name)) > 0; }
  // An empty iptables-save output; the sample branch config gives an nftables plan, in which only
  // table lookups matter.
  base::Result<std::string> IptablesSave() override { return std::string(); }
  unsigned index = 5;
  bool forwarding = true;
  std::set<std::string> tables = {"qv_sdwan"};
};

// Drives Watcher::Cycle by hand with fake clocks and the fake probe. The repair, reapply and
// restart callbacks are counted, and they also change the probe, so the next cycle sees the
// repaired state.
TEST(Watcher, OneCycleRepairsAndReports) {
  UtcZone utc;
  testtools::TempDir dir;
  auto probe = std::make_shared<FakeProbe>();
  int64_t now = 1000;
  std::vector<std::string> scripts, logs;
  int reapplies = 0, restarts = 0;
  site::Config cfg = samples::Branch(false);
  cfg.Peers[0].PublicKey = kKeyA;
  watch::Options o;
  o.cfg = cfg;
  o.lanIf = "br-lan";
  o.lanIP = "192.168.50.1";
  o.staleSec = 180;
  o.healthFile = dir.File("health.json");
  o.metricsFile = dir.File("va.prom");
  o.runState = [] {
    watch::RunState st;
    st.appliedAt = "2024-01-01T00:00:00Z";
    return st;
  };
  // Each repair reloads the lost table, so a following cycle finds it present and must not repair
  // again.
  o.runRepair = [&](std::string_view s) {
    scripts.emplace_back(s);
    probe->tables.insert("qv_sdwan");
    return base::Status{};
  };
  // A reapply leaves a new device with index 9, as a real apply would re-create the interface.
  o.reapply = [&] {
    ++reapplies;
    probe->index = 9;
  };
  o.restartRelays = [&] { ++restarts; };
  o.log = [&](const std::string& m) { logs.push_back(m); };
  watch::Deps d;
  d.probe = probe;
  d.resolver = std::make_shared<FakeResolver>();
  int dumps = 0;
  d.dump = [&](const std::string& ifName) -> base::Result<std::string> {
    ++dumps;
    EXPECT_EQ(ifName, "wg0");
    // The dumped handshake is now minus 30, so the age is 30 s. The second configured peer is
    // missing from the dump and comes out absent.
    return "priv\tpub\t51820\toff\n" + kKeyA + "\t(none)\t198.51.100.7:51820\t10.66.0.0/24\t" +
           std::to_string(now - 30) + "\t100\t200\t25\n";
  };
  d.setEndpoint = [](const std::string&, const std::string&, const std::string&) { return base::Status{}; };
  d.wallNow = [&] { return now; };
  d.monoNow = [&] { return now; };
  watch::Watcher w(o, d);
  auto ctx = base::Context::Background();

  watch::Health h = w.Cycle(ctx);
  EXPECT_EQ(dumps, 1);
  ASSERT_EQ(h.peers.size(), 2u);
  EXPECT_EQ(h.peers[0].state, PeerState::Up);
  EXPECT_EQ(h.peers[0].handshakeAgeS, 30);
  EXPECT_EQ(h.peers[1].state, PeerState::Absent);
  EXPECT_EQ(h.repairs, 0u);
  // Each cycle writes both files, with content identical to the two renderers' output for the
  // returned Health.
  EXPECT_EQ(testtools::ReadFile(o.healthFile), watch::HealthJSON(h));
  EXPECT_EQ(testtools::ReadFile(o.metricsFile), watch::HealthMetrics(h));
  EXPECT_TRUE(logs.empty());

  // The mapping table is lost: its block alone is loaded again, once.
  probe->tables.clear();
  now += 10;
  h = w.Cycle(ctx);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], openWrt().RepairScript(watch::Piece::MappingTable, cfg, "br-lan", "192.168.50.1"));
  EXPECT_EQ(h.repairs, 1u);
  EXPECT_EQ(logs, std::vector<std::string>{"检测到地址映射表 qv_sdwan丢失，已单独修复"});
  now += 10;
  (void)w.Cycle(ctx);
  EXPECT_EQ(scripts.size(), 1u);

  // The device is gone: no dump, every peer absent, one full apply, and the
  // new device's index is not mistaken for someone else's rebuild.
  probe->index = 0;
  now += 10;
  h = w.Cycle(ctx);
  EXPECT_EQ(reapplies, 1);
  EXPECT_EQ(h.repairs, 2u);
  EXPECT_EQ(restarts, 0);
  now += 10;
  // The next cycle still sees 9, the index the watcher itself caused, so restarts stay at 0.
  h = w.Cycle(ctx);
  EXPECT_EQ(restarts, 0);
  // Made anew behind the watch's back: the relays are restarted.
  probe->index = 12;
  now += 10;
  (void)w.Cycle(ctx);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(logs.back(), "隧道接口 wg0 已被重建，重启广播中继");
}

// A burst of requests, as ten interface events in quick succession make, is
// answered by one or two early cycles; the regular interval stays an hour.
TEST(Watcher, BurstOfRequestsCoalesces) {
  // Run starts one cycle at once, and later cycles come only from the requests, since the interval
  // is an hour.
  testtools::TempDir dir;
  auto requests = watch::CycleRequests::Make();
  ASSERT_TRUE(requests.has_value());
  watch::Options o;
  o.cfg = samples::Branch(false);
  o.cfg.Peers[0].PublicKey = kKeyA;
  o.watchSec = 3600;
  o.healthFile = dir.File("h.json");
  o.log = [](const std::string&) {};
  o.requests = *requests;
  watch::Deps d;
  d.probe = std::make_shared<FakeProbe>();
  auto res = std::make_shared<FakeResolver>();
  d.resolver = res;
  std::atomic<int> cycles{0};
  d.dump = [&](const std::string&) -> base::Result<std::string> {
    ++cycles;
    // Only the interface line, so no peer is seen; each dump call just counts a cycle.
    return std::string("priv\tpub\t51820\toff\n");
  };
  d.setEndpoint = [](const std::string&, const std::string&, const std::string&) { return base::Status{}; };
  d.wallNow = [] { return int64_t{1000}; };
  // Real monotonic seconds, since the settle and gap timing of the request handling runs in real
  // time.
  d.monoNow = [] {
    return int64_t{std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count()};
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // ctx is copied into the thread; cancel ends Run so the join does not wait out the hour.
  std::thread t([&, ctx = ctx] {
    watch::Watcher w(o, d);
    w.Run(ctx);
  });
  // Polls up to 200 × 10 ms = 2 s for the count to reach n, and returns early as soon as it does.
  auto waitCycles = [&](int n) {
    for (int i = 0; i < 200 && cycles.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  waitCycles(1);
  EXPECT_EQ(cycles.load(), 1);
  for (int i = 0; i < 10; ++i) {
    (*requests)->Request();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  waitCycles(2);
  // Past the settle time and the gap between early cycles: all have run.
  std::this_thread::sleep_for(watch::kRequestSettle + watch::kRequestGap + std::chrono::milliseconds(500));
  // All ten requests over about 200 ms must merge into one or two early cycles, not ten.
  const int early = cycles.load() - 1;
  EXPECT_GE(early, 1);
  EXPECT_LE(early, 2);
  cancel();
  t.join();
}

TEST(Watcher, TaskStopsPromptlyAndDoesNothingWhenOff) {
  testtools::TempDir dir;
  watch::Options o;
  o.cfg = samples::Branch(false);
  o.cfg.IfName = "va_nonexist0";
  o.watchSec = 0;
  o.healthFile = dir.File("h.json");
  // watchSec 0 turns the task off, so Start returns no task at all.
  EXPECT_EQ(watch::WatchTask::Start(base::Context::Background(), o), nullptr);
  o.watchSec = 3600;
  o.log = [](const std::string&) {};
  auto start = std::chrono::steady_clock::now();
  auto t = watch::WatchTask::Start(base::Context::Background(), o);
  ASSERT_NE(t, nullptr);
  // Waits up to 5 s for the first cycle's health file, which shows the loop is running before Stop
  // is tried.
  for (int i = 0; i < 200 && !std::filesystem::exists(o.healthFile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  t->Stop();
  EXPECT_TRUE(std::filesystem::exists(o.healthFile));
  // Well below the hour of its interval: the loop waits on its context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// setns on a network namespace changes only the calling thread, so the probe runs in a throwaway
// thread and the test thread keeps its own namespace.
TEST(WatchProbe, SeesTablesAndDevicesInANamespace) {
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  testtools::Netns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.Sh("nft add table ip qv_sdwan").status, 0);
  struct Seen {
    // relayTable and gone start at the opposite of their expected values, so an early return from
    // the thread also fails the checks.
    bool table = false, relayTable = true, device = false, gone = true;
    std::string err;
  };
  Seen seen;
  std::thread([&] {
    int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      seen.err = "setns";
      return;
    }
    close(fd);
    watch::SystemProbe p;
    auto t = p.NftTable("qv_sdwan");
    auto r = p.NftTable("qv_sdwan_relay");
    if (!t || !r) {
      seen.err = !t ? t.error().Text() : r.error().Text();
      return;
    }
    seen.table = *t;
    seen.relayTable = *r;
    // lo exists in every new namespace; va_wd1 was never created, so its index must be 0.
    seen.device = p.DeviceIndex("lo") != 0;
    seen.gone = p.DeviceIndex("va_wd1") != 0;
  }).join();
  EXPECT_EQ(seen.err, "");
  EXPECT_TRUE(seen.table);
  EXPECT_FALSE(seen.relayTable);
  EXPECT_TRUE(seen.device);
  EXPECT_FALSE(seen.gone);
}

// A real userspace WireGuard device in a namespace: the dump is read through
// wg, a peer never reached is "never", one the device does not know is
// "absent", and a silent peer whose name now resolves elsewhere gets the new
// endpoint set in place.
TEST(WatchProbe, RealDeviceDumpAndReresolution) {
  // Uses wireguard-go and wg against a real userspace device. The wall clock is real and the
  // monotonic clock is faked, so the grace and the 30 s spacing can be crossed without waiting.
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  if (testtools::Run("command -v wireguard-go && command -v wg && test -c /dev/net/tun").status != 0)
    GTEST_SKIP() << "needs wireguard-go, wg and /dev/net/tun";
  testtools::Netns ns;
  ASSERT_TRUE(ns.ok());
  testtools::TempDir dir;
  // The UAPI socket lives in the file system, shared by every namespace: a name of its own.
  const std::string dev = "vawd" + std::to_string(getpid() % 100000);
  // The command runs inside the namespace, in the background, and echoes its pid so the device can
  // be stopped.
  auto started = ns.Sh("wireguard-go -f " + dev + " >/dev/null 2>&1 & echo $!");
  const std::string pid(base::TrimSpace(started.out));
  ASSERT_FALSE(pid.empty());
  // The destructor kills wireguard-go when the test leaves this scope, whether it passes or fails
  // an ASSERT.
  struct Cleanup {
    std::string pid;
    ~Cleanup() { testtools::Run("kill " + pid); }
  } cleanup{pid};
  bool up = false;
  // Waits up to 100 × 50 ms = 5 s until the device answers wg show.
  for (int i = 0; i < 100 && !up; ++i) {
    up = testtools::Run("wg show " + dev + " dump").status == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up);
  // The device gets a peer with an address endpoint that differs from the configured name
  // localhost:51999, and with no handshake ever.
  ASSERT_EQ(testtools::Run("wg set " + dev + " peer " + kKeyB + " endpoint 127.0.0.2:51999 allowed-ips 10.66.9.0/24")
                .status,
            0);

  site::Config cfg = samples::Branch(false);
  cfg.IfName = dev;
  cfg.Peers[0].PublicKey = kKeyB;
  cfg.Peers[0].Endpoint = "localhost:51999";
  watch::Options o;
  o.cfg = cfg;
  o.staleSec = 5;
  o.healthFile = dir.File("health.json");
  o.runRepair = [](std::string_view) { return base::Status{}; };
  std::vector<std::string> logs;
  o.log = [&](const std::string& m) { logs.push_back(m); };
  // System deps read the real dump, probe and resolver; only monoNow is replaced.
  watch::Deps d = watch::Deps::System();
  int64_t now = 1000;
  d.monoNow = [&] { return now; };
  std::vector<watch::Health> seen;
  std::thread([&] {
    int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
    close(fd);
    watch::Watcher w(o, d);
    auto ctx = base::Context::Background();
    seen.push_back(w.Cycle(ctx));
    now += 6;  // past the grace: localhost does not hold 127.0.0.2
    seen.push_back(w.Cycle(ctx));
    now += 10;  // back within 30 s: no second attempt
    seen.push_back(w.Cycle(ctx));
  }).join();
  // The first cycle shows the known peer as never, with age -1 and its dumped endpoint and IPs,
  // and the configured peer the device lacks as absent.
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(seen[0].peers.size(), 2u);
  EXPECT_EQ(watch::StateName(seen[0].peers[0].state), "never");
  EXPECT_EQ(seen[0].peers[0].endpoint, "127.0.0.2:51999");
  EXPECT_EQ(seen[0].peers[0].allowedIPs, "10.66.9.0/24");
  EXPECT_EQ(seen[0].peers[0].handshakeAgeS, -1);
  EXPECT_EQ(watch::StateName(seen[0].peers[1].state), "absent");
  // One re-resolution by the second cycle, and still one after the third, because it came within
  // 30 s of the attempt.
  EXPECT_EQ(seen[1].reresolves, 1u);
  EXPECT_EQ(seen[2].reresolves, 1u);
  const std::string endpoint = seen[2].peers[0].endpoint;
  // localhost may resolve to IPv4 or IPv6 first, so either joined form is accepted.
  EXPECT_TRUE(endpoint == "127.0.0.1:51999" || endpoint == "[::1]:51999") << endpoint;
  EXPECT_NE(testtools::ReadFile(o.healthFile).find("\"reresolves\":1,"), std::string::npos);
  ASSERT_FALSE(logs.empty());
  // The last log line names the old endpoint and whichever new one was set.
  EXPECT_EQ(logs.back(), "对端 hub 的地址已重新解析：127.0.0.2:51999 → " + endpoint);
}

}  // namespace
