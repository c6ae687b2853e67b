#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openwrt_samples.h"
#include "site/config.h"

namespace {

using Lines = std::vector<std::string>;

TEST(FirewallCommands, LinesPerRole) {
  struct Case {
    std::string role;
    size_t zone, port;
  };
  for (const Case& c : {Case{"branch", 21, 0}, Case{"hub", 25, 7}, Case{"relay", 25, 7}}) {
    SCOPED_TRACE(c.role);
    sdwan::Config cfg = samples::Base(c.role, "10.66.3.1/24", "");
    const Lines zone = cfg.FirewallCommands("lan");
    EXPECT_EQ(zone.size(), c.zone);
    EXPECT_EQ(cfg.AllowPortCommands("wan").size(), c.port);
    EXPECT_EQ(zone[6], "uci add_list firewall.sdwan.device='wg0'");
    if (c.zone == 25) {
      EXPECT_EQ(Lines(zone.begin() + 21, zone.end()),
                (Lines{"uci del firewall.sdwan2sdwan", "uci set firewall.sdwan2sdwan=forwarding",
                       "uci set firewall.sdwan2sdwan.src='sdwan'", "uci set firewall.sdwan2sdwan.dest='sdwan'"}));
    }
  }
}

TEST(FirewallCommands, ZoneNamesAndPort) {
  sdwan::Config cfg = samples::Base("hub", "10.66.0.1/24", "");
  struct Case {
    std::string lanZone, wanZone, lan, wan;
  };
  for (const Case& c : {Case{"", "", "'lan'", "'wan'"}, Case{"lan2", "wwan", "'lan2'", "'wwan'"}}) {
    SCOPED_TRACE(c.lanZone);
    const Lines zone = cfg.FirewallCommands(c.lanZone);
    const Lines port = cfg.AllowPortCommands(c.wanZone);
    EXPECT_EQ(zone[16], "uci set firewall.sdwan2lan.dest=" + c.lan);
    EXPECT_EQ(zone[19], "uci set firewall.lan2sdwan.src=" + c.lan);
    EXPECT_EQ(port[3], "uci set firewall.sdwan_in.src=" + c.wan);
  }
  EXPECT_EQ(cfg.AllowPortCommands("wan"),
            (Lines{"uci del firewall.sdwan_in", "uci set firewall.sdwan_in=rule",
                   "uci set firewall.sdwan_in.name='allow-wireguard-in'", "uci set firewall.sdwan_in.src='wan'",
                   "uci set firewall.sdwan_in.proto='udp'", "uci set firewall.sdwan_in.dest_port='51820'",
                   "uci set firewall.sdwan_in.target='ACCEPT'"}));
  cfg.ListenPort = 0;
  EXPECT_EQ(cfg.AllowPortCommands("wan")[5], "uci set firewall.sdwan_in.dest_port='0'");
}

TEST(FirewallCommands, BroadcastRule) {
  struct Case {
    std::string name;
    bool enable;
    std::vector<int32_t> ports, extra;
    Lines want;
  };
  const std::string del = "uci del firewall.sdwan_bcast";
  auto rule = [&](std::string ports) {
    return Lines{del,
                 "uci set firewall.sdwan_bcast=rule",
                 "uci set firewall.sdwan_bcast.name='allow-sdwan-bcast'",
                 "uci set firewall.sdwan_bcast.src='sdwan'",
                 "uci set firewall.sdwan_bcast.proto='udp'",
                 "uci set firewall.sdwan_bcast.dest_port='" + ports + "'",
                 "uci set firewall.sdwan_bcast.target='ACCEPT'"};
  };
  Case cases[] = {
      {"off: only the deletion", false, {5353}, {}, {del}},
      {"ports and extra ports, unique and sorted", true, {37020, 37810, 3702, 5353, 8000}, {1900, 5353},
       rule("1900 3702 5353 8000 37020 37810")},
      {"extra ports alone", true, {}, {9999}, rule("9999")},
      {"no ports: no rule that would open every port", true, {}, {}, {del}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdwan::Config cfg = samples::Base("branch", "10.66.3.1/24", "");
    cfg.Broadcast.Enable = c.enable;
    cfg.Broadcast.Ports = c.ports;
    cfg.Broadcast.ExtraPorts = c.extra;
    EXPECT_EQ(cfg.BroadcastAllowCommands(), c.want);
  }
}

}  // namespace
