#include "broadcast/peer_forwarder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "relay_lab.h"

namespace {

using namespace std::chrono_literals;
using relaylab::Bind;
using relaylab::Counts;
using relaylab::CountersAre;
using relaylab::Datagram;
using relaylab::Lab;
using relaylab::WaitUntil;

addr::Addr A(const char* s) { return *addr::ParseAddr(s); }

std::vector<std::string> Payloads(const std::vector<Datagram>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.payload);
  return out;
}

#define REQUIRE_LAB(lab)                                                        \
  if (!relaylab::IsRoot()) GTEST_SKIP() << "needs root for network namespaces"; \
  Lab lab;                                                                      \
  ASSERT_TRUE(lab.ok()) << "could not set up the namespaces"

struct FakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
  broadcast::PeerForwarder::Clock Func() {
    return [this] { return t; };
  }
};

TEST(PeerForwarderTest, DupWindow) {
  struct Step {
    int ms;  // clock, from the start
    const char* src;
    std::string_view payload;
    bool dup;
  };
  const Step steps[] = {
      {0, "10.66.2.1", "a", false},
      {500, "10.66.2.1", "a", true},     // same source, same payload
      {500, "10.66.3.1", "a", false},    // another source
      {600, "10.66.2.1", "b", false},    // another payload
      {1999, "10.66.2.1", "a", true},    // just inside the window
      {2000, "10.66.2.1", "a", false},   // 2 s after it was taken as new
      {3000, "10.66.2.1", "a", true},    // the duplicate at 1999 did not refresh it
      {4000, "10.66.2.1", "a", false},
      {3500, "10.66.2.1", "a", true},    // the clock went back: a negative age is young
      {9000, "10.66.2.1", std::string_view("a\0|x", 4), false},  // bytes kept as they are
  };
  broadcast::PeerForwarder f;
  FakeClock clock;
  auto start = clock.t;
  f.Now = clock.Func();
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.ms) + " " + s.src + " " + std::string(s.payload));
    clock.t = start + std::chrono::milliseconds(s.ms);
    EXPECT_EQ(f.dup(A(s.src), s.payload), s.dup);
  }
  // The key is the source text, "|", then the raw payload.
  std::lock_guard<std::mutex> lock(f.mu);
  EXPECT_TRUE(f.seen.contains(std::string("10.66.2.1|a\0|x", 14)));
  EXPECT_EQ(f.seen.size(), 1u);
}

TEST(PeerForwarderTest, SeenTableRecordsReplacesAndExpires) {
  using TimePoint = broadcast::SeenTable::TimePoint;
  auto t = [](int s) { return TimePoint(std::chrono::seconds(s)); };
  auto h = [](std::string_view k) { return std::hash<std::string_view>{}(k); };
  broadcast::SeenTable st;
  // Enough keys to grow the index several times, all colliding on purpose
  // in one half so that deletion has to shift probe runs.
  for (int i = 0; i < 5000; i++) {
    std::string k = "k" + std::to_string(i);
    st.Record(k, i % 2 ? h(k) : 7, t(i < 2500 ? 1 : 3));
  }
  ASSERT_EQ(st.size(), 5000u);
  st.Record("k10", 7, t(3));  // replaces the record made at 1 s
  EXPECT_EQ(st.size(), 5000u);
  ASSERT_NE(st.Find("k10", 7), nullptr);
  EXPECT_EQ(*st.Find("k10", 7), t(3));
  st.ExpireThrough(t(2));
  EXPECT_EQ(st.size(), 2501u);
  EXPECT_NE(st.Find("k10", 7), nullptr);
  EXPECT_EQ(st.Find("k12", 7), nullptr);
  EXPECT_NE(st.Find("k2500", 7), nullptr);
  EXPECT_NE(st.Find("k4999", h("k4999")), nullptr);
  st.ExpireThrough(t(3));
  EXPECT_EQ(st.size(), 0u);
  EXPECT_FALSE(st.contains("k10"));
  st.Record("again", h("again"), t(4));
  EXPECT_TRUE(st.contains("again"));
}

