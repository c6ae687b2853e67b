/*
 * Exercises broadcast::Relay inside root-only network namespaces set up by relaylab: a LAN
 * namespace, a relay namespace holding the LAN and tunnel devices, and a peers namespace behind
 * the tunnel. Each test fills in a Relay's fields (LAN device and address, tunnel device, peer
 * addresses, ports, and optionally a log sink and a hub selector). It starts the Relay through a
 * Runner and waits until the port is bound in the relay namespace. It then sends datagrams from
 * plain sockets and checks what arrived where, together with the recv, sent and drop counters.
 * Stopping the Runner must end Run with a cancellation error, close every descriptor it opened and
 * free its ports.
 */
#include "broadcast/site_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "base/socket.h"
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

// Payloads of the datagrams whose source starts with prefix.
std::vector<std::string> From(const std::vector<Datagram>& ds, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& d : ds)
    if (d.from.rfind(prefix, 0) == 0) out.push_back(d.payload);
  return out;
}

// Expands to statements, not an expression: it skips the test unless running as root, declares a
// Lab under the given name and fails if its namespaces did not come up, so it belongs at the top
// of a test body.
#define REQUIRE_LAB(lab)                                                  \
  if (!relaylab::IsRoot()) GTEST_SKIP() << "needs root for network namespaces"; \
  Lab lab;                                                                \
  ASSERT_TRUE(lab.ok()) << "could not set up the namespaces"

TEST(SiteRelayTest, EmptyPortListFailsAndOpensNothing) {
  broadcast::Relay r;
  auto ctx = base::Context::Background();
  // Comparing descriptor counts before and after shows that a Run rejected for having no ports
  // opens no socket at all.
  int before = relaylab::OpenFds();
  auto st = r.Run(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "没有要代理的端口");
  EXPECT_EQ(relaylab::OpenFds(), before);
}

