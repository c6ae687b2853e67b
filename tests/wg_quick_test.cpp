/*
 * Checks that relayhost::WGQuickConf turns a site::Config into the exact expected wg-quick text.
 * It is checked three ways: against a golden file for the sample relay, against inline strings for
 * edge cases, and by feeding its output to the real wg-quick tool.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relayhost/relayhost.h"
#include "relay_samples.h"
#include "script_tools.h"
#include "site/config.h"

namespace {

using relaysamples::kPubA;
using relaysamples::kPubB;
using relaysamples::kRelayPriv;
using relaysamples::Peer;

// Builds a minimal config for a role on wg0 with the relay key. Port, address, MTU and peers keep
// their defaults, which the first case expects to print as ListenPort = 0 only.
site::Config bare(std::string role) {
  site::Config c;
  c.Role = std::move(role);
  c.IfName = "wg0";
  c.PrivateKey = kRelayPriv;
  return c;
}

TEST(WGQuick, RelayGolden) {
  site::Config c = relaysamples::Relay();
  const auto before = c.Peers;
  testtools::ExpectGolden("wg_quick_relay.conf", relayhost::WGQuickConf(c));
  EXPECT_EQ(c.Peers, before);  // the configuration's own order stays
}

TEST(WGQuick, Cases) {
  std::string priv = kRelayPriv;
  std::string a = kPubA;
  std::string b = kPubB;
  struct Case {
    std::string name;
    site::Config cfg;
    std::string want;
  };
  std::vector<Case> cases;
  {
    site::Config c = bare("relay");
    // The expected text holds the bare key, so the surrounding spaces and newline must be trimmed.
    c.PrivateKey = " " + priv + " \n";
    cases.push_back({"no peers, no address, port 0, no MTU", c,
                     "[Interface]\nPrivateKey = " + priv +
                         "\nListenPort = 0\n# 由 va-duvov 生成（role=relay，if=wg0）\n"});
  }
  {
    site::Config c = bare("hub");
    c.ListenPort = 51820;
    c.Address = "10.66.0.1/24";
    c.MTU = -1;
    // The peers are given as z, y, x but expected as x, y, z, so they are sorted by name. On a
    // hub, keepalive 0 and -1 both drop the line, and y's empty nets fall back to its LANNet.
    c.Peers = {Peer("z", a, "", "10.66.4.0/24", 0), Peer("y", b, "", "", -1),
               Peer("x", a, " 192.0.2.1:51820 ", "10.66.3.0/24", 15)};
    c.Peers[1].LANNet = "192.168.77.0/24";
    cases.push_back({"hub keepalives, LAN net fallback, endpoint kept as written", c,
                     "[Interface]\nPrivateKey = " + priv +
                         "\nListenPort = 51820\nAddress = 10.66.0.1/24\n"
                         "# 由 va-duvov 生成（role=hub，if=wg0）\n"
                         "\n[Peer]\n# x\nPublicKey = " + a +
                         "\nEndpoint =  192.0.2.1:51820 \nAllowedIPs = 10.66.3.0/24\n"
                         "PersistentKeepalive = 15\n"
                         "\n[Peer]\n# y\nPublicKey = " + b +
                         "\nAllowedIPs = 192.168.77.0/24\n"
                         "\n[Peer]\n# z\nPublicKey = " + a + "\nAllowedIPs = 10.66.4.0/24\n"});
  }
  {
    site::Config c = bare("branch");
    c.IfName = "wg1";
    c.ListenPort = 51821;
    c.MTU = 1380;
    c.Transit.Enable = true;
    c.Transit.Via = "hub";
    c.Peers = {Peer("hub", a, "198.51.100.7:51820", "10.66.0.0/24"), Peer("", b, "", "", 0)};
    cases.push_back({"transit peer, nameless peer without nets", c,
                     "[Interface]\nPrivateKey = " + priv +
                         "\nListenPort = 51821\nMTU = 1380\n"
                         "# 由 va-duvov 生成（role=branch，if=wg1）\n"
                         "\n[Peer]\nPublicKey = " + b + "\nPersistentKeepalive = 25\n"
                         "\n[Peer]\n# hub\nPublicKey = " + a +
                         "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 10.66.0.0/16\n"
                         "PersistentKeepalive = 25\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = relayhost::WGQuickConf(c.cfg);
    EXPECT_EQ(got, c.want);
  }
}

// wg-quick itself must take every file we write.
TEST(WGQuick, WgQuickStripAccepts) {
  site::Config open = relaysamples::OpenRelay();
  site::Config noPeers = bare("relay");
  for (const site::Config& c : {relaysamples::Relay(), open, noPeers}) {
    testtools::TempDir dir;
    std::string path = dir.File(c.IfName + ".conf");
    testtools::WriteFile(path, relayhost::WGQuickConf(c));
    testtools::RunResult r = testtools::Run("wg-quick strip " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    // The key line must survive wg-quick's parsing.
    EXPECT_NE(r.out.find("PrivateKey = " + std::string(kRelayPriv)), std::string::npos) << r.out;
  }
}

}  // namespace