// The table against a plain model, through growth, reuse of its chunks,
// replaced records, clocks that step back, and keys of every length from
// empty to longer than a chunk.
TEST(PeerForwarderTest, SeenTableMatchesAPlainModel) {
  using TimePoint = broadcast::SeenTable::TimePoint;
  struct ModelRecord {
    std::string key;
    TimePoint at;
    bool live;
  };
  std::deque<ModelRecord> order;
  std::map<std::string, TimePoint> model;
  broadcast::SeenTable st;

  std::mt19937 rng(20261215);
  std::vector<std::string> keys;
  // A few 70,000-byte keys are enough to fill byte chunks until a key needs a new one;
  // each use copies and hashes the whole key, so more would only slow the test.
  for (size_t len : {0, 1, 2, 7, 15, 200, 201, 1000, 4097, 5000, 70'000}) {
    for (int v = 0; v < (len > 10'000 ? 3 : 30); v++) {
      std::string k(len, char('a' + v % 26));
      if (len > 0) k[len - 1] = char(v);
      keys.push_back(k);
    }
  }
  // Only a few distinct hashes, so that probe runs are long and deletions shift.
  auto hashOf = [](const std::string& k) { return std::hash<std::string>{}(k) % 5; };
  TimePoint now(std::chrono::seconds(100));
  for (int step = 0; step < 30'000; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    int op = int(rng() % 100);
    if (op < 70) {
      const std::string& k = keys[rng() % keys.size()];
      now += std::chrono::milliseconds(rng() % 3);
      if (rng() % 50 == 0) now -= std::chrono::milliseconds(5);
      for (auto& r : order) {
        if (r.live && r.key == k) r.live = false;
      }
      order.push_back({k, now, true});
      model[k] = now;
      st.Record(k, hashOf(k), now);
    } else if (op < 80) {
      TimePoint cutoff = now - std::chrono::milliseconds(rng() % 400);
      while (!order.empty() && order.front().at <= cutoff) {
        if (order.front().live) model.erase(order.front().key);
        order.pop_front();
      }
      st.ExpireThrough(cutoff);
    } else {
      const std::string& k = keys[rng() % keys.size()];
      const TimePoint* got = st.Find(k, hashOf(k));
      auto want = model.find(k);
      ASSERT_EQ(got != nullptr, want != model.end()) << "key of " << k.size() << " bytes";
      if (got) {
        ASSERT_EQ(*got, want->second);
      }
    }
    ASSERT_EQ(st.size(), model.size());
  }
}

// A storm grows the table; once its records expire the memory goes back.
TEST(PeerForwarderTest, SeenTableGivesMemoryBackAfterAStorm) {
  using TimePoint = broadcast::SeenTable::TimePoint;
  broadcast::SeenTable st;
  st.Reserve(64);
  std::string key(200, 'p');
  for (uint32_t i = 0; i < 50'000; i++) {
    std::memcpy(key.data(), &i, sizeof i);
    st.Record(key, std::hash<std::string>{}(key), TimePoint(std::chrono::microseconds(i)));
  }
  size_t storm = st.Footprint();
  EXPECT_GE(storm, 50'000u * 200);
  st.ExpireThrough(TimePoint(std::chrono::seconds(1)));
  EXPECT_EQ(st.size(), 0u);
  // What is left: the index at its least, the newest chunks and a spare of each.
  EXPECT_LE(st.Footprint(), 1024u * 1024);
}

TEST(PeerForwarderTest, DupMemoryStaysBoundedUnderUniqueStorm) {
  broadcast::PeerForwarder f;
  FakeClock clock;
  f.Now = clock.Func();
  // 10k unique datagrams a second for 10 simulated seconds: the memory holds
  // the newest 4096, fewer than the last 2 seconds bring.
  const auto src = A("10.66.2.1");
  size_t most = 0;
  for (int i = 0; i < 100'000; i++) {
    clock.t += std::chrono::microseconds(100);
    ASSERT_FALSE(f.dup(src, "payload-" + std::to_string(i)));
    if (i % 1000 == 0) most = std::max(most, f.seenSize());
  }
  EXPECT_LE(most, 4096u);
  EXPECT_EQ(f.seenSize(), 4096u);
}

// Within one window, a flood of unique datagrams is held to 4096 entries and
// 4 MiB of keys; the newest are kept, so a real duplicate is still caught.
TEST(PeerForwarderTest, DupMemoryCapsEntriesAndBytesWithinTheWindow) {
  struct Case {
    const char* name;
    size_t payload;
    int count;
    size_t entries;  // held after the flood
  };
  const Case cases[] = {
      {"small datagrams: the entry cap", 10, 10'000, 4096},
      // Keys of 4,000 payload bytes and "10.66.2.1|" (10 bytes): 1,045 fit in 4 MiB.
      {"large datagrams: the byte cap", 4000, 5'000, (4u << 20) / 4010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broadcast::PeerForwarder f;
    FakeClock clock;
    f.Now = clock.Func();
    const auto src = A("10.66.2.1");
    std::string payload(c.payload, 'x');
    for (int i = 0; i < c.count; i++) {
      std::memcpy(payload.data(), &i, sizeof i);
      ASSERT_FALSE(f.dup(src, payload));
      ASSERT_LE(f.seenSize(), 4096u);
      ASSERT_LE(f.seenBytes(), size_t(4) << 20);
    }
    EXPECT_EQ(f.seenSize(), c.entries);
    EXPECT_TRUE(f.dup(src, payload)) << "the newest datagram is still remembered";
    ASSERT_FALSE(f.dup(src, "real"));
    clock.t += std::chrono::milliseconds(500);
    EXPECT_TRUE(f.dup(src, "real"));
  }
}

TEST(PeerForwarderTest, EmptyPortListFails) {
  broadcast::PeerForwarder f;
  auto st = f.Run(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "没有要转发的端口");
}

TEST(PeerForwarderTest, GroupsFirstGroupDuplicatesAndNonPeers) {
  REQUIRE_LAB(lab);
  broadcast::PeerForwarder f;
  f.PeerIPs = {A("10.66.2.1"), A("10.66.3.1"), A("10.66.4.1"), A("10.66.5.1")};
  f.Groups = {{A("10.66.2.1"), A("10.66.3.1")}, {A("10.66.3.1"), A("10.66.4.1")}};
  f.Ports = {37020, 3702};
  f.TunIf = Lab::kTunIf;
  relaylab::LogSink logs;
  f.Logf = logs.Func();

  auto p2 = Bind(lab.peers, "10.66.2.1", 37020);
  auto p3 = Bind(lab.peers, "10.66.3.1", 37020);
  auto p4 = Bind(lab.peers, "10.66.4.1", 37020);
  auto p5 = Bind(lab.peers, "10.66.5.1", 37020);
  auto p2b = Bind(lab.peers, "10.66.2.1", 3702);
  auto p3b = Bind(lab.peers, "10.66.3.1", 3702);
  auto stranger = Bind(lab.peers, "10.66.9.1", 37020);
  auto spoof = Bind(lab.lan, "10.66.2.1", 37020, true, "eth0");
  for (auto* s : {&p2, &p3, &p4, &p5, &p2b, &p3b, &stranger, &spoof}) ASSERT_TRUE(s->ok());

  relaylab::Runner<broadcast::PeerForwarder> run;
  int fdsBefore = relaylab::OpenFds();
  run.Start(lab.relay, f);
  for (int port : f.Ports)
    ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, port); }));

  // Only the other members of the first group that holds the source.
  ASSERT_TRUE(p2.SendTo("from2", "10.66.1.1", 37020));
  ASSERT_TRUE(CountersAre(f, 1, 1, 0)) << Counts(f);
  ASSERT_TRUE(p3.SendTo("from3", "10.66.1.1", 37020));
  ASSERT_TRUE(CountersAre(f, 2, 2, 0)) << Counts(f);
  ASSERT_TRUE(p4.SendTo("from4", "10.66.1.1", 37020));
  ASSERT_TRUE(CountersAre(f, 3, 3, 0)) << Counts(f);
  // A peer in no group: received, sent nowhere.
  ASSERT_TRUE(p5.SendTo("from5", "10.66.1.1", 37020));
  ASSERT_TRUE(CountersAre(f, 4, 3, 0)) << Counts(f);
  // Not a peer: dropped, not received.
  ASSERT_TRUE(stranger.SendTo("stranger", "10.66.1.1", 37020));
  ASSERT_TRUE(CountersAre(f, 4, 3, 1)) << Counts(f);
  // The same payload from the same peer on another port within 2 s.
  ASSERT_TRUE(p2b.SendTo("from2", "10.66.1.1", 3702));
  ASSERT_TRUE(CountersAre(f, 5, 3, 2)) << Counts(f);
  // A peer's address from outside the tunnel device.
  ASSERT_TRUE(spoof.SendTo("spoofed", "192.168.50.1", 37020));
  ASSERT_TRUE(CountersAre(f, 5, 3, 3)) << Counts(f);

  auto at2 = p2.Drain(300ms);
  auto at3 = p3.Drain(100ms);
  EXPECT_EQ(Payloads(at2), std::vector<std::string>{"from3"});
  EXPECT_EQ(Payloads(at3), (std::vector<std::string>{"from2", "from4"}));
  for (const auto& d : at3) EXPECT_EQ(d.from, "10.66.1.1:37020");
  EXPECT_TRUE(p4.Drain(100ms).empty());
  EXPECT_TRUE(p5.Drain(100ms).empty());
  EXPECT_TRUE(p2b.Drain(100ms).empty());
  EXPECT_TRUE(p3b.Drain(100ms).empty());
  EXPECT_EQ(Counts(f), "5/3/3");
  EXPECT_TRUE(logs.Lines().empty());

  run.Stop();
  EXPECT_TRUE(run.Result().error().SameAs(base::ErrCanceled()));
  EXPECT_EQ(relaylab::OpenFds(), fdsBefore);
}

TEST(PeerForwarderTest, WithoutGroupsEveryOtherPeerButNeverTheSource) {
  REQUIRE_LAB(lab);
  broadcast::PeerForwarder f;
  // fd00::1 cannot be reached from the IPv4 socket: its send counts as dropped.
  f.PeerIPs = {A("10.66.2.1"), A("10.66.3.1"), A("fd00::1"), A("10.66.4.1")};
  f.Ports = {5353};
  f.TunIf = Lab::kTunIf;
  auto p2 = Bind(lab.peers, "10.66.2.1", 5353);
  auto p3 = Bind(lab.peers, "10.66.3.1", 5353);
  auto p4 = Bind(lab.peers, "10.66.4.1", 5353);
  relaylab::Runner<broadcast::PeerForwarder> run;
  run.Start(lab.relay, f);
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, 5353); }));
  ASSERT_TRUE(p2.SendTo("x", "10.66.1.1", 5353));
  ASSERT_TRUE(CountersAre(f, 1, 2, 1)) << Counts(f);
  // The same payload from another peer is not a duplicate.
  ASSERT_TRUE(p3.SendTo("x", "10.66.1.1", 5353));
  ASSERT_TRUE(CountersAre(f, 2, 4, 2)) << Counts(f);
  EXPECT_EQ(Payloads(p2.Drain(300ms)), std::vector<std::string>{"x"});
  EXPECT_EQ(Payloads(p3.Drain(100ms)), std::vector<std::string>{"x"});
  EXPECT_EQ(Payloads(p4.Drain(100ms)), (std::vector<std::string>{"x", "x"}));
}

