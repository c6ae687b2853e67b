#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "failover/hub_choice.h"
#include "failover/icmp_probe.h"
#include "failover/monitor.h"
#include "failover/uplink.h"
#include "json/json.h"
#include "openwrt/openwrt.h"
#include "openwrt_samples.h"
#include "script_tools.h"
#include "site/config_json.h"
#include "test_support.h"
#include "watch/health_file.h"
#include "watch/wg_tool.h"

namespace {

using failover::HubChoice;
using failover::MoveReason;

// Each step: at time t, the probe to hub went out ('s') or was answered ('a');
// then what Decide says.
struct Step {
  int64_t t;
  char what;  // 's' sent, 'a' answered, '-' nothing: only decide
  size_t hub;
  int move;   // -1 none, else the hub moved to (and taken)
};

void play(HubChoice& c, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.t));
    if (s.what == 's') c.Sent(s.hub, s.t);
    if (s.what == 'a') c.Answered(s.hub, s.t);
    auto m = c.Decide(s.t);
    ASSERT_EQ(m ? static_cast<int>(m->to) : -1, s.move);
    if (m) c.Moved(m->to);
  }
}

TEST(HubChoice, MovesAfterTheMissesToALiveStandbyOnly) {
  HubChoice c(3, {.misses = 3, .holddownMs = 5000});
  play(c, {
              {0, 's', 0, -1}, {0, 's', 1, -1}, {0, 's', 2, -1},  // first round
              {5, 'a', 0, -1}, {6, 'a', 2, -1},                   // hub 1 never answers
              {200, 's', 0, -1},                                  // unanswered, not yet a miss
              {400, 's', 0, -1}, {600, 's', 0, -1},               // two misses
              {800, 's', 0, -1},                                  // three: down, but hub 2's answer is older
              {800, 's', 2, -1}, {801, 's', 1, -1},               // the others probed at once
              {810, 'a', 2, 2},                                   // hub 2 answers: to hub 2
          });
  EXPECT_EQ(c.active(), 2U);
  EXPECT_TRUE(c.down(0));
}

TEST(HubChoice, AnswersSlowerThanTheIntervalAreNoMisses) {
  HubChoice c(2, {.misses = 3, .holddownMs = 0});
  // Probes every 200 ms, each answered 300 ms later: after the next one went.
  for (int64_t t = 0; t < 3000; t += 100) {
    if (t % 200 == 0) c.Sent(0, t);
    if (t >= 300 && (t - 300) % 200 == 0) c.Answered(0, t);
    ASSERT_FALSE(c.down(0)) << t;
  }
}

TEST(HubChoice, NoLiveStandbyMeansStayingPut) {
  // Hub 1 answered once, at 1; hub 0 is down from 2300 on, when that answer is
  // too old to count.
  HubChoice c(2, {.misses = 2, .holddownMs = 0});
  play(c, {{0, 's', 0, -1}, {0, 's', 1, -1}, {1, 'a', 1, -1}, {2100, 's', 0, -1}, {2200, 's', 0, -1},
           {2300, 's', 0, -1}});
  EXPECT_EQ(c.active(), 0U);
  EXPECT_TRUE(c.down(0));
  EXPECT_FALSE(c.allDown());
}

TEST(HubChoice, FailsBackOnlyAfterASteadyHolddown) {
  HubChoice c(2, {.misses = 3, .holddownMs = 3000});
  std::vector<Step> steps{{0, 's', 1, -1}, {1, 'a', 1, -1}};
  // Hub 0 dies at once: three misses, then hub 1 answers a probe sent at once.
  for (int64_t t = 0; t <= 600; t += 200) steps.push_back({t, 's', 0, -1});
  steps.push_back({600, 's', 1, -1});
  steps.push_back({602, 'a', 1, 1});
  // Hub 0 flaps: answered, missed, answered... the hold-down starts over each time.
  int64_t t = 1000;
  for (int i = 0; i < 6; ++i, t += 1000) {
    steps.push_back({t, 's', 1, -1});
    steps.push_back({t + 1, 'a', 1, -1});
    steps.push_back({t, 's', 0, -1});
    if (i % 2 == 0) steps.push_back({t + 2, 'a', 0, -1});
  }
  // Then steady: back after 3 s of answers, not before.
  const int64_t steadyFrom = t;
  for (; t <= steadyFrom + 4000; t += 1000) {
    steps.push_back({t, 's', 1, -1});
    steps.push_back({t + 1, 'a', 1, -1});
    steps.push_back({t, 's', 0, -1});
    steps.push_back({t + 2, 'a', 0, t == steadyFrom + 3000 ? 0 : -1});
  }
  play(c, steps);
  EXPECT_EQ(c.active(), 0U);
}