TEST(SiteRelayTest, BindIPLeavesUnsetAndUnspecifiedToTheWildcard) {
  struct Case {
    const char* name;
    addr::Addr in;
    bool binds;  // else the wildcard address
  };
  const Case cases[] = {
      {"unset", addr::Addr(), false},
      {"IPv4 unspecified", A("0.0.0.0"), false},
      {"IPv6 unspecified", A("::"), false},
      {"IPv4", A("192.168.1.1"), true},
      {"IPv6", A("fd00::1"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // bindIP yields no value for the unset address and for both unspecified forms, which leaves
    // the socket on the wildcard; any other address comes back unchanged.
    auto got = broadcast::bindIP(c.in);
    ASSERT_EQ(got.has_value(), c.binds);
    if (c.binds) {
      EXPECT_EQ(*got, c.in);
    }
  }
}

TEST(SiteRelayTest, RelaysBetweenLanAndPeersWithoutEchoes) {
  REQUIRE_LAB(lab);
  constexpr int port = 37020;
  broadcast::Relay r;
  r.LANIf = Lab::kLanIf;
  r.LANIP = A("192.168.50.1");
  r.TunIf = Lab::kTunIf;
  // fd00::1 cannot be reached from IPv4, 10.77.0.1 has no route: both sends fail.
  r.PeerIPs = {A("10.66.2.1"), A("10.66.3.1"), A("10.66.4.1"), A("fd00::1"), A("10.77.0.1")};
  r.Ports = {port};
  relaylab::LogSink logs;
  r.Logf = logs.Func();

  auto p2 = Bind(lab.peers, "10.66.2.1", port);
  auto p3 = Bind(lab.peers, "10.66.3.1", port);
  auto p4 = Bind(lab.peers, "10.66.4.1", port);
  // lanRx listens on the wildcard in the LAN namespace and sees every broadcast the relay puts on
  // the LAN; host1 and host2 share an address but use different ports, so they are two LAN
  // sources.
  auto lanRx = Bind(lab.lan, "0.0.0.0", port, false, "eth0");
  auto host1 = Bind(lab.lan, "192.168.50.10", 5000, false, "eth0");
  auto host2 = Bind(lab.lan, "192.168.50.10", 5001, false, "eth0");
  // spoof uses the first peer's address but sits on the LAN device, so its datagram reaches the
  // relay from the LAN side.
  auto spoof = Bind(lab.lan, "10.66.2.1", 6000, true, "eth0");
  for (auto* s : {&p2, &p3, &p4, &lanRx, &host1, &host2, &spoof}) ASSERT_TRUE(s->ok());

  relaylab::Runner<broadcast::Relay> run;
  // Taken after all test sockets are open and before Start, so the final comparison covers only
  // what the relay itself opens.
  int fdsBefore = relaylab::OpenFds();
  run.Start(lab.relay, r);
  // A bound port in the relay namespace shows that Run is receiving; sends start only after that.
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, port); }));

  // A LAN host's broadcasts reach every peer, its first and its later ones alike.
  ASSERT_TRUE(host1.SendTo("hello", "255.255.255.255", port));
  ASSERT_TRUE(CountersAre(r, 1, 3, 2)) << Counts(r);
  ASSERT_TRUE(host2.SendTo("again", "255.255.255.255", port));
  // The second host's datagram adds the same amounts: 2 read, 6 sent, 4 dropped.
  ASSERT_TRUE(CountersAre(r, 2, 6, 4)) << Counts(r);
  // A peer's datagram becomes one LAN broadcast; its echo is read and dropped.
  ASSERT_TRUE(p3.SendTo("from-peer", "10.66.1.1", port));
  // recv rises by two: the peer's datagram and the relay's own broadcast read back on the LAN
  // side. sent rises by one, and drop by one for that echo, giving 4, 7, 5.
  ASSERT_TRUE(CountersAre(r, 4, 7, 5)) << Counts(r);
  // Longer than the buffer: relayed as its first 2048 bytes.
  std::string big(3000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  ASSERT_TRUE(p2.SendTo(big, "10.66.1.1", port));
  // Same increments as the previous peer datagram: 6, 8, 6.
  ASSERT_TRUE(CountersAre(r, 6, 8, 6)) << Counts(r);
  // A peer's address arriving from the LAN side is not a peer.
  ASSERT_TRUE(spoof.SendTo("spoofed", "192.168.50.1", port));
  // The spoofed datagram is read and dropped: recv and drop each rise by one, sent stays at 8.
  ASSERT_TRUE(CountersAre(r, 7, 8, 7)) << Counts(r);

  // Re-created tunnel device: a new index, still recognised by its name.
  int oldIndex = lab.IfIndex(lab.relay, Lab::kTunIf);
  // rx and px prefix shell commands so that they run inside the relay and peers namespaces.
  const std::string rx = "ip netns exec " + lab.relay + " ";
  const std::string px = "ip netns exec " + lab.peers + " ";
  ASSERT_EQ(relaylab::Sh(rx + "ip link del wgt0"), 0);
  ASSERT_EQ(relaylab::Sh(rx + "ip link add wgt0 type veth peer name eth0 netns " + lab.peers), 0);
  ASSERT_EQ(relaylab::Sh(rx + "ip addr add 10.66.1.1/16 dev wgt0"), 0);
  ASSERT_EQ(relaylab::Sh(rx + "ip link set wgt0 up"), 0);
  ASSERT_EQ(relaylab::Sh(px + "ip addr add 10.66.4.1/16 dev eth0"), 0);
  ASSERT_EQ(relaylab::Sh(px + "ip link set eth0 up"), 0);
  ASSERT_NE(lab.IfIndex(lab.relay, Lab::kTunIf), oldIndex);
  // Resends until a relayed copy appears on the LAN, so the check does not hinge on when the relay
  // first uses the new device; each 50 ms drain takes what that try produced.
  ASSERT_TRUE(WaitUntil([&] {
    return p4.SendTo("after-recreate", "10.66.1.1", port) &&
           !From(lanRx.Drain(50ms), "192.168.50.1:").empty();
  }));
  // Counters once the relay works again; they must not move while nothing more is sent.
  auto afterRecreate = r.Stats();

  // These drains wait with no new input, so anything still arriving would be a copy circulating
  // between the LAN and the tunnel.
  auto atLan = lanRx.Drain(300ms);
  auto at2 = p2.Drain(100ms);
  auto at3 = p3.Drain(100ms);
  auto at4 = p4.Drain(100ms);
  EXPECT_TRUE(From(atLan, "192.168.50.1:").empty()) << "a datagram echoed onto the LAN";
  for (const auto* at : {&at2, &at3, &at4}) {
    // Each peer holds only the two LAN broadcasts; from-peer, the long datagram and spoofed never
    // went back into the tunnel.
    EXPECT_EQ(From(*at, ""), (std::vector<std::string>{"hello", "again"}));
  }
  // Copies into the tunnel leave from the relay's tunnel address 10.66.1.1.
  for (const auto& d : at2) EXPECT_EQ(d.from.rfind("10.66.1.1:", 0), 0u) << d.from;
  auto now = r.Stats();
  EXPECT_EQ(now.recv, afterRecreate.recv);
  EXPECT_EQ(now.sent, afterRecreate.sent);

  EXPECT_TRUE(logs.Lines().empty());
  run.Stop();
  // Stop cancels the context; Run returns that cancellation as its error, and every descriptor and
  // the port are released.
  ASSERT_FALSE(run.Result());
  EXPECT_TRUE(run.Result().error().SameAs(base::ErrCanceled()));
  EXPECT_EQ(relaylab::OpenFds(), fdsBefore);
  EXPECT_FALSE(relaylab::PortTaken(lab.relay, port));
}

