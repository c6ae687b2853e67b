/*
 * Checks how a site configuration becomes a running broadcast relay: a Relay for the branch and
 * hub roles, a PeerForwarder for the relay role, the first lines each logs, and how the returned
 * handle stops, waits and reports ended(). The pure helpers (parseAddrs, BroadcastGroups,
 * SameBroadcast) are checked against tables of cases. The other tests need root: they start relays
 * through InNetns inside a relaylab::Lab so that sockets and threads live in the lab's relay
 * namespace. Each handle is stopped and waited before its case ends, so its ports and descriptors
 * are released before the next start. One test runs in a child process that may not create
 * threads, and checks that each failure is logged rather than ending the process.
 */
#include "broadcast/broadcast_start.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <string>
#include <vector>

#include "addr/addr_helpers.h"
#include "broadcast/peer_forwarder.h"
#include "broadcast/site_relay.h"
#include "relay_lab.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using relaylab::Lab;
using relaylab::WaitUntil;

// Addresses become strings so that vectors compare with EXPECT_EQ and print readably when a check
// fails.
std::vector<std::string> Texts(const std::vector<addr::Addr>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.String());
  return out;
}

// The port lists overlap on 137, so the relay serves the merged set 137, 138 and 5353, which is
// what the "[137 138 5353]" start lines below expect. Each peer's name is its virtual net, and the
// relay's peer addresses are the .1 of each net.
site::Config SiteConfig(const std::string& role) {
  site::Config c;
  c.Role = role;
  c.IfName = "wgt0";
  c.Address = "10.66.1.1/24";
  c.Broadcast.Enable = true;
  c.Broadcast.Ports = {138, 137};
  c.Broadcast.ExtraPorts = {137, 5353};
  for (const char* net : {"10.66.2.0/24", "10.66.3.0/24"}) {
    site::Peer p;
    p.Name = net;
    p.VirtualNet = net;
    c.Peers.push_back(p);
  }
  return c;
}

// In a child process that may start no thread: each relay logs the ports it
// could not serve and returns, and start-up logs its exit line; nothing aborts.
int runWithoutThreads() {
  // RLIMIT_NPROC is not enforced against root, so the process must also give up root (uid 65534)
  // before thread creation fails. Status 2 separates a failed setup from a failed check, which
  // gives 1.
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0 || setuid(65534) != 0) return 2;
  // Every failure line below must end with this reason.
  const std::string noThread = "pthread_create: resource temporarily unavailable";
  relaylab::LogSink site, fw, start;
  broadcast::Relay r;
  r.Ports = {37022, 37023};
  r.Logf = site.Func();
  broadcast::PeerForwarder f;
  f.Ports = {37022};
  f.Logf = fw.Func();
  auto ctx = base::Context::Background();
  // Both Run calls must return a value even though no thread starts; each then logs one line per
  // port it could not serve, in port order.
  bool ok = r.Run(ctx).has_value() && f.Run(ctx).has_value();
  ok = ok && site.Lines() == std::vector<std::string>{"广播代理：端口 37022 起线程失败：" + noThread,
                                                      "广播代理：端口 37023 起线程失败：" + noThread};
  ok = ok && fw.Lines() == std::vector<std::string>{"广播转发：端口 37022 起线程失败：" + noThread};
  // startBroadcast still returns a handle with stats, and logs only its exit line; the test
  // expects no start line in this case.
  auto h = broadcast::startBroadcast(ctx, SiteConfig("hub"), "lan0", "", false, start.Func());
  h.wait();
  ok = ok && h.stats != nullptr &&
       start.Lines() == std::vector<std::string>{"广播代理退出：" + noThread};
  return ok ? 0 : 1;
}

TEST(BroadcastStartTest, ThreadThatCannotStartIsLoggedNotAnAbort) {
  if (!relaylab::IsRoot()) GTEST_SKIP() << "needs root to take a user's thread limit";
  // The rlimit and setuid are confined to the child, so the test process keeps its threads and its
  // uid; the child gets 10s to finish.
  const testtools::ChildResult child = testtools::RunInChild(runWithoutThreads, 10s);
  ASSERT_TRUE(child.ended);
  // Ending by a signal is the abort this test forbids, so it is reported separately from a wrong
  // exit status.
  ASSERT_TRUE(WIFEXITED(child.status)) << "the child ended by signal " << WTERMSIG(child.status);
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
}