// A burst is read and sent on in batches: every copy still arrives in order,
// and each send that fails counts once, between sends that succeed.
TEST(PeerForwarderTest, BurstArrivesInOrderAndEachFailedSendCounts) {
  REQUIRE_LAB(lab);
  broadcast::PeerForwarder f;
  // The relay namespace has no route to 172.31.0.1: that send fails at once.
  f.PeerIPs = {A("10.66.2.1"), A("10.66.3.1"), A("172.31.0.1"), A("10.66.4.1")};
  f.Ports = {37030};
  f.TunIf = Lab::kTunIf;
  auto p2 = Bind(lab.peers, "10.66.2.1", 37030);
  auto p3 = Bind(lab.peers, "10.66.3.1", 37030);
  auto p4 = Bind(lab.peers, "10.66.4.1", 37030);
  relaylab::Runner<broadcast::PeerForwarder> run;
  run.Start(lab.relay, f);
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, 37030); }));
  constexpr int kBurst = 40;
  std::vector<std::string> want;
  for (int i = 0; i < kBurst; i++) {
    want.push_back("burst-" + std::to_string(i));
    ASSERT_TRUE(p2.SendTo(want.back(), "10.66.1.1", 37030));
  }
  ASSERT_TRUE(CountersAre(f, kBurst, 2 * kBurst, kBurst)) << Counts(f);
  EXPECT_EQ(Payloads(p3.Drain(300ms)), want);
  EXPECT_EQ(Payloads(p4.Drain(100ms)), want);
  EXPECT_TRUE(p2.Drain(100ms).empty());
}