TEST(SiteRelayTest, PeerDatagramBecomesExactlyOneLanBroadcast) {
  REQUIRE_LAB(lab);
  struct Case {
    const char* name;
    const char* lanIP;  // empty: unknown, the send socket sits on the LAN device
  };
  const Case cases[] = {{"bound to the LAN address", "192.168.50.1"},
                        {"LAN address unknown", ""},
                        {"LAN address unspecified", "0.0.0.0"}};
  // Each case takes the next port, 5353 to 5355, so the cases never share one.
  int port = 5353;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broadcast::Relay r;
    r.LANIf = Lab::kLanIf;
    // An empty lanIP leaves LANIP unset.
    if (*c.lanIP) r.LANIP = A(c.lanIP);
    r.TunIf = Lab::kTunIf;
    r.PeerIPs = {A("10.66.2.1")};
    r.Ports = {port};
    auto p2 = Bind(lab.peers, "10.66.2.1", port);
    auto lanRx = Bind(lab.lan, "0.0.0.0", port, false, "eth0");
    relaylab::Runner<broadcast::Relay> run;
  run.Start(lab.relay, r);
    ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, port); }));
    ASSERT_TRUE(p2.SendTo("ping", "10.66.1.1", port));
    // Two reads (ping and its echo from the LAN side), one broadcast, one drop for that echo.
    ASSERT_TRUE(CountersAre(r, 2, 1, 1)) << Counts(r);
    auto got = lanRx.Drain(300ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "ping");
    EXPECT_EQ(got[0].from.rfind("192.168.50.1:", 0), 0u) << got[0].from;
    // Nothing is sent back to the peer that sent the datagram.
    EXPECT_TRUE(p2.Drain(100ms).empty());
    EXPECT_EQ(r.Stats().recv, 2u);
    run.Stop();
    port++;
  }
}