TEST(BroadcastStartTest, ParseAddrsKeepsWhatParses) {
  EXPECT_EQ(Texts(addr::parseAddrs({"10.66.2.1", "x", "10.66.3.1/24", "", "fd00::1",
                                     "010.1.1.1", "10.66.4.1"})),
            (std::vector<std::string>{"10.66.2.1", "fd00::1", "10.66.4.1"}));
  EXPECT_TRUE(addr::parseAddrs({}).empty());
}

TEST(BroadcastStartTest, BroadcastGroups) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> nets;
    std::vector<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"tunnel addresses in order",
       {{"10.66.2.0/24", "10.66.3.0/24"}, {"10.66.4.0/24"}},
       {{"10.66.2.1", "10.66.3.1"}, {"10.66.4.1"}}},
      {"bad entries skipped, empty groups left out",
       {{"10.66.2.1", "junk"}, {"junk/24", "10.66.5.0/24", "10.66.6.7"}},
       {{"10.66.5.1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site::Config cfg;
    for (const auto& nets : c.nets) {
      site::RelayGroup g;
      g.Name = "g";
      g.Nets = nets;
      cfg.Relay.Groups.push_back(g);
    }
    EXPECT_EQ(broadcast::BroadcastGroups(cfg), c.want);
  }
}

// Either switch stops start-up before anything runs: the handle has null stats, and it must still
// take two stops and a wait without effect.
TEST(BroadcastStartTest, NothingStartsWhenDisabled) {
  struct Case {
    const char* name;
    bool enable;
    bool noRelay;
  };
  const Case cases[] = {{"no-relay flag", true, true}, {"broadcast disabled", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site::Config cfg = SiteConfig("hub");
    cfg.Broadcast.Enable = c.enable;
    relaylab::LogSink logs;
    auto h = broadcast::startBroadcast(base::Context::Background(), cfg, "br-lan", "192.168.1.1",
                                   c.noRelay, logs.Func());
    EXPECT_EQ(h.stats, nullptr);
    h.stop();
    h.stop();
    h.wait();
    // ended() stays false because nothing was ever started to end.
    EXPECT_FALSE(h.ended());
    EXPECT_TRUE(logs.Lines().empty());
  }
}

// What a running relay serves: a change of anything else keeps it.
TEST(BroadcastStartTest, SameBroadcastComparesWhatTheRelayServes) {
  struct Case {
    const char* name;
    std::string role;
    std::function<void(site::Config&)> edit;
    bool same;
  };
  // Each case edits a copy of the base config; "same" is true only where the edit leaves the
  // served ports, peers, address, interface, role, groups and transit unchanged.
  const std::vector<Case> cases = {
      {"a peer's keepalive and endpoint", "branch",
       [](site::Config& c) {
         c.Peers[0].Keepalive = 7;
         c.Peers[0].Endpoint = "198.51.100.9:51820";
       },
       true},
      {"the MTU and the listen port", "hub",
       [](site::Config& c) {
         c.MTU = 1380;
         c.ListenPort = 51821;
       },
       true},
      {"the same ports in another order", "hub", [](site::Config& c) { c.Broadcast.Ports = {137, 138}; }, true},
      {"a port", "hub", [](site::Config& c) { c.Broadcast.ExtraPorts = {5353, 1900}; }, false},
      {"a peer's net", "hub", [](site::Config& c) { c.Peers[1].VirtualNet = "10.66.4.0/24"; }, false},
      {"a peer added", "hub",
       [](site::Config& c) {
         // The copied peer gets a new net, so the only change is one more relay target.
         c.Peers.push_back(c.Peers[0]);
         c.Peers.back().VirtualNet = "10.66.5.0/24";
       },
       false},
      {"the tunnel's address", "hub", [](site::Config& c) { c.Address = "10.66.1.2/24"; }, false},
      {"the interface", "hub", [](site::Config& c) { c.IfName = "wgt1"; }, false},
      {"the role", "hub", [](site::Config& c) { c.Role = "relay"; }, false},
      {"relaying turned off", "hub", [](site::Config& c) { c.Broadcast.Enable = false; }, false},
      {"a relay group", "relay",
       [](site::Config& c) { c.Relay.Groups = {{.Name = "g", .Nets = {"10.66.2.0/24", "10.66.3.0/24"}}}; }, false},
      {"a standby hub", "branch",
       [](site::Config& c) {
         // A standby hub becomes a second peer of a transit branch's relay (see the transit test),
         // so it changes what is served.
         c.Transit.Enable = true;
         c.Transit.Via = "10.66.2.0/24";
         c.Transit.Standby = {"10.66.3.0/24"};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const site::Config a = SiteConfig(c.role);
    site::Config b = a;
    c.edit(b);
    EXPECT_EQ(broadcast::SameBroadcast(a, b), c.same);
  }
  // Nothing runs with relaying off, whatever its ports.
  site::Config off = SiteConfig("hub");
  off.Broadcast.Enable = false;
  site::Config otherPorts = off;
  otherPorts.Broadcast.Ports = {1};
  EXPECT_TRUE(broadcast::SameBroadcast(off, otherPorts));
}

TEST(BroadcastStartTest, StartUpTable) {
  if (!relaylab::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  Lab lab;
  ASSERT_TRUE(lab.ok());
  struct Case {
    const char* name;
    std::string role;
    std::string lanIP;
    std::string address;
    bool noPorts;
    bool badGroups;
    std::vector<std::string> lines;  // the first lines logged
    std::string wantLANIP, wantTunIP;
  };
  // The branch case gives a prefixed LAN address and an address of only "/24"; neither parses, so
  // both fields print "invalid IP". With no ports, the start line is followed at once by an exit
  // line.
  const Case cases[] = {
      {"hub", "hub", "192.168.1.1", "10.66.1.1/24", false, false,
       {"广播代理启动：[137 138 5353] → [10.66.2.1 10.66.3.1]"}, "192.168.1.1", "10.66.1.1"},
      {"branch, addresses with prefix or leading slash", "branch", "192.168.1.1/24", "/24",
       false, false, {"广播代理启动：[137 138 5353] → [10.66.2.1 10.66.3.1]"}, "invalid IP",
       "invalid IP"},
      {"branch without ports", "branch", "", "10.66.1.1/24", true, false,
       {"广播代理启动：[] → [10.66.2.1 10.66.3.1]", "广播代理退出：没有要代理的端口"},
       "invalid IP", "10.66.1.1"},
      {"relay with unusable groups", "relay", "", "10.66.1.1/24", false, true,
       {"中转站广播转发启动：端口 [137 138 5353] → [10.66.2.1 10.66.3.1]"}, "", ""},
      {"relay without ports", "relay", "", "10.66.1.1/24", true, false,
       {"中转站广播转发启动：端口 [] → [10.66.2.1 10.66.3.1]", "广播转发退出：没有要转发的端口"},
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site::Config cfg = SiteConfig(c.role);
    cfg.Address = c.address;
    if (c.noPorts) {
      cfg.Broadcast.Ports.clear();
      cfg.Broadcast.ExtraPorts.clear();
    }
    if (c.badGroups) {
      site::RelayGroup g;
      g.Nets = {"10.66.2.1", "bad/24"};
      cfg.Relay.Groups.push_back(g);
    }
    relaylab::LogSink logs;
    // The relay's threads inherit the namespace of the thread that starts them.
    auto h = relaylab::InNetns(lab.relay, [&] {
      return broadcast::startBroadcast(base::Context::Background(), cfg, "lan0", c.lanIP, false,
                                   logs.Func());
    });
    // Stats exist even when the relay exits at once for lack of ports, so the field checks below
    // run in every case.
    ASSERT_NE(h.stats, nullptr);
    // PeerIPs is checked after this clear, so it passes only if the relay holds the peers it was
    // given at start.
    cfg.Peers.clear();  // the relay works on its own copy
    // The hub's LAN address is not in the namespace: each of its 3 ports says so.
    size_t extra = c.role == "hub" ? 3 : 0;
    // Only the first c.lines.size() lines are compared; the hub's three port errors come after
    // them.
    ASSERT_TRUE(WaitUntil([&] { return logs.Lines().size() >= c.lines.size() + extra; }));
    auto lines = logs.Lines();
    lines.resize(c.lines.size());
    EXPECT_EQ(lines, c.lines);
    if (c.role == "relay") {
      // The relay role yields a PeerForwarder. Its groups come from the bad nets, which
      // BroadcastGroups drops, so Groups is empty.
      auto f = std::dynamic_pointer_cast<broadcast::PeerForwarder>(h.stats);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(Texts(f->PeerIPs), (std::vector<std::string>{"10.66.2.1", "10.66.3.1"}));
      EXPECT_TRUE(f->Groups.empty());
      EXPECT_EQ(f->TunIf, "wgt0");
      EXPECT_EQ(f->Ports.size(), c.noPorts ? 0u : 3u);
    } else {
      auto r = std::dynamic_pointer_cast<broadcast::Relay>(h.stats);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->LANIf, "lan0");
      EXPECT_EQ(r->LANIP.String(), c.wantLANIP);
      EXPECT_EQ(r->TunIP.String(), c.wantTunIP);
      EXPECT_EQ(Texts(r->PeerIPs), (std::vector<std::string>{"10.66.2.1", "10.66.3.1"}));
      EXPECT_EQ(r->Ports.size(), c.noPorts ? 0u : 3u);
      EXPECT_EQ(r->TunIf, "wgt0");
    }
    h.stop();
    h.stop();
    h.wait();
    // No datagram was sent during the case, so received, sent and dropped must all be zero.
    auto s = h.stats->Stats();
    EXPECT_EQ(s.recv + s.sent + s.drop, 0u);
    // A stop ends the relay without an exit line.
    EXPECT_EQ(logs.Lines().size(), c.lines.size() + extra);
  }
}

// A transit branch with a standby hub relays with both hubs and sends the
// LAN's datagrams where activeHub says; without one, only the preferred hub
// is a peer of its relay.
TEST(BroadcastStartTest, TransitBranchWithStandbyRelaysWithEveryHub) {
  if (!relaylab::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  Lab lab;
  ASSERT_TRUE(lab.ok());
  for (bool standby : {false, true}) {
    SCOPED_TRACE(standby);
    site::Config cfg = SiteConfig("branch");
    cfg.Transit.Enable = true;
    cfg.Transit.Via = "10.66.3.0/24";
    if (standby) cfg.Transit.Standby = {"10.66.2.0/24"};
    auto active = std::make_shared<broadcast::ActiveHub>();
    relaylab::LogSink logs;
    auto h = relaylab::InNetns(lab.relay, [&] {
      return broadcast::startBroadcast(base::Context::Background(), cfg, "lan0", "", false, logs.Func(), active);
    });
    auto r = std::dynamic_pointer_cast<broadcast::Relay>(h.stats);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !logs.Lines().empty(); }));
    if (standby) {
      EXPECT_EQ(logs.Lines()[0], "广播代理启动：[137 138 5353] → [10.66.3.1 10.66.2.1]");
      EXPECT_EQ(Texts(r->PeerIPs), (std::vector<std::string>{"10.66.3.1", "10.66.2.1"}));
      // The relay shares the caller's ActiveHub pointer only when a standby exists; without one
      // SendTo stays null.
      EXPECT_EQ(r->SendTo, active);
    } else {
      EXPECT_EQ(logs.Lines()[0], "广播代理启动：[137 138 5353] → [10.66.3.1]");
      EXPECT_EQ(r->SendTo, nullptr);
    }
    h.stop();
    h.wait();
  }
}

TEST(BroadcastStartTest, ParentContextEndsTheRelay) {
  if (!relaylab::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  Lab lab;
  ASSERT_TRUE(lab.ok());
  auto [parent, cancel] = base::Context::WithCancel(base::Context::Background());
  relaylab::LogSink logs;
  auto h = relaylab::InNetns(lab.relay, [&, &parent = parent] {
    return broadcast::startBroadcast(parent, SiteConfig("relay"), "lan0", "", false, logs.Func());
  });
  // A bound 5353 in the relay namespace shows the forwarder is serving before the cancel.
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, 5353); }));
  EXPECT_FALSE(h.ended());
  cancel();
  h.wait();
  EXPECT_TRUE(h.ended());
  // Once wait() returns, the port must be free again.
  EXPECT_FALSE(relaylab::PortTaken(lab.relay, 5353));
  // Cancelling the parent context ends the relay after its start line, with no exit line.
  EXPECT_EQ(logs.Lines().size(), 1u);
}

