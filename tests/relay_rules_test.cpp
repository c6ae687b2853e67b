/*
 * Checks the nftables text that relayhost::RelayNftRules builds for a relay. A table of cases
 * compares the whole output for a fixed three-peer relay. Other roles must get no rules, and
 * strict mode must drop exactly the pairs that no forward authorises. As root, nft -c must accept
 * every generated table inside a network namespace. kHead and kTail bracket every expected table,
 * drop spells one whole-pair drop, and abc builds the relay whose peers are listed C, A, B.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relayhost/relayhost.h"
#include "openwrt_samples.h"
#include "script_tools.h"
#include "site/config.h"

namespace {


// Every relay table opens this way: the forward chain at priority -140 with policy accept, then an
// MSS clamp to the route MTU for TCP SYNs going from wg0 to wg0.
const std::string kHead =
    "table ip qv_sdwan_relay {\n"
    "\tchain forward {\n"
    "\t\ttype filter hook forward priority -140; policy accept;\n\n"
    "\t\t# 隧道内 TCP 压 MSS，否则大包被丢且无任何日志\n"
    "\t\tiifname \"wg0\" oifname \"wg0\" tcp flags syn tcp option maxseg size set rt mtu\n";
const std::string kTail = "\t}\n}\n";
// The strict block starts with kStrict and is followed by the drop rules. When no pair is left to
// drop, kAllAuthorised takes their place.
const std::string kStrict = "\n\t\t# 严格模式：未在 relay.forwards 里授权的站点对一律不通\n";
const std::string kAllAuthorised = "\t\t# 所有站点对都已授权，没有需要拦截的\n";

// One direction dropped whole. A comment naming a and b comes first, then a rule that drops new
// connections from net an to net bn on traffic that both enters and leaves wg0.
std::string drop(const std::string& a, const std::string& b, const std::string& an, const std::string& bn) {
  return "\t\t# " + a + " ✗ " + b + "\n\t\tiifname \"wg0\" oifname \"wg0\" ct state new ip saddr " + an +
         " ip daddr " + bn + " drop\n";
}

site::Forward fwd(std::string from, std::string to, std::vector<int32_t> ports = {}) {
  site::Forward f;
  f.From = std::move(from);
  f.To = std::move(to);
  f.Ports = std::move(ports);
  return f;
}

// Peers C, A and B are listed out of order. The expected drop rules still come out in the order A,
// B, C.
site::Config abc(std::vector<site::Forward> forwards, bool strict) {
  site::Config c = samples::Base("relay", "10.66.100.1/24", "");
  c.Peers = {samples::MakePeer("C", "", "10.66.3.0/24"), samples::MakePeer("A", "", "10.66.1.0/24"),
             samples::MakePeer("B", "", "10.66.2.0/24")};
  c.Relay.Forwards = std::move(forwards);
  c.Relay.Strict = strict;
  return c;
}

TEST(RelayNftRules, Tables) {
  // A port-limited forward drops new tcp/udp flows whose destination port is outside the set. Only
  // 80 and 443 pass, and the 443 given twice is written once.
  const std::string portRule =
      "\n\t\t# A → B：只放行 tcp/udp 目的端口 80, 443\n"
      "\t\tiifname \"wg0\" oifname \"wg0\" ct state new ip saddr 10.66.1.0/24 ip daddr 10.66.2.0/24 meta l4proto "
      "{ tcp, udp } th dport != { 80, 443 } drop\n";
  struct Case {
    std::string name;
    site::Config cfg;
    std::string want;
  };
  // resize(1) keeps only C, the first peer listed, so strict mode has no pair to drop.
  site::Config single = abc({}, true);
  single.Peers.resize(1);
  // Peers[0] is C. With its virtual net cleared, only the A and B drops remain.
  site::Config noNet = abc({}, true);
  noNet.Peers[0].VirtualNet.clear();
  // All six ordered pairs among A, B and C, so every direction is authorised.
  std::vector<site::Forward> all;
  for (std::string a : {"A", "B", "C"}) {
    for (std::string b : {"A", "B", "C"}) {
      if (a != b) all.push_back(fwd(a, b));
    }
  }
  Case cases[] = {
      {"no forwards, not strict", abc({}, false), kHead + kTail},
      {"ports deduplicated and sorted", abc({fwd("A", "B", {443, 80, 443})}, false), kHead + portRule + kTail},
      {"ends given as address and prefix resolve to the peer's own text",
       abc({fwd("10.66.1.77", "10.66.2.9/24", {443, 80})}, false),
       kHead +
           "\n\t\t# 10.66.1.77 → 10.66.2.9/24：只放行 tcp/udp 目的端口 80, 443\n"
           "\t\tiifname \"wg0\" oifname \"wg0\" ct state new ip saddr 10.66.1.0/24 ip daddr 10.66.2.0/24 meta "
           "l4proto { tcp, udp } th dport != { 80, 443 } drop\n" +
           kTail},
      {"consecutive ports as ranges, in comment and rule",
       abc({fwd("A", "B", {82, 80, 1, 65535, 443, 81, 65534, 444, 3})}, false),
       kHead +
           "\n\t\t# A → B：只放行 tcp/udp 目的端口 1, 3, 80-82, 443-444, 65534-65535\n"
           "\t\tiifname \"wg0\" oifname \"wg0\" ct state new ip saddr 10.66.1.0/24 ip daddr 10.66.2.0/24 meta "
           "l4proto { tcp, udp } th dport != { 1, 3, 80-82, 443-444, 65534-65535 } drop\n" +
           kTail},
      {"unresolvable forward adds nothing", abc({fwd("A", "10.66.9.0/24", {80})}, false), kHead + kTail},
      {"strict with one forward A to B", abc({fwd("A", "B")}, true),
       kHead + kStrict + drop("A", "C", "10.66.1.0/24", "10.66.3.0/24") +
           drop("B", "A", "10.66.2.0/24", "10.66.1.0/24") + drop("B", "C", "10.66.2.0/24", "10.66.3.0/24") +
           drop("C", "A", "10.66.3.0/24", "10.66.1.0/24") + drop("C", "B", "10.66.3.0/24", "10.66.2.0/24") + kTail},
      {"strict, the port-limited pair is not dropped whole", abc({fwd("A", "B", {443, 80, 443})}, true),
       kHead + portRule + kStrict + drop("A", "C", "10.66.1.0/24", "10.66.3.0/24") +
           drop("B", "A", "10.66.2.0/24", "10.66.1.0/24") + drop("B", "C", "10.66.2.0/24", "10.66.3.0/24") +
           drop("C", "A", "10.66.3.0/24", "10.66.1.0/24") + drop("C", "B", "10.66.3.0/24", "10.66.2.0/24") + kTail},
      {"strict, every pair authorised", abc(all, true), kHead + kStrict + kAllAuthorised + kTail},
      {"strict, one peer", single, kHead + kStrict + kAllAuthorised + kTail},
      {"strict, a peer without virtual net takes no part", noNet,
       kHead + kStrict + drop("A", "B", "10.66.1.0/24", "10.66.2.0/24") +
           drop("B", "A", "10.66.2.0/24", "10.66.1.0/24") + kTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relayhost::RelayNftRules(c.cfg), c.want);
  }
}

// branch and hub get an empty string even when strict mode and forwards are set.
TEST(RelayNftRules, OtherRolesGetNone) {
  for (const std::string role : {"branch", "hub"}) {
    site::Config c = abc({fwd("A", "B", {80})}, true);
    c.Role = role;
    EXPECT_EQ(relayhost::RelayNftRules(c), "") << role;
  }
}

TEST(RelayNftRules, StrictDropsAllButTheAuthorisedDirection) {
  const std::string t = relayhost::RelayNftRules(abc({fwd(" A ", "10.66.2.3"), fwd("C", "nowhere")}, true));
  EXPECT_EQ(t.find("# A ✗ B\n"), std::string::npos);
  for (const char* pair : {"# B ✗ A\n", "# C ✗ A\n", "# A ✗ C\n", "# B ✗ C\n", "# C ✗ B\n"}) {
    EXPECT_NE(t.find(pair), std::string::npos) << pair;
  }
}

site::Config compact(site::Config c) {
  c.Relay.Compact = true;
  return c;
}

// nft -c only checks each file, so the namespace's rule set is never changed.
TEST(RelayNftRules, NftAcceptsTheTables) {
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  testtools::Netns ns;
  ASSERT_TRUE(ns.ok()) << "ip netns add failed";
  testtools::TempDir dir;
  struct Case {
    std::string name;
    site::Config cfg;
  };
  // The last case gives A to B twice with overlapping ports. Compact output is only checked here,
  // by nft, not compared as text.
  Case cases[] = {
      {"plain", abc({}, false)},
      {"ports", abc({fwd("A", "B", {443, 80}), fwd("C", "A", {53})}, false)},
      {"port ranges", abc({fwd("A", "B", {443, 80, 81, 444, 1}), fwd("C", "A", {53, 54})}, false)},
      {"strict with ports", samples::Relay()},
      {"strict, all authorised", abc({fwd("A", "B"), fwd("B", "A"), fwd("A", "C"), fwd("C", "A"), fwd("B", "C"),
                                      fwd("C", "B")},
                                     true)},
      {"compact", compact(samples::Relay())},
      {"compact, all authorised", compact(abc({fwd("A", "B"), fwd("B", "A"), fwd("A", "C"), fwd("C", "A"),
                                               fwd("B", "C"), fwd("C", "B")},
                                              true))},
      {"compact, no forwards", compact(abc({}, true))},
      {"compact, port ranges",
       compact(abc({fwd("A", "B", {443, 80, 81, 444, 1}), fwd("A", "B", {81, 1, 444, 445}), fwd("C", "A", {1, 2})},
                   true))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file before nft reads it.
    const std::string f = dir.File("r.nft");
    testtools::WriteFile(f, relayhost::RelayNftRules(c.cfg));
    auto r = testtools::Run(ns.Exec("nft -c -f " + f));
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

}  // namespace