TEST(SiteRelayTest, SourceThatReachedNoPeerIsDroppedLater) {
  REQUIRE_LAB(lab);
  constexpr int port = 8000;
  broadcast::Relay r;
  r.LANIf = Lab::kLanIf;
  r.LANIP = A("192.168.50.1");
  r.TunIf = Lab::kTunIf;
  // The only peer is the unroutable one, so every copy fails.
  r.PeerIPs = {A("10.77.0.1")};
  r.Ports = {port};
  auto host = Bind(lab.lan, "192.168.50.10", 5000, false, "eth0");
  relaylab::Runner<broadcast::Relay> run;
  run.Start(lab.relay, r);
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, port); }));
  ASSERT_TRUE(host.SendTo("one", "255.255.255.255", port));
  ASSERT_TRUE(CountersAre(r, 1, 0, 1)) << Counts(r);
  ASSERT_TRUE(host.SendTo("two", "255.255.255.255", port));
  // Each datagram is read and counts one drop for the single peer: 1, 0, 1 and then 2, 0, 2.
  ASSERT_TRUE(CountersAre(r, 2, 0, 2)) << Counts(r);
}

// Every datagram of a LAN host reaches every peer, not just its first: each
// site behind a hub runs its own discovery.
TEST(SiteRelayTest, EveryLanDatagramReachesEveryPeer) {
  REQUIRE_LAB(lab);
  constexpr int port = 3702;
  constexpr int kDatagrams = 100;
  broadcast::Relay r;
  r.LANIf = Lab::kLanIf;
  r.LANIP = A("192.168.50.1");
  r.TunIf = Lab::kTunIf;
  r.PeerIPs = {A("10.66.2.1"), A("10.66.3.1"), A("10.66.4.1"), A("10.66.5.1")};
  r.Ports = {port};
  std::vector<relaylab::Sock> peers;
  for (const char* ip : {"10.66.2.1", "10.66.3.1", "10.66.4.1", "10.66.5.1"}) {
    peers.push_back(Bind(lab.peers, ip, port));
    ASSERT_TRUE(peers.back().ok()) << ip;
  }
  auto host = Bind(lab.lan, "192.168.50.10", 5000, false, "eth0");
  ASSERT_TRUE(host.ok());
  relaylab::Runner<broadcast::Relay> run;
  run.Start(lab.relay, r);
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, port); }));

  std::vector<std::string> want;
  for (int i = 0; i < kDatagrams; i++) {
    want.push_back("probe-" + std::to_string(i));
    ASSERT_TRUE(host.SendTo(want.back(), "255.255.255.255", port));
  }
  // 100 read, 4 × 100 = 400 sent, none dropped.
  ASSERT_TRUE(CountersAre(r, kDatagrams, 4 * kDatagrams, 0)) << Counts(r);
  // Each peer gets all hundred payloads in sending order, each from the relay's tunnel address.
  for (auto& p : peers) EXPECT_EQ(From(p.Drain(300ms), "10.66.1.1:"), want);
}

