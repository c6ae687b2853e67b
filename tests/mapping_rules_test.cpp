/*
 * Checks the OpenWrt NAT rules built from a site config, in both nftables and iptables form.
 * mapRule and iptNetmapTarget decide whether the site's virtual net can be mapped one-to-one onto
 * its LAN. NftRules and IptablesRules render whole rule sets around that choice, adding the
 * mapping, the SNAT lines and the MSS clamp only when their inputs allow. Full outputs are
 * compared byte for byte and optional lines by substring, and nft itself checks the nftables text
 * inside a network namespace.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "openwrt/openwrt.h"
#include "openwrt_samples.h"
#include "script_tools.h"
#include "site/config.h"

namespace {


TEST(MapRule, Targets) {
  struct Case {
    std::string vnet, lan;
    std::optional<std::string> nft, ipt;
  };
  Case cases[] = {
      {"10.66.3.0/24", "192.168.50.0/24", "ip daddr & 0.0.0.255 | 192.168.50.0", "192.168.50.0/24"},
      {"10.66.3.0/24", "192.168.50.1/24", "ip daddr & 0.0.0.255 | 192.168.50.0", "192.168.50.0/24"},
      {"10.66.0.0/16", "172.16.0.0/16", "ip daddr & 0.0.255.255 | 172.16.0.0", "172.16.0.0/16"},
      {"10.66.3.0/31", "192.168.50.6/31", "ip daddr & 0.0.0.1 | 192.168.50.6", "192.168.50.6/31"},
      {"10.66.3.0/24", "192.168.50.10/32", "192.168.50.10", "192.168.50.10/32"},
      {"10.66.3.7/32", "192.168.50.10/32", "192.168.50.10", "192.168.50.10/32"},
      {"10.66.3.0/24", "192.168.0.0/16", std::nullopt, std::nullopt},
      {"0.0.0.0/0", "0.0.0.0/0", std::nullopt, std::nullopt},
      {"10.66.3.0/24", "fd00::/24", std::nullopt, std::nullopt},
      {"fd00::/120", "192.168.50.10/32", std::nullopt, std::nullopt},
      {"10.66.3.0/24", "192.168.050.0/24", std::nullopt, std::nullopt},
      {"10.66.3.0", "192.168.50.0/24", std::nullopt, std::nullopt},
      {"10.66.3.0/24", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vnet + " -> " + c.lan);
    // Both renderings must agree on the same inputs: either both give a target or neither does.
    EXPECT_EQ(openwrt::mapRule(c.vnet, c.lan), c.nft);
    EXPECT_EQ(openwrt::iptNetmapTarget(c.vnet, c.lan), c.ipt);
  }
}

TEST(LocalLANNets, OnlyAParsingPrefixAsWritten) {
  for (auto [lan, want] : {std::pair<std::string, std::vector<std::string>>{"192.168.50.1/24", {"192.168.50.1/24"}},
                          {"", {}}, {"192.168.50.1", {}}, {"bogus/24", {}}}) {
    SCOPED_TRACE(lan);
    // The LAN prefix is returned as written, host bits included, and only if it parses; otherwise
    // the list is empty.
    EXPECT_EQ(openwrt::localLANNets(samples::Base("hub", "10.66.0.1/24", lan)), want);
  }
}

TEST(NftRules, FullTable) {
  site::Config c = samples::Base("branch", "10.66.3.1/24", "192.168.50.0/24");
  // The mapping sits in prerouting and two SNATs in postrouting: tunnel sources reaching the LAN
  // take the router's LAN address, LAN sources entering the tunnel take the site's tunnel address
  // without its length, and SYNs leaving wg0 get their MSS clamped to the route MTU.
  EXPECT_EQ(openwrt::NftRules(c, "br-lan", "192.168.50.1"), R"(table ip qv_sdwan {
	chain prerouting {
		type nat hook prerouting priority dstnat; policy accept;
		# 本站：10.66.3.0/24 → 192.168.50.0/24（netmap，保留主机位）
		iifname "wg0" ip daddr 10.66.3.0/24 dnat to ip daddr & 0.0.0.255 | 192.168.50.0
	}

	chain postrouting {
		type nat hook postrouting priority srcnat; policy accept;
		# 隧道源地址 → 本机 LAN 地址，保证回程经过 conntrack
		oifname "br-lan" ip saddr 10.66.0.0/16 snat ip to 192.168.50.1
		oifname "wg0" ip saddr 192.168.50.0/24 ip daddr 10.66.0.0/16 snat ip to 10.66.3.1
	}

	chain forward {
		type filter hook forward priority -140; policy accept;
		oifname "wg0" tcp flags syn tcp option maxseg size set rt mtu
	}
}
)");
}

TEST(IptablesRules, FullFragment) {
  site::Config c = samples::Base("hub", "10.66.3.1/24", "192.168.50.0/24");
  // Custom chains are created if missing and then flushed, and each jump is inserted only when -C
  // finds it absent, so the fragment can run again without duplicating rules; the NETMAP and
  // TCPMSS lines ignore their own failure with || true.
  EXPECT_EQ(openwrt::IptablesRules(c, "br-lan", "192.168.50.1"), R"(IPT=/usr/sbin/iptables
# 自定义链：每次 -F 重建，jump 用 -C 检测，fw3 reload 后自动补回
$IPT -t nat -N qv_sdwan_pre 2>/dev/null; $IPT -t nat -F qv_sdwan_pre 2>/dev/null
$IPT -t nat -C PREROUTING -j qv_sdwan_pre 2>/dev/null || $IPT -t nat -I PREROUTING 1 -j qv_sdwan_pre
$IPT -t nat -N qv_sdwan_post 2>/dev/null; $IPT -t nat -F qv_sdwan_post 2>/dev/null
$IPT -t nat -C POSTROUTING -j qv_sdwan_post 2>/dev/null || $IPT -t nat -I POSTROUTING 1 -j qv_sdwan_post
# 本站 10.66.3.0/24 → 192.168.50.0/24（保留主机位）
$IPT -t nat -A qv_sdwan_pre -i wg0 -d 10.66.3.0/24 -j NETMAP --to 192.168.50.0/24 2>/dev/null || true
$IPT -t nat -A qv_sdwan_post -o br-lan -s 10.66.0.0/16 -j SNAT --to-source 192.168.50.1
$IPT -t nat -A qv_sdwan_post -o wg0 -s 192.168.50.0/24 -d 10.66.0.0/16 -j SNAT --to-source 10.66.3.1
$IPT -t mangle -N qv_sdwan_mss 2>/dev/null; $IPT -t mangle -F qv_sdwan_mss 2>/dev/null
$IPT -t mangle -C FORWARD -j qv_sdwan_mss 2>/dev/null || $IPT -t mangle -I FORWARD 1 -j qv_sdwan_mss
$IPT -t mangle -A qv_sdwan_mss -o wg0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu 2>/dev/null || true
)");
}

// Which optional lines each input gives, in both renderings.
TEST(MappingRules, OptionalLines) {
  struct Case {
    std::string name, address, lan, lanIf, lanIP;
    std::vector<std::string> nft, ipt;  // lines that must be present; absent ones below
    std::vector<std::string> notNft, notIpt;
  };
  Case cases[] = {
      {"host bits in the LAN net",
       "10.66.3.1/24",
       "192.168.50.1/24",
       "br-lan",
       "192.168.50.1",
       {"\t\t# 本站：10.66.3.0/24 → 192.168.50.1/24（netmap，保留主机位）\n",
        "\t\tiifname \"wg0\" ip daddr 10.66.3.0/24 dnat to ip daddr & 0.0.0.255 | 192.168.50.0\n",
        "\t\toifname \"wg0\" ip saddr 192.168.50.1/24 ip daddr 10.66.0.0/16 snat ip to 10.66.3.1\n"},
       {"$IPT -t nat -A qv_sdwan_pre -i wg0 -d 10.66.3.0/24 -j NETMAP --to 192.168.50.0/24 2>/dev/null || true\n",
        "$IPT -t nat -A qv_sdwan_post -o wg0 -s 192.168.50.1/24 -d 10.66.0.0/16 -j SNAT --to-source 10.66.3.1\n"},
       {},
       {}},
      {"single host LAN",
       "10.66.3.1/24",
       "192.168.50.10/32",
       "br-lan",
       "192.168.50.1",
       {"\t\tiifname \"wg0\" ip daddr 10.66.3.0/24 dnat to 192.168.50.10\n"},
       {"# 本站 10.66.3.0/24 → 192.168.50.10/32（保留主机位）\n",
        "$IPT -t nat -A qv_sdwan_pre -i wg0 -d 10.66.3.0/24 -j DNAT --to-destination 192.168.50.10 2>/dev/null || "
        "true\n"},
       {},
       {"NETMAP"}},
      {"lengths differ: no mapping, both SNATs",
       "10.66.3.1/24",
       "192.168.0.0/16",
       "br-lan",
       "192.168.0.1",
       {"snat ip to 192.168.0.1\n", "snat ip to 10.66.3.1\n"},
       {"--to-source 192.168.0.1\n", "--to-source 10.66.3.1\n"},
       {"dnat", "本站"},
       {"NETMAP", "DNAT", "本站"}},
      {"no LAN net, no LAN address",
       "10.66.3.1/24",
       "",
       "br-lan",
       "",
       {"\t\ttype nat hook prerouting priority dstnat; policy accept;\n\t}\n\n\tchain postrouting {\n\t\ttype nat hook "
        "postrouting priority srcnat; policy accept;\n\t}\n"},
       {},
       {"snat", "dnat", "conntrack"},
       {"SNAT", "NETMAP", "DNAT"}},
      {"LAN net does not parse",
       "10.66.3.1/24",
       "192.168.50.0",
       "br-lan",
       "192.168.50.1",
       {"snat ip to 192.168.50.1\n"},
       {"--to-source 192.168.50.1\n"},
       {"dnat", "10.66.3.1\n"},
       {"NETMAP", "DNAT", "10.66.3.1\n"}},
  };
  // Both SNATs survive a LAN that cannot be mapped; a LAN that does not parse keeps the SNAT to
  // lanIP but loses the one to the tunnel address, and with neither LAN nor lanIP both chains are
  // left with only their headers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site::Config cfg = samples::Base("hub", c.address, c.lan);
    const std::string nft = openwrt::NftRules(cfg, c.lanIf, c.lanIP);
    const std::string ipt = openwrt::IptablesRules(cfg, c.lanIf, c.lanIP);
    for (const auto& l : c.nft) EXPECT_NE(nft.find(l), std::string::npos) << l;
    for (const auto& l : c.ipt) EXPECT_NE(ipt.find(l), std::string::npos) << l;
    for (const auto& l : c.notNft) EXPECT_EQ(nft.find(l), std::string::npos) << l;
    for (const auto& l : c.notIpt) EXPECT_EQ(ipt.find(l), std::string::npos) << l;
  }
}

TEST(MappingRules, RelayGetsNone) {
  site::Config c = samples::Relay();
  // A relay-role config yields empty text in both forms, so no table or chains are written.
  EXPECT_EQ(openwrt::NftRules(c, "br-lan", "192.168.1.1"), "");
  EXPECT_EQ(openwrt::IptablesRules(c, "br-lan", "192.168.1.1"), "");
}

// nft itself accepts every table shape, in a namespace of its own.
TEST(MappingRules, NftAcceptsTheTables) {
  // nft -c only parses and checks the file, run in its own namespace so the host is untouched;
  // creating that namespace needs root, otherwise the test is skipped.
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  testtools::Netns ns;
  ASSERT_TRUE(ns.ok()) << "ip netns add failed";
  testtools::TempDir dir;
  struct Case {
    std::string name, role, address, lan, lanIf, lanIP;
  };
  Case cases[] = {
      {"hub with mapping", "hub", "10.66.0.1/24", "192.168.10.0/24", "br-lan", "192.168.10.1"},
      {"branch, host bits", "branch", "10.66.3.1/24", "192.168.50.1/24", "br-lan", "192.168.50.1"},
      {"single host LAN", "branch", "10.66.3.1/24", "192.168.50.10/32", "br-lan", "192.168.50.1"},
      {"/16 mapping", "hub", "10.66.0.1/16", "172.16.0.0/16", "br-lan", "172.16.0.1"},
      {"no mapping at all", "branch", "10.66.3.1/24", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = dir.File("t.nft");
    testtools::WriteFile(f, openwrt::NftRules(samples::Base(c.role, c.address, c.lan), c.lanIf, c.lanIP));
    auto r = testtools::Run(ns.Exec("nft -c -f " + f));
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

}  // namespace