TEST(BroadcastStartTest, HundredRestartsLoseNoPort) {
  if (!relaylab::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  Lab lab;
  ASSERT_TRUE(lab.ok());
  site::Config cfg = SiteConfig("hub");
  cfg.Peers.resize(1);
  cfg.Broadcast.Ports = {37020, 37810, 3702};
  cfg.Broadcast.ExtraPorts = {};
  relaylab::LogSink logs;
  std::vector<broadcast::BroadcastHandle> handles;
  auto host = relaylab::Bind(lab.lan, "192.168.50.10", 5000, false, "eth0");
  std::vector<relaylab::Sock> peerSocks;
  for (int port : {37020, 37810, 3702})
    peerSocks.push_back(relaylab::Bind(lab.peers, "10.66.2.1", port));
  auto background = base::Context::Background();  // its descriptor lives for the process
  // Counted after the background context exists, so its descriptor is not taken for a leak at the
  // end.
  int fdsBefore = relaylab::OpenFds();
  relaylab::InNetns(lab.relay, [&] {
    for (int i = 0; i < 100; i++) {
      // As the cloud loop does: stop the previous relay, start the next at once.
      if (!handles.empty()) handles.back().stop();
      handles.push_back(broadcast::startBroadcast(base::Context::Background(), cfg, "lan0",
                                              "192.168.50.1", false, logs.Func()));
    }
    return 0;
  });
  // Probe once the stopped relays have all ended, so that the last one answers.
  for (size_t i = 0; i + 1 < handles.size(); i++) handles[i].wait();
  auto last = handles.back().stats;
  for (size_t i = 0; i < peerSocks.size(); i++) {
    int port = cfg.Broadcast.Ports[i];
    SCOPED_TRACE(port);
    ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, port); }));
    // A limited broadcast from the LAN host must reach the peer socket bound on the same port.
    ASSERT_TRUE(host.SendTo("probe", "255.255.255.255", port));
    relaylab::Datagram d;
    ASSERT_TRUE(peerSocks[i].Recv(&d, 3s));
    EXPECT_EQ(d.payload, "probe");
  }
  // The counter follows the send that the peer has already seen.
  EXPECT_TRUE(WaitUntil([&] { return last->Stats().sent == 3; })) << last->Stats().sent;
  handles.back().stop();
  for (auto& h : handles) h.wait();
  size_t starts = 0;
  // Each of the 100 starts must log only its start line; a bind error or an exit line fails the
  // test.
  for (const auto& l : logs.Lines()) {
    if (l.rfind("广播代理启动：", 0) == 0)
      starts++;
    else
      ADD_FAILURE() << l;
  }
  EXPECT_EQ(starts, 100u);
  // Dropping the handles releases the last references to the relays before descriptors are
  // counted.
  handles.clear();
  // A relay's task signals its end just before its thread lets go of the
  // relay's context, so the last descriptor closes a moment after wait().
  EXPECT_TRUE(WaitUntil([&] { return relaylab::OpenFds() == fdsBefore; }))
      << relaylab::OpenFds() << " open, " << fdsBefore << " before";
}

}  // namespace