// The copies of a read batch go out together; a destination whose send fails
// (no route, an unreachable or prohibited route, not IPv4) counts one drop per
// datagram and costs no other destination its copy, in either direction.
TEST(SiteRelayTest, FailingDestinationsCostNoOtherCopy) {
  REQUIRE_LAB(lab);
  constexpr int port = 37020;
  constexpr int kDatagrams = 50;
  const std::string rx = "ip netns exec " + lab.relay + " ";
  ASSERT_EQ(relaylab::Sh(rx + "ip route add unreachable 10.66.6.1/32"), 0);
  ASSERT_EQ(relaylab::Sh(rx + "ip route add prohibit 10.66.7.1/32"), 0);
  broadcast::Relay r;
  r.LANIf = Lab::kLanIf;
  r.LANIP = A("192.168.50.1");
  r.TunIf = Lab::kTunIf;
  // Failures first, between and last, so that sends stop and resume mid-batch.
  r.PeerIPs = {A("10.77.0.1"), A("10.66.2.1"), A("10.66.6.1"), A("10.66.3.1"),
               A("10.66.7.1"), A("10.66.4.1"), A("fd00::1"),   A("10.66.5.1")};
  r.Ports = {port};
  std::vector<relaylab::Sock> peers;
  for (const char* ip : {"10.66.2.1", "10.66.3.1", "10.66.4.1", "10.66.5.1"}) {
    peers.push_back(Bind(lab.peers, ip, port));
    ASSERT_TRUE(peers.back().ok()) << ip;
  }
  auto lanRx = Bind(lab.lan, "0.0.0.0", port, false, "eth0");
  auto host = Bind(lab.lan, "192.168.50.10", 5000, false, "eth0");
  ASSERT_TRUE(lanRx.ok());
  ASSERT_TRUE(host.ok());
  relaylab::Runner<broadcast::Relay> run;
  run.Start(lab.relay, r);
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, port); }));

  // Sent back to back, so that the relay reads several at a time.
  std::vector<std::string> want;
  for (int i = 0; i < kDatagrams; i++) {
    want.push_back("burst-" + std::to_string(i));
    ASSERT_TRUE(host.SendTo(want.back(), "255.255.255.255", port));
  }
  // Per datagram, four of the eight destinations succeed and four fail: 50 read, 200 sent, 200
  // dropped.
  ASSERT_TRUE(CountersAre(r, kDatagrams, 4 * kDatagrams, 4 * kDatagrams)) << Counts(r);
  for (auto& p : peers) EXPECT_EQ(From(p.Drain(300ms), "10.66.1.1:"), want);
  // The other way: every datagram of a peer becomes one LAN broadcast, in
  // order; each one's echo is read and dropped.
  std::vector<std::string> back;
  for (int i = 0; i < kDatagrams; i++) {
    back.push_back("back-" + std::to_string(i));
    // peers[1] is the socket on 10.66.3.1.
    ASSERT_TRUE(peers[1].SendTo(back.back(), "10.66.1.1", port));
  }
  // Each peer datagram adds two reads (itself and its echo), one send and one drop: 150, 250, 250.
  ASSERT_TRUE(CountersAre(r, 3 * kDatagrams, 5 * kDatagrams, 5 * kDatagrams)) << Counts(r);
  EXPECT_EQ(From(lanRx.Drain(300ms), "192.168.50.1:"), back);
  // No peer datagram is copied into the tunnel, neither to its sender nor to the other peers.
  for (auto& p : peers) EXPECT_TRUE(p.Drain(100ms).empty());
}

// A site whose peers have no IPv4 address still serves its ports: each LAN
// datagram counts one drop per peer that cannot be reached.
TEST(SiteRelayTest, PeersWithoutIPv4CountAsDrops) {
  REQUIRE_LAB(lab);
  constexpr int port = 37810;
  broadcast::Relay r;
  r.LANIf = Lab::kLanIf;
  r.LANIP = A("192.168.50.1");
  r.TunIf = Lab::kTunIf;
  r.PeerIPs = {A("fd00::1"), A("fd00::2")};
  r.Ports = {port};
  auto host = Bind(lab.lan, "192.168.50.10", 5000, false, "eth0");
  ASSERT_TRUE(host.ok());
  relaylab::Runner<broadcast::Relay> run;
  run.Start(lab.relay, r);
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, port); }));
  ASSERT_TRUE(host.SendTo("hello", "255.255.255.255", port));
  // One read, nothing sent, one drop for each of the two IPv6 peers.
  EXPECT_TRUE(CountersAre(r, 1, 0, 2)) << Counts(r);
}

