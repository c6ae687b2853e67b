/*
 * Pins openwrt::Teardown: each backend's script must match its golden file and draw no complaint
 * from the shell checker, and the script may change only with the interface name and the firewall
 * backend.
 */
#include <gtest/gtest.h>

#include <string>

#include "openwrt/openwrt.h"
#include "openwrt_samples.h"
#include "script_tools.h"
#include "site/config.h"

namespace {

TEST(Teardown, GoldenScripts) {
  // An empty backend yields the nft script, so it is compared with the nft golden file.
  for (auto [file, backend] : {std::pair<std::string, std::string>{"teardown_nft.sh", ""},
                              {"teardown_iptables.sh", "iptables"}}) {
    SCOPED_TRACE(file);
    site::Config c = samples::Hub(backend);
    const std::string script = openwrt::Teardown(c);
    testtools::ExpectGolden(file, script);
    EXPECT_EQ(testtools::ShellComplaints(script), "");
  }
}

TEST(Teardown, DependsOnlyOnInterfaceAndBackend) {
  site::Config hub = samples::Hub("");
  struct Case {
    std::string name, ifname, backend;
    bool sameAsHub;
  };
  // Only a lowercase "iptables" switches backend: "nft" and "IPTABLES" both give the hub's script,
  // and an empty interface name gives the same script as wg0.
  Case cases[] = {
      {"a branch with the same interface", "wg0", "", true},
      {"nft backend named", "wg0", "nft", true},
      {"iptables in capitals", "wg0", "IPTABLES", true},
      {"empty interface name means wg0", "", "", true},
      {"iptables", "wg0", "iptables", false},
      {"other interface", "wg1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site::Config other = samples::Branch(true);
    other.IfName = c.ifname;
    other.FirewallBackend = c.backend;
    EXPECT_EQ(openwrt::Teardown(other) == openwrt::Teardown(hub), c.sameAsHub);
  }
  site::Config ipt = samples::Hub("iptables");
  EXPECT_EQ(openwrt::Teardown(ipt).find("nft "), std::string::npos);
  EXPECT_EQ(openwrt::Teardown(hub).find("iptables "), std::string::npos);
}

}  // namespace