TEST(PeerForwarderTest, PortInUseIsLoggedAndOthersServe) {
  REQUIRE_LAB(lab);
  auto blocker = Bind(lab.relay, "0.0.0.0", 8000);
  ASSERT_TRUE(blocker.ok());
  broadcast::PeerForwarder f;
  f.PeerIPs = {A("10.66.2.1"), A("10.66.3.1")};
  f.Ports = {8000, 37810};
  f.TunIf = Lab::kTunIf;
  relaylab::LogSink logs;
  f.Logf = logs.Func();
  auto p2 = Bind(lab.peers, "10.66.2.1", 37810);
  auto p3 = Bind(lab.peers, "10.66.3.1", 37810);
  relaylab::Runner<broadcast::PeerForwarder> run;
  int fdsBefore = relaylab::OpenFds();
  run.Start(lab.relay, f);
  ASSERT_TRUE(WaitUntil([&] { return logs.Lines().size() == 1; }));
  EXPECT_EQ(logs.Lines()[0],
            "广播转发：端口 8000 打不开（可能被占用）：listen udp4 0.0.0.0:8000: bind: address "
            "already in use");
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, 37810); }));
  ASSERT_TRUE(p2.SendTo("hi", "10.66.1.1", 37810));
  Datagram d;
  ASSERT_TRUE(p3.Recv(&d, 3s));
  EXPECT_EQ(d.payload, "hi");
  run.Stop();
  EXPECT_TRUE(run.Result().error().SameAs(base::ErrCanceled()));
  EXPECT_EQ(relaylab::OpenFds(), fdsBefore);
}

}  // namespace