// Only what arrives on the LAN device goes into the tunnel: from the tunnel
// (a source that is not a peer), loopback or the relay host itself nothing is
// passed on, so no datagram can circulate between two sites.
TEST(SiteRelayTest, OneDatagramMakesAtMostOneCopyPerDestinationBetweenTwoSites) {
  if (!relaylab::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  relaylab::TwoSites lab;
  ASSERT_TRUE(lab.ok()) << "could not set up the namespaces";
  constexpr int port = 37021;
  // Each site sends to the first host of the other's net, as PeerIPs gives it,
  // but its own tunnel address is the second host.
  broadcast::Relay a, b;
  for (auto [r, lanIP, peer] : {std::tuple{&a, "192.168.51.1", "10.66.2.1"},
                                std::tuple{&b, "192.168.52.1", "10.66.1.1"}}) {
    r->LANIf = Lab::kLanIf;
    r->LANIP = A(lanIP);
    r->TunIf = Lab::kTunIf;
    r->PeerIPs = {A(peer)};
    r->Ports = {port};
  }
  auto lanRxA = Bind(lab.lanA, "0.0.0.0", port, false, "eth0");
  auto lanRxB = Bind(lab.lanB, "0.0.0.0", port, false, "eth0");
  relaylab::Runner<broadcast::Relay> runA, runB;
  runA.Start(lab.siteA, a);
  runB.Start(lab.siteB, b);
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.siteA, port); }));
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.siteB, port); }));

  struct Case {
    const char* name;
    std::string ns;
    const char* src;
    const char* device;  // null: none
    const char* dst;
  };
  const Case cases[] = {
      {"LAN A broadcast", lab.lanA, "192.168.51.10", "eth0", "255.255.255.255"},
      {"LAN B broadcast", lab.lanB, "192.168.52.10", "eth0", "255.255.255.255"},
      {"site B's tunnel address to A", lab.siteB, "10.66.2.2", "wgt0", "10.66.1.1"},
      {"site A's tunnel address to B", lab.siteA, "10.66.1.2", "wgt0", "10.66.2.1"},
      {"loopback on site A", lab.siteA, "127.0.0.1", nullptr, "127.0.0.1"},
      {"site B itself to its tunnel address", lab.siteB, "10.66.2.2", nullptr, "10.66.2.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Totals over both relays taken before each case, so every case is measured on its own.
    auto before = a.Stats().sent + b.Stats().sent;
    auto recvBefore = a.Stats().recv + b.Stats().recv;
    // Port 6000 can be bound again in each iteration because the previous case's socket goes out
    // of scope at the end of its loop pass.
    auto s = Bind(c.ns, c.src, 6000, false, c.device);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.SendTo(c.name, c.dst, port));
    // Each destination (two LANs, two tunnel addresses) gets at most one copy.
    auto atA = From(lanRxA.Drain(400ms), "192.168.51.1:");
    auto atB = From(lanRxB.Drain(100ms), "192.168.52.1:");
    EXPECT_LE(atA.size(), 1u);
    EXPECT_LE(atB.size(), 1u);
    // Four sends is the bound: at most one copy to each of the two LANs and each of the two tunnel
    // addresses.
    EXPECT_LE(a.Stats().sent + b.Stats().sent - before, 4u) << Counts(a) << " " << Counts(b);
    EXPECT_LE(a.Stats().recv + b.Stats().recv - recvBefore, 8u) << Counts(a) << " " << Counts(b);
  }
}

