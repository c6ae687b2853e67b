// The Linux relay host for real: generated scripts run by tests/relay_host_e2e.sh
// in network namespaces with WireGuard, iptables and nftables.
#include <gtest/gtest.h>

#include <string>

#include "relayhost/relayhost.h"
#include "relay_samples.h"
#include "script_tools.h"
#include "site/config.h"
#include "keys/keys.h"

namespace {

TEST(RelayHostE2E, SitesMeetThroughTheRelay) {
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for network and mount namespaces";
  auto relay = keys::GenerateKeypair();
  auto a = keys::GenerateKeypair();
  auto b = keys::GenerateKeypair();
  ASSERT_TRUE(relay && a && b);

  // Three configurations share one relay, its two sites and its address. The strict one differs
  // only in its relay settings: strict mode, plus a forward from site-a to site-b limited to port
  // 8080. The hub one differs only in its role.
  site::Config open;
  open.Role = "relay";
  open.IfName = "wg0";
  open.ListenPort = 51820;
  open.Address = "10.66.9.1/24";
  open.MTU = 1420;
  open.PrivateKey = relay->priv;
  open.Peers = {relaysamples::Peer("site-a", a->pub, "172.30.1.2:51821", "10.66.1.0/24"),
                relaysamples::Peer("site-b", b->pub, "172.30.2.2:51822", "10.66.2.0/24")};
  site::Config strict = open;
  strict.Relay.Strict = true;
  strict.Relay.Forwards = {relaysamples::Forward("site-a", "site-b", {8080})};
  site::Config hub = open;
  hub.Role = "hub";

  // Every generated script, every wg-quick file and the key file go into one temporary directory.
  // Its path is the only argument the shell script gets.
  testtools::TempDir work;
  testtools::WriteFile(work.File("apply_open.sh"), relayhost::ApplyLinux(open));
  testtools::WriteFile(work.File("apply_strict.sh"), relayhost::ApplyLinux(strict));
  testtools::WriteFile(work.File("apply_hub.sh"), relayhost::ApplyLinux(hub));
  testtools::WriteFile(work.File("teardown.sh"), relayhost::TeardownLinux(open));
  testtools::WriteFile(work.File("wg_open.conf"), relayhost::WGQuickConf(open));
  testtools::WriteFile(work.File("wg_strict.conf"), relayhost::WGQuickConf(strict));
  // The keys are written as single-quoted shell assignments, one per line.
  testtools::WriteFile(work.File("keys.env"), "RELAY_PUB='" + relay->pub + "'\nA_PRIV='" +
                                                  a->priv + "'\nB_PRIV='" + b->priv + "'\n");

  // timeout sends TERM after 300 s and KILL 5 s after that, so a hung run still ends and fails the
  // test.
  testtools::RunResult r = testtools::Run("timeout -k 5 300 sh " + std::string(VA_SOURCE_DIR) +
                                          "/tests/relay_host_e2e.sh " + work.path());
  // The run must exit with 0 and also print the "== passed" marker. The full output is attached to
  // either failure.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("== passed"), std::string::npos) << r.out;
}

}  // namespace
