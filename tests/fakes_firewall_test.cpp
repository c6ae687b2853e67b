// The fw4 stand-in decides what passes in the lab, so its rendering of the
// firewall sections must put each section where fw4 puts it, and load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "script_tools.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using testtools::RunResult;
using testtools::Stderr;

// The lab's base firewall with the sections that a hub's apply script adds.
constexpr const char* kFirewall = R"(
config defaults
	option input 'REJECT'
	option output 'ACCEPT'
	option forward 'REJECT'

config zone
	option name 'lan'
	list network 'lan'
	option input 'ACCEPT'
	option output 'ACCEPT'
	option forward 'ACCEPT'

config zone
	option name 'wan'
	list network 'wan'
	option input 'REJECT'
	option output 'ACCEPT'
	option forward 'REJECT'
	option masq '1'

config forwarding
	option src 'lan'
	option dest 'wan'

config zone 'sdwan'
	option name 'sdwan'
	option input 'REJECT'
	option output 'ACCEPT'
	option forward 'REJECT'
	list device 'wg0'

config rule 'sdwan_ping'
	option name 'allow-sdwan-ping'
	option src 'sdwan'
	option proto 'icmp'
	option target 'ACCEPT'

config forwarding 'sdwan2lan'
	option src 'sdwan'
	option dest 'lan'

config forwarding 'lan2sdwan'
	option src 'lan'
	option dest 'sdwan'

config forwarding 'sdwan2sdwan'
	option src 'sdwan'
	option dest 'sdwan'

config rule 'sdwan_in'
	option name 'allow-wireguard-in'
	option src 'wan'
	option proto 'udp'
	option dest_port '51820'
	option target 'ACCEPT'

config rule 'orphan'
	option src 'nosuchzone'
	option target 'ACCEPT'
)";

constexpr const char* kNetwork = R"(
config interface 'lan'
	option device 'br-lan'
	option proto 'static'

config interface 'wan'
	option device 'wan'
	option proto 'static'

config interface 'wg0'
	option proto 'wireguard'
)";