TEST(SiteRelayTest, PortFailuresAreLoggedAndOtherPortsServe) {
  REQUIRE_LAB(lab);
  // blocker holds 37810 in the relay namespace before Run starts, so the relay's bind on that port
  // fails with address in use.
  auto blocker = Bind(lab.relay, "0.0.0.0", 37810);
  ASSERT_TRUE(blocker.ok());
  broadcast::Relay r;
  r.LANIf = Lab::kLanIf;
  r.LANIP = A("192.168.50.1");
  r.TunIf = Lab::kTunIf;
  r.PeerIPs = {A("10.66.2.1")};
  // 70000 lies above the 16-bit port range, so its bind fails with invalid argument; 3702 must
  // still be served.
  r.Ports = {37810, 70000, 3702};
  relaylab::LogSink logs;
  r.Logf = logs.Func();
  auto p2 = Bind(lab.peers, "10.66.2.1", 3702);
  auto host = Bind(lab.lan, "192.168.50.10", 5000, false, "eth0");
  relaylab::Runner<broadcast::Relay> run;
  // Counted after blocker is open, so blocker is not part of what must be released.
  int fdsBefore = relaylab::OpenFds();
  run.Start(lab.relay, r);
  // One log line per failing port, two in all, before the working port is checked.
  ASSERT_TRUE(WaitUntil([&] { return logs.Lines().size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, 3702); }));
  ASSERT_TRUE(host.SendTo("probe", "255.255.255.255", 3702));
  Datagram d;
  ASSERT_TRUE(p2.Recv(&d, 3s));
  EXPECT_EQ(d.payload, "probe");
  // Run keeps serving while at least one port works.
  EXPECT_FALSE(run.Done());
  auto lines = logs.Lines();
  // Sorted so the check does not depend on the order in which the two failures are logged.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "广播代理：端口 37810 收包失败（可能被占用）：listen udp4 0.0.0.0:37810: "
                       "bind: address already in use",
                       "广播代理：端口 70000 收包失败（可能被占用）：listen udp4 0.0.0.0:70000: "
                       "bind: invalid argument",
                   }));
  run.Stop();
  EXPECT_TRUE(run.Result().error().SameAs(base::ErrCanceled()));
  EXPECT_EQ(relaylab::OpenFds(), fdsBefore);
}

TEST(SiteRelayTest, LanSendSocketFailures) {
  REQUIRE_LAB(lab);
  struct Case {
    const char* lanIP;
    const char* lanIf;
    const char* line;
  };
  // An IPv6 LAN address, an IPv4 address that no device holds, and an unset address with an
  // unknown device name, which fails when the socket is tied to that device.
  const Case cases[] = {
      {"fd00::1", "lan0",
       "广播代理：端口 37020 建 LAN 发送口失败：listen udp4 [fd00::1]:0: address fd00::1: "
       "non-IPv4 address"},
      {"192.168.77.1", "lan0",
       "广播代理：端口 37020 建 LAN 发送口失败：listen udp4 192.168.77.1:0: bind: cannot assign "
       "requested address"},
      {"", "nosuchdev0",
       "广播代理：端口 37020 建 LAN 发送口失败：listen udp4 0.0.0.0:0: setsockopt: no such "
       "device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lanIP);
    broadcast::Relay r;
    r.LANIf = c.lanIf;
    if (*c.lanIP) r.LANIP = A(c.lanIP);
    r.PeerIPs = {A("10.66.2.1")};
    r.Ports = {37020};
    relaylab::LogSink logs;
    r.Logf = logs.Func();
    relaylab::Runner<broadcast::Relay> run;
    int fdsBefore = relaylab::OpenFds();
    // Every port failed: Run returns by itself, without an error.
    run.Start(lab.relay, r);
    // Run ends by itself here, so the wait is on Done rather than on a bound port.
    ASSERT_TRUE(WaitUntil([&] { return run.Done(); }));
    EXPECT_TRUE(run.Result().has_value());
    // One line per port; with a single port configured, exactly one line.
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.line});
    // Whatever was opened before the failure is closed again.
    EXPECT_EQ(relaylab::OpenFds(), fdsBefore);
  }
}