// The branch's own uplink dies: every hub goes silent at once. A standby that
// answered just before is no target, and once the uplink is back (Forgive)
// the active hub keeps the overlay.
TEST(HubChoice, OwnUplinkLossMovesNothing) {
  HubChoice c(2, {.misses = 3, .holddownMs = 0});
  play(c, {{0, 's', 0, -1}, {0, 's', 1, -1}, {5, 'a', 0, -1}, {350, 'a', 1, -1},  // hub 1 last heard at 350
           {200, 's', 0, -1}, {400, 's', 0, -1}, {600, 's', 0, -1}, {800, 's', 0, -1},  // down at 800
           {800, 's', 1, -1}, {1000, 's', 0, -1}, {1800, 's', 1, -1}});
  EXPECT_TRUE(c.TakeProbeOthers());
  EXPECT_FALSE(c.TakeProbeOthers());
  EXPECT_TRUE(c.down(0));
  EXPECT_EQ(c.active(), 0U);
  c.Forgive();
  EXPECT_FALSE(c.down(0));
  play(c, {{2000, 's', 0, -1}, {2010, 'a', 0, -1}, {2010, 'a', 1, -1}});
  EXPECT_EQ(c.active(), 0U);
}

TEST(HubChoice, ResetPutsThePreferredHubBack) {
  HubChoice c(2, {.misses = 1, .holddownMs = 0});
  play(c, {{0, 's', 1, -1}, {1, 'a', 1, -1}, {0, 's', 0, -1}, {200, 's', 0, -1}, {201, 'a', 1, 1}});
  c.Reset();
  EXPECT_EQ(c.active(), 0U);
  // Still down: the next decision moves again.
  EXPECT_EQ(c.Decide(300)->to, 1U);
  EXPECT_EQ(c.Decide(300)->reason, MoveReason::ActiveDown);
}

TEST(IcmpEcho, RequestAndReplyParse) {
  auto req = failover::EchoRequest(0x1234, 0xbeef);
  // A reply is the request with type 0 behind an IPv4 header, checksum fixed.
  std::vector<uint8_t> pkt(20, 0);
  pkt[0] = 0x45;
  pkt[9] = 1;
  pkt[12] = 10, pkt[13] = 66, pkt[14] = 0, pkt[15] = 1;
  pkt.insert(pkt.end(), req.begin(), req.end());
  pkt[20] = 0;
  // Type 8 -> 0 raises the one's complement sum by 0x0800.
  uint32_t sum = static_cast<uint32_t>(pkt[22] << 8 | pkt[23]) + 0x0800;
  sum = (sum & 0xffff) + (sum >> 16);
  pkt[22] = static_cast<uint8_t>(sum >> 8), pkt[23] = static_cast<uint8_t>(sum);
  auto a = failover::ParseEchoReply(pkt.data(), pkt.size(), 0x1234);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->seq, 0xbeef);
  EXPECT_EQ(a->from, (std::array<uint8_t, 4>{10, 66, 0, 1}));

  struct Bad {
    const char* name;
    size_t at;
    uint8_t value;
  };
  for (const Bad& b : {Bad{"other identifier", 25, 0x35}, Bad{"not a reply", 20, 8}, Bad{"not ICMP", 9, 17},
                       Bad{"checksum broken", 30, 0xff}, Bad{"IPv6", 0, 0x65}, Bad{"header too long", 0, 0x4f}}) {
    SCOPED_TRACE(b.name);
    auto bad = pkt;
    bad[b.at] = b.value;
    EXPECT_FALSE(failover::ParseEchoReply(bad.data(), bad.size(), 0x1234));
  }
  for (size_t len : {0UL, 19UL, 27UL}) EXPECT_FALSE(failover::ParseEchoReply(pkt.data(), len, 0x1234)) << len;
}

// Runs fn on a thread inside ns, where the monitor's and the probe's own
// threads are born too.
template <class F>
void inNamespace(const testtools::Netns& ns, F fn) {
  std::thread([&] {
    int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns";
      return;
    }
    close(fd);
    fn();
  }).join();
}

