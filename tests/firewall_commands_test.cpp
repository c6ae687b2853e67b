#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openwrt/names.h"
#include "openwrt/openwrt.h"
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
    site::Config cfg = samples::Base(c.role, "10.66.3.1/24", "");
    const Lines zone = openwrt::FirewallCommands(cfg);
    EXPECT_EQ(zone.size(), c.zone);
    EXPECT_EQ(openwrt::AllowPortCommands(cfg).size(), c.port);
    EXPECT_EQ(zone[6], "uci add_list firewall.sdwan.device='wg0'");
    if (c.zone == 25) {
      EXPECT_EQ(Lines(zone.begin() + 21, zone.end()),
                (Lines{"uci del firewall.sdwan2sdwan", "uci set firewall.sdwan2sdwan=forwarding",
                       "uci set firewall.sdwan2sdwan.src='sdwan'", "uci set firewall.sdwan2sdwan.dest='sdwan'"}));
    }
  }
}

TEST(FirewallCommands, ZoneNamesAndPort) {
  site::Config cfg = samples::Base("hub", "10.66.0.1/24", "");
  const Lines zone = openwrt::FirewallCommands(cfg);
  const Lines port = openwrt::AllowPortCommands(cfg);
  EXPECT_EQ(zone[16], "uci set firewall.sdwan2lan.dest='lan'");
  EXPECT_EQ(zone[19], "uci set firewall.lan2sdwan.src='lan'");
  EXPECT_EQ(port[3], "uci set firewall.sdwan_in.src='wan'");
}

// The teardown deletes the sections it knows; a section written here but
// missing there would stay on routers after the site is disabled.
TEST(FirewallCommands, EverySectionIsOneTheTeardownDeletes) {
  site::Config cfg = samples::Base("hub", "10.66.0.1/24", "");
  cfg.Broadcast.Enable = true;
  cfg.Broadcast.Ports = {5353};
  Lines all = openwrt::FirewallCommands(cfg);
  for (const Lines& more : {openwrt::AllowPortCommands(cfg), openwrt::BroadcastAllowCommands(cfg)}) {
    all.insert(all.end(), more.begin(), more.end());
  }
  for (const std::string& l : all) {
    const std::string_view rest = std::string_view(l).substr(l.find("firewall.") + 9);
    const std::string_view section = rest.substr(0, rest.find_first_of(".="));
    EXPECT_NE(std::find(openwrt::kFirewallSections.begin(), openwrt::kFirewallSections.end(), section),
              openwrt::kFirewallSections.end())
        << l;
  }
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
    site::Config cfg = samples::Base("branch", "10.66.3.1/24", "");
    cfg.Broadcast.Enable = c.enable;
    cfg.Broadcast.Ports = c.ports;
    cfg.Broadcast.ExtraPorts = c.extra;
    EXPECT_EQ(openwrt::BroadcastAllowCommands(cfg), c.want);
  }
}

}  // namespace