// A transit branch's relay with two hubs: the LAN's datagrams go to the hub
// that ActiveHub names (the first until it names one of them), and each hub's
// datagrams reach the LAN whichever is active.
TEST(SiteRelayTest, SendsToTheActiveHubOnly) {
  REQUIRE_LAB(lab);
  constexpr int port = 37020;
  broadcast::Relay r;
  r.LANIf = Lab::kLanIf;
  r.LANIP = A("192.168.50.1");
  r.TunIf = Lab::kTunIf;
  r.PeerIPs = {A("10.66.2.1"), A("10.66.3.1")};
  r.Ports = {port};
  // r.SendTo shares the selector with the test; Set on it after Start changes where the next LAN
  // datagram goes.
  auto active = std::make_shared<broadcast::ActiveHub>();
  r.SendTo = active;
  auto hubA = Bind(lab.peers, "10.66.2.1", port);
  auto hubB = Bind(lab.peers, "10.66.3.1", port);
  auto lanRx = Bind(lab.lan, "0.0.0.0", port, false, "eth0");
  auto host = Bind(lab.lan, "192.168.50.10", 5000, false, "eth0");
  for (auto* s : {&hubA, &hubB, &lanRx, &host}) ASSERT_TRUE(s->ok());
  relaylab::Runner<broadcast::Relay> run;
  run.Start(lab.relay, r);
  ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, port); }));

  site::Peer b, other;
  b.VirtualNet = "10.66.3.0/24";
  other.VirtualNet = "10.66.9.0/24";
  ASSERT_TRUE(host.SendTo("to-a", "255.255.255.255", port));
  ASSERT_TRUE(CountersAre(r, 1, 1, 0)) << Counts(r);
  active->Set(b);
  ASSERT_TRUE(host.SendTo("to-b", "255.255.255.255", port));
  // After Set(b) the copy goes to 10.66.3.1.
  ASSERT_TRUE(CountersAre(r, 2, 2, 0)) << Counts(r);
  // A hub that is not one of the peers: back to the first.
  active->Set(other);
  ASSERT_TRUE(host.SendTo("to-a-again", "255.255.255.255", port));
  ASSERT_TRUE(CountersAre(r, 3, 3, 0)) << Counts(r);
  ASSERT_TRUE(hubA.SendTo("from-a", "10.66.1.1", port));
  ASSERT_TRUE(hubB.SendTo("from-b", "10.66.1.1", port));
  // Three copies to hubs plus one LAN broadcast for each hub's datagram makes 5 sends.
  ASSERT_TRUE(WaitUntil([&] { return r.Stats().sent == 5; })) << Counts(r);

  EXPECT_EQ(From(hubA.Drain(100ms), ""), (std::vector<std::string>{"to-a", "to-a-again"}));
  EXPECT_EQ(From(hubB.Drain(100ms), ""), (std::vector<std::string>{"to-b"}));
  auto atLan = From(lanRx.Drain(300ms), "192.168.50.1:");
  std::sort(atLan.begin(), atLan.end());
  EXPECT_EQ(atLan, (std::vector<std::string>{"from-a", "from-b"}));
  run.Stop();
}

TEST(SiteRelayTest, CancellationClosesEverySocket) {
  REQUIRE_LAB(lab);
  broadcast::Relay r;
  r.LANIP = A("192.168.50.1");
  r.PeerIPs = {A("10.66.2.1")};
  // Five ports and no traffic: only open sockets matter here.
  r.Ports = {37020, 37810, 3702, 5353, 8000};
  relaylab::Runner<broadcast::Relay> run;
  int fdsBefore = relaylab::OpenFds();
  run.Start(lab.relay, r);
  for (int p : r.Ports) ASSERT_TRUE(WaitUntil([&] { return relaylab::PortTaken(lab.relay, p); }));
  // While the five ports run, at least 15 more descriptors are open, three per port on average.
  EXPECT_GE(relaylab::OpenFds(), fdsBefore + 15);
  auto took = run.Stop();
  // Stop returns how long the shutdown took; it is recorded as a test property, not compared.
  RecordProperty("stop_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(run.Result().error().SameAs(base::ErrCanceled()));
  EXPECT_EQ(relaylab::OpenFds(), fdsBefore);
  auto c = r.Stats();
  // Nothing was sent, so all three counters stay zero.
  EXPECT_EQ(c.recv + c.sent + c.drop, 0u);
}

}  // namespace