TEST(IcmpProbe, RealEchoOnTheBoundDevice) {
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  testtools::Netns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.Sh("ip link set lo up && ip link add va_d0 type veth peer name va_d1 && "
                  "ip addr add 10.66.7.1/24 dev va_d0 && ip link set va_d0 up && ip link set va_d1 up").status,
            0);
  inNamespace(ns, [] {
    auto p = failover::IcmpProbe::Open("lo");
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_TRUE(p->Send({127, 0, 0, 1}, 7));
    std::optional<failover::EchoAnswer> got;
    for (int i = 0; i < 50 && !got; ++i) {
      pollfd pfd{p->fd(), POLLIN, 0};
      if (poll(&pfd, 1, 100) > 0) got = p->Receive();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->seq, 7);
    EXPECT_EQ(got->from, (std::array<uint8_t, 4>{127, 0, 0, 1}));
    // Bound to va_d0, the socket never sees loopback's answers.
    auto other = failover::IcmpProbe::Open("va_d0");
    ASSERT_TRUE(other);
    ASSERT_TRUE(p->Send({127, 0, 0, 1}, 8));
    pollfd pfd{other->fd(), POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 300), 0);
  });
}

TEST(Uplink, DefaultRouteOfLowestMetric) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string table;
    std::string device, gateway;
  };
  for (const Case& c : std::vector<Case>{
           {"one", head + "wan\t00000000\t0164A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "wan", "0164A8C0"},
           {"lowest metric wins",
            head + "wwan\t00000000\t01007BC0\t0003\t0\t0\t20\t00000000\t0\t0\t0\n" +
                "wan\t00000000\t0164A8C0\t0003\t0\t0\t10\t00000000\t0\t0\t0\n",
            "wan", "0164A8C0"},
           {"not default", head + "lan\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "", ""},
           {"down", head + "wan\t00000000\t0164A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "", ""},
           {"short and hostile lines", head + "wan 00000000\n\n\t\t\n", "", ""},
           {"empty", "", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto u = failover::DefaultRouteOf(c.table);
    EXPECT_EQ(u.device, c.device);
    EXPECT_EQ(u.gateway, c.gateway);
  }
  EXPECT_EQ(failover::Uplink{}.Text(), "无默认路由");
  EXPECT_EQ((failover::Uplink{"wan", "x", {"198.51.100.11", "198.51.100.12"}}.Text()),
            "wan 198.51.100.11 198.51.100.12");
}

TEST(WgSet, SwitchArgsAndUnsafeArgumentsRefused) {
  const site::Config c = samples::Branch(true);
  auto args = failover::SwitchArgs(c.Peers[1], c.Peers[0]);
  EXPECT_EQ(args, (std::vector<std::string>{"peer", c.Peers[1].PublicKey, "allowed-ips", "10.66.0.0/16,10.66.4.0/24",
                                            "peer", c.Peers[0].PublicKey, "allowed-ips", "10.66.0.0/24"}));
  // Checked by position: a key after "peer", an address after "endpoint",
  // prefixes after "allowed-ips", and nothing else at all.
  const std::string key = c.Peers[1].PublicKey;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"peer", "-x"}, "公钥 \"-x\" 不合法"},
      {{"peer", "$(id)"}, "公钥 \"$(id)\" 不合法"},
      {{"peer", key, "endpoint", "1.2.3.4:5;id"}, "地址 \"1.2.3.4:5;id\" 不合法"},
      {{"peer", key, "endpoint", ""}, "地址 \"\" 不合法"},
      {{"peer", key, "allowed-ips", "10.66.0.0/16 10.0.0.0/8"}, "地址 \"10.66.0.0/16 10.0.0.0/8\" 不合法"},
      {{"peer", key, "remove"}, "wg set 的参数 \"remove\" 不合法"},
      {{"endpoint", "1.2.3.4:5"}, "wg set 的参数 \"endpoint\" 不合法"},
      {{"peer", key, "endpoint"}, "wg set 的参数 \"endpoint\" 不合法"},
      {{"private-key", "/etc/shadow"}, "wg set 的参数 \"private-key\" 不合法"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.err);
    auto st = watch::WgSet("wg0", k.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), k.err);
  }
}