class FakeFirewall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    std::ofstream(dir_ / "firewall") << kFirewall;
    std::ofstream(dir_ / "network") << kNetwork;
  }

  std::string render() {
    RunResult r =
        testtools::Run("UCI_CONFIG_DIR=" + dir_.string() + " " + VA_SOURCE_DIR "/tests/fakes/firewall print", Stderr::Apart);
    EXPECT_EQ(r.status, 0);
    return r.out;
  }

  // The body of one chain, its lines without indentation.
  static std::vector<std::string> chain(const std::string& rules, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(rules);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
      if (line == "\tchain " + name + " {") {
        inside = true;
        continue;
      }
      if (!inside) continue;
      if (line == "\t}") break;
      lines.push_back(line.substr(line.find_first_not_of('\t')));
    }
    return lines;
  }

  testtools::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(FakeFirewall, SectionsLandInFw4Chains) {
  const std::string rules = render();
  struct Case {
    std::string chain;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"input",
       {"type filter hook input priority filter; policy drop;",
        "iif \"lo\" accept comment \"!fw4: Accept traffic from loopback\"",
        "ct state established,related accept", "iifname { \"br-lan\" } jump input_lan",
        "iifname { \"wan\" } jump input_wan", "iifname { \"wg0\" } jump input_sdwan", "jump handle_reject"}},
      {"input_sdwan",
       {"meta l4proto { icmp, ipv6-icmp } counter accept comment \"!fw4: allow-sdwan-ping\"",
        "jump reject_from_sdwan"}},
      {"input_wan",
       {"meta l4proto udp udp dport 51820 counter accept comment \"!fw4: allow-wireguard-in\"",
        "jump reject_from_wan"}},
      {"forward_sdwan",
       {"jump accept_to_lan comment \"!fw4: Accept sdwan to lan forwarding\"",
        "jump accept_to_sdwan comment \"!fw4: Accept sdwan to sdwan forwarding\"", "jump reject_to_sdwan"}},
      {"forward_lan",
       {"jump accept_to_wan comment \"!fw4: Accept lan to wan forwarding\"",
        "jump accept_to_sdwan comment \"!fw4: Accept lan to sdwan forwarding\"", "jump accept_to_lan"}},
      {"accept_to_sdwan", {"oifname { \"wg0\" } counter accept"}},
      {"reject_to_sdwan", {"oifname { \"wg0\" } counter jump handle_reject"}},
      {"srcnat_wan", {"meta nfproto ipv4 masquerade comment \"!fw4: Masquerade IPv4 wan traffic\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    EXPECT_EQ(chain(rules, c.chain), c.want);
  }
  EXPECT_EQ(rules.find("nosuchzone"), std::string::npos) << "rules of unknown zones are left out";
}

TEST_F(FakeFirewall, LoadsAndReloadsInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string ns = "va_fakefw_" + std::to_string(getpid());
  ASSERT_EQ(testtools::Run("ip netns add " + ns, Stderr::Apart).status, 0);
  const std::string in = "ip netns exec " + ns + " env UCI_CONFIG_DIR=" + dir_.string() + " ";
  const std::string fw = std::string(VA_SOURCE_DIR) + "/tests/fakes/firewall";
  EXPECT_EQ(testtools::Run(in + fw + " start", Stderr::Apart).status, 0);
  EXPECT_EQ(testtools::Run(in + "nft add table ip later", Stderr::Apart).status, 0);
  EXPECT_EQ(testtools::Run(in + fw + " reload", Stderr::Apart).status, 0);
  RunResult tables = testtools::Run(in + "nft list tables", Stderr::Apart);
  EXPECT_EQ(tables.out, "table inet fw4\ntable ip later\n") << "a reload keeps the table's place";
  EXPECT_EQ(testtools::Run(in + "cat /proc/sys/net/ipv4/ip_forward", Stderr::Apart).out, "1\n");
  EXPECT_EQ(testtools::Run(in + fw + " stop", Stderr::Apart).status, 0);
  EXPECT_EQ(testtools::Run(in + "nft list tables", Stderr::Apart).out, "") << "fw4's stop flushes the whole ruleset";
  testtools::Run("ip netns del " + ns, Stderr::Apart);
}

// Which includes each stand-in runs for each action, and fw3's restart
// flushing chains that are not its own.
TEST_F(FakeFirewall, RunsIncludesAsEachFirewallDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string log = (dir_ / "ran").string();
  std::string sections;
  for (auto [name, options] : {std::pair<std::string, std::string>{"a", "fw4_compatible '1'\n\toption reload '1'"},
                               {"b", "enabled '1'"},
                               {"c", "reload '1'"},
                               {"d", "enabled '0'\n\toption fw4_compatible '1'\n\toption reload '1'"}}) {
    const std::string script = (dir_ / ("inc_" + name + ".sh")).string();
    std::ofstream(script) << "echo " << name << " >>" << log << "\n";
    sections += "\nconfig include 'inc_" + name + "'\n\toption type 'script'\n\toption path '" + script +
                "'\n\toption " + options + "\n";
  }
  std::ofstream(dir_ / "firewall", std::ios::app) << sections;
  struct Case {
    std::string standIn, action, ran;
  } cases[] = {
      {"firewall", "start", "a\n"},           {"firewall", "restart", "a\n"},
      {"firewall", "reload", "a\n"},          {"firewall3", "start", "a\nb\nc\n"},
      {"firewall3", "restart", "a\nb\nc\n"}, {"firewall3", "reload", "a\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standIn + " " + c.action);
    testtools::Netns ns;
    ASSERT_TRUE(ns.ok());
    const std::string env = "env UCI_CONFIG_DIR=" + dir_.string() + " ";
    const std::string fw = std::string(VA_SOURCE_DIR) + "/tests/fakes/" + c.standIn;
    std::filesystem::remove(log);
    ASSERT_EQ(testtools::Run(ns.Exec("iptables -t nat -N qv_x")).status, 0);
    ASSERT_EQ(testtools::Run(ns.Exec("iptables -t nat -I PREROUTING -j qv_x")).status, 0);
    auto r = testtools::Run(ns.Exec(env + fw + " " + c.action));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testtools::ReadFile(log), c.ran);
    const bool flushed = c.standIn == "firewall3" && c.action == "restart";
    auto chains = testtools::Run(ns.Exec("iptables -t nat -S"));
    EXPECT_EQ(chains.out.find("qv_x") == std::string::npos, flushed) << chains.out;
  }
}

}  // namespace