// The uplink moves to another device in a namespace: the monitor resets every
// endpoint the tunnel has, once, and says why.
TEST(Monitor, UplinkChangeResetsEndpoints) {
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  testtools::Netns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.Sh("ip link add va_u0 type veth peer name va_v0 && ip link add va_u1 type veth peer name va_v1 && "
                  "ip link set va_v0 up && ip link set va_v1 up && "
                  "ip addr add 10.9.0.2/24 dev va_u0 && ip addr add 10.9.1.2/24 dev va_u1 && "
                  "ip link set va_u0 up && ip link set va_u1 up && ip route add default via 10.9.0.1")
                .status,
            0);
  std::mutex mu;
  std::vector<std::vector<std::string>> sets;
  std::vector<std::string> logs;
  const std::string key = samples::Branch(false).Peers[0].PublicKey;
  inNamespace(ns, [&] {
    failover::MonitorOptions o;
    o.ifName = "wg0";
    o.wgSet = [&](const std::vector<std::string>& args) {
      std::lock_guard lock(mu);
      sets.push_back(args);
      return base::Status{};
    };
    o.dump = [&]() -> base::Result<std::string> {
      return "priv\tpub\t51820\toff\n" + key + "\t(none)\t198.51.100.7:51820\t10.66.0.0/16\t0\t0\t0\t25\n" +
             "bm90aGluZ3Rvc2VlaGVyZW5vdGhpbmd0b3NlZWhlcmU=\t(none)\t(none)\t10.66.4.0/24\t0\t0\t0\toff\n";
    };
    o.log = [&](const std::string& m) {
      std::lock_guard lock(mu);
      logs.push_back(m);
    };
    auto m = failover::Monitor::Start(base::Context::Background(), o);
    ASSERT_TRUE(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(testtools::Run("ip route replace default via 10.9.1.1 dev va_u1").status, 0);
    for (int i = 0; i < 50; ++i) {
      {
        std::lock_guard lock(mu);
        if (!sets.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE((*m)->Report().empty());
    (*m)->Stop();
  });
  std::lock_guard lock(mu);
  ASSERT_EQ(sets.size(), 1U);
  EXPECT_EQ(sets[0], (std::vector<std::string>{"peer", key, "endpoint", "198.51.100.7:51820"}));
  ASSERT_EQ(logs.size(), 1U);
  EXPECT_EQ(logs[0], "上行链路变化（va_u0 10.9.0.2 → va_u1 10.9.1.2），已重设 1 个对端的 endpoint");
}

// Two "hubs" behind a veth in another namespace, answering at their tunnel
// addresses: the preferred one stops answering, the monitor moves the overlay
// to the standby; it answers again, and after the hold-down the overlay goes
// back. Real probes; the tunnel itself is a fake.
TEST(Monitor, SwitchesToTheStandbyAndBack) {
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  testtools::Netns branch, hubs;
  ASSERT_TRUE(branch.ok() && hubs.ok());
  ASSERT_EQ(branch.Sh("ip link add vaf0 type veth peer name vaf1 netns " + hubs.name() +
                      " && ip addr add 10.66.1.1/24 dev vaf0 && ip link set vaf0 up && "
                      "ip route add 10.66.0.0/16 dev vaf0")
                .status,
            0);
  ASSERT_EQ(hubs.Sh("ip addr add 10.66.0.1/24 dev vaf1 && ip addr add 10.66.3.1/24 dev vaf1 && "
                    "ip link set vaf1 up && ip route add 10.66.1.0/24 dev vaf1")
                .status,
            0);
  site::Config c = samples::Branch(true);
  c.Peers[1].VirtualNet = "10.66.3.0/24";
  c.Transit.Standby = {c.Peers[1].Name};
  c.Transit.ProbeMS = 100;
  c.Transit.HolddownSec = 1;
  std::mutex mu;
  std::vector<std::vector<std::string>> sets;
  std::vector<std::string> logs;
  std::vector<std::string> actives;
  // Waits for the n-th switch to be told: onActive comes after the tally is
  // updated, the wg set call before it.
  auto waitSwitches = [&](size_t n) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mu);
        if (actives.size() >= n + 1) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  auto tally = std::make_shared<failover::Tally>();
  inNamespace(branch, [&] {
    failover::MonitorOptions o;
    o.ifName = "vaf0";
    o.group = c.failoverGroup();
    o.tally = tally;
    o.wgSet = [&](const std::vector<std::string>& args) {
      std::lock_guard lock(mu);
      if (args.size() > 2 && args[2] == "allowed-ips") sets.push_back(args);
      return base::Status{};
    };
    o.dump = []() -> base::Result<std::string> { return std::string(); };
    o.onActive = [&](const site::Peer& hub) {
      std::lock_guard lock(mu);
      actives.push_back(hub.Name);
    };
    o.log = [&](const std::string& m) {
      std::lock_guard lock(mu);
      logs.push_back(m);
    };
    auto m = failover::Monitor::Start(base::Context::Background(), o);
    ASSERT_TRUE(m);
    // Both answer: nothing moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(sets.empty());
    }
    ASSERT_EQ(hubs.Sh("ip addr del 10.66.0.1/24 dev vaf1").status, 0);
    ASSERT_TRUE(waitSwitches(1));
    EXPECT_EQ((*m)->Report()[0].active, c.Peers[1].Name);
    ASSERT_EQ(hubs.Sh("ip addr add 10.66.0.1/24 dev vaf1").status, 0);
    ASSERT_TRUE(waitSwitches(2));
    auto r = (*m)->Report();
    EXPECT_EQ(r[0].active, "hub");
    EXPECT_EQ(r[0].switches, 2U);
    EXPECT_EQ(r[0].hubs, (std::vector<std::string>{"hub", c.Peers[1].Name}));
    (*m)->Stop();
  });
  std::lock_guard lock(mu);
  ASSERT_EQ(sets.size(), 2U);
  EXPECT_EQ(sets[0], failover::SwitchArgs(c.Peers[1], c.Peers[0]));
  EXPECT_EQ(sets[1], failover::SwitchArgs(c.Peers[0], c.Peers[1]));
  EXPECT_EQ(actives, (std::vector<std::string>{"hub", "branch-b", "hub"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"故障切换：hub 连续 3 次探测无应答，隧道流量改走 branch-b",
                                            "回切：hub 已稳定 1 秒，隧道流量回到 hub"}));
}

TEST(FailoverConfig, KeysRoundTripAndLeaveOldFilesAlone) {
  site::Config c = samples::Branch(true);
  const std::string before = json::Marshal(c);
  EXPECT_EQ(before.find("standby"), std::string::npos);
  EXPECT_FALSE(c.failoverGroup());
  c.Transit.Standby = {"branch-b"};
  c.Transit.ProbeMS = 100;
  const std::string with = json::Marshal(c);
  EXPECT_NE(with.find(R"("transit":{"enable":true,"standby":["branch-b"],"probe_ms":100})"), std::string::npos)
      << with;
  site::Config back;
  ASSERT_TRUE(json::Unmarshal(with, back));
  EXPECT_EQ(back, c);
  auto g = back.failoverGroup();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->hubs.size(), 2U);
  EXPECT_EQ(g->hubs[0].Name, "hub");
  EXPECT_EQ(g->hubs[1].Name, "branch-b");
  EXPECT_EQ(g->probeMS, 100);
  EXPECT_EQ(g->probeMisses, site::kDefaultProbeMisses);
  EXPECT_EQ(g->holddownSec, site::kDefaultHolddownSec);
  // The preferred hub keeps its own net beside the overlay; the standby has its own.
  EXPECT_EQ(c.allowedIPsFor(c.Peers[0]), (std::vector<std::string>{"10.66.0.0/16", "10.66.0.0/24"}));
  EXPECT_EQ(c.allowedIPsFor(c.Peers[1]), (std::vector<std::string>{"10.66.4.0/24"}));
}

TEST(FailoverHealth, OnlyAGroupAddsItsEntries) {
  watch::Health h;
  h.role = "branch";
  const std::string plain = watch::HealthJSON(h);
  EXPECT_EQ(plain.find("failover"), std::string::npos);
  EXPECT_EQ(watch::HealthMetrics(h).find("failover"), std::string::npos);
  h.failover.push_back({"hub-a", "hub-b", {"hub-a", "hub-b"}, 2, 0, "hub-a 连续 3 次探测无应答"});
  const std::string j = watch::HealthJSON(h);
  EXPECT_NE(j.find(R"("failover":[{"group":"hub-a","preferred":"hub-a","active":"hub-b","hubs":["hub-a","hub-b"],"switches":2,)"
                   R"("last_switch":"","last_reason":"hub-a 连续 3 次探测无应答"}])"),
            std::string::npos)
      << j;
  const std::string m = watch::HealthMetrics(h);
  for (const std::string line : {R"(va_duvov_failover_switches_total{group="hub-a"} 2)",
                                 R"(va_duvov_failover_active{group="hub-a",hub="hub-b"} 1)"}) {
    EXPECT_NE(m.find(line + "\n"), std::string::npos) << line;
  }
}

}  // namespace
