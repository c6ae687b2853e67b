/*
 * Pins the uci command lines openwrt::UCICommands builds from a site config. Every list begins by
 * deleting sixteen peer slots and the wg0 section, then rewrites the interface and one
 * wireguard_wg0 section per peer, numbered from slot 0. Simple configs are compared as whole
 * lists. Richer ones are cut down to one slot's lines, so each case checks only how that peer is
 * rendered: its order, endpoint split, keepalive, allowed networks and quoting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "openwrt/openwrt.h"
#include "openwrt_samples.h"
#include "site/config.h"

namespace {

using Lines = std::vector<std::string>;

// The sixteen deletions of slots 0 to 15 that head every list, whatever the number of peers.
Lines peerDeletions() {
  Lines out;
  for (int i = 0; i < 16; ++i) out.push_back("uci del network.wg0_peer" + std::to_string(i));
  return out;
}

// Takes a by value and appends b, so the shared deletion list is copied for each expectation.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The lines of one peer section, j its slot.
Lines peerLines(const Lines& all, int j) {
  // Requiring "=" or "." after the slot keeps slot 1 from collecting slot 10's lines, since
  // "network.wg0_peer1" is a prefix of "network.wg0_peer10".
  const std::string pre = "network.wg0_peer" + std::to_string(j);
  Lines out;
  for (const auto& l : all) {
    // Deletions name every slot up to 15 and would otherwise land in each slot's lines.
    if (l.starts_with("uci del ")) continue;
    if (l.find(pre + "=") != std::string::npos || l.find(pre + ".") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(UCICommands, BranchWithOneHub) {
  site::Config c = samples::Base("branch", "10.66.3.1/24", "192.168.50.0/24");
  c.Peers = {samples::MakePeer("hub", "198.51.100.7:51820", "10.66.0.0/24")};
  const std::string pk = c.Peers[0].PublicKey;
  Lines want = concat(peerDeletions(), {
                                           "uci del network.wg0",
                                           "uci set network.wg0=interface",
                                           "uci set network.wg0.proto='wireguard'",
                                           std::string("uci set network.wg0.private_key='") + samples::kPriv + "'",
                                           "uci set network.wg0.listen_port='51820'",
                                           "uci set network.wg0.mtu='1420'",
                                           "uci set network.wg0.nohostroute='1'",
                                           "uci add_list network.wg0.addresses='10.66.3.1/24'",
                                           "uci set network.wg0.auto='1'",
                                           "uci set network.wg0_peer0=wireguard_wg0",
                                           "uci set network.wg0_peer0.description='hub'",
                                           "uci set network.wg0_peer0.public_key='" + pk + "'",
                                           "uci set network.wg0_peer0.endpoint_host='198.51.100.7'",
                                           "uci set network.wg0_peer0.endpoint_port='51820'",
                                           "uci set network.wg0_peer0.persistent_keepalive='25'",
                                           "uci add_list network.wg0_peer0.allowed_ips='10.66.0.0/24'",
                                           "uci set network.wg0_peer0.route_allowed_ips='1'",
                                       });
  EXPECT_EQ(openwrt::UCICommands(c), want);
}

// An empty private key drops its line, while an MTU of 0 is still written as '0'; with no address
// and no peers the list ends at nohostroute.
TEST(UCICommands, InterfaceWithoutPeersOrOptionalValues) {
  site::Config c = samples::Base("hub", "", "");
  c.PrivateKey.clear();
  c.MTU = 0;
  Lines want = concat(peerDeletions(), {
                                           "uci del network.wg0",
                                           "uci set network.wg0=interface",
                                           "uci set network.wg0.proto='wireguard'",
                                           "uci set network.wg0.listen_port='51820'",
                                           "uci set network.wg0.mtu='0'",
                                           "uci set network.wg0.nohostroute='1'",
                                       });
  EXPECT_EQ(openwrt::UCICommands(c), want);
}

TEST(UCICommands, PeerSections) {
  struct Case {
    std::string name;
    site::Config cfg;
    int slot;
    Lines want;  // that slot's lines without the type and public key lines
  };
  // Forwards to samples::MakePeer, with no LAN net and a keepalive of 0 unless given.
  auto peer = [](std::string n, std::string e, std::string v, std::string lan = "", int32_t k = 0) {
    return samples::MakePeer(std::move(n), std::move(e), std::move(v), std::move(lan), k);
  };
  auto withPeers = [](std::string role, std::vector<site::Peer> peers) {
    site::Config c = samples::Base(std::move(role), "10.66.9.1/24", "");
    c.Peers = std::move(peers);
    return c;
  };
  site::Config transit = samples::Branch(true);
  std::swap(transit.Peers[0], transit.Peers[1]);
  Case cases[] = {
      {"sorted by name: a first", withPeers("hub", {peer("b", "", "10.66.2.0/24"), peer("a", "", "10.66.1.0/24")}),
       0,
       {"uci set network.wg0_peer0.description='a'", "uci add_list network.wg0_peer0.allowed_ips='10.66.1.0/24'",
        "uci set network.wg0_peer0.route_allowed_ips='1'"}},
      {"sorted by name: b second", withPeers("hub", {peer("b", "", "10.66.2.0/24"), peer("a", "", "10.66.1.0/24")}),
       1,
       {"uci set network.wg0_peer1.description='b'", "uci add_list network.wg0_peer1.allowed_ips='10.66.2.0/24'",
        "uci set network.wg0_peer1.route_allowed_ips='1'"}},
      {"transit peer only, whatever its place", transit, 0,
       {"uci set network.wg0_peer0.description='hub'", "uci set network.wg0_peer0.endpoint_host='198.51.100.7'",
        "uci set network.wg0_peer0.endpoint_port='51820'", "uci set network.wg0_peer0.persistent_keepalive='25'",
        "uci add_list network.wg0_peer0.allowed_ips='10.66.0.0/16'",
        "uci set network.wg0_peer0.route_allowed_ips='1'"}},
      {"transit on, only one section", transit, 1, {}},
      {"ipv6 endpoint, lan net fallback",
       withPeers("hub", {peer("x", "[fd00::1]:51820", "", "192.168.7.0/24")}), 0,
       {"uci set network.wg0_peer0.description='x'", "uci set network.wg0_peer0.endpoint_host='fd00::1'",
        "uci set network.wg0_peer0.endpoint_port='51820'",
        "uci add_list network.wg0_peer0.allowed_ips='192.168.7.0/24'",
        "uci set network.wg0_peer0.route_allowed_ips='1'"}},
      {"bare colon takes the default port, relay keepalive 25",
       withPeers("relay", {peer("x", "1.2.3.4:", "")}), 0,
       {"uci set network.wg0_peer0.description='x'", "uci set network.wg0_peer0.endpoint_host='1.2.3.4'",
        "uci set network.wg0_peer0.endpoint_port='51820'", "uci set network.wg0_peer0.persistent_keepalive='25'",
        "uci set network.wg0_peer0.route_allowed_ips='1'"}},
      {"branch keeps its own keepalive", withPeers("branch", {peer("x", "", "", "", 10)}), 0,
       {"uci set network.wg0_peer0.description='x'", "uci set network.wg0_peer0.persistent_keepalive='10'",
        "uci set network.wg0_peer0.route_allowed_ips='1'"}},
      {"negative keepalive writes none", withPeers("branch", {peer("x", "", "", "", -1)}), 0,
       {"uci set network.wg0_peer0.description='x'", "uci set network.wg0_peer0.route_allowed_ips='1'"}},
      {"single quote in a value", withPeers("hub", {peer("O'Brien", "", "")}), 0,
       {"uci set network.wg0_peer0.description='O'\\''Brien'", "uci set network.wg0_peer0.route_allowed_ips='1'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines got = peerLines(openwrt::UCICommands(c.cfg), c.slot);
    // Type and public key lines are dropped, so each case lists only the options that differ
    // between peers.
    std::erase_if(got, [](const std::string& l) { return l.ends_with("=wireguard_wg0") || l.find(".public_key='") != std::string::npos; });
    EXPECT_EQ(got, c.want);
  }
}

// The leading blank in " hub" matches no peer name, so with transit on no peer section is written
// at all.
TEST(UCICommands, TransitWithoutTransitPeerWritesNoPeers) {
  site::Config c = samples::Branch(true);
  c.Transit.Via = " hub";
  for (const auto& l : openwrt::UCICommands(c)) EXPECT_FALSE(l.starts_with("uci set network.wg0_peer")) << l;
}

// Names p00 to p09 keep name order the same as number order, so p19 lands in slot 19. Only slots 0
// to 15 and wg0 are deleted, 17 lines in all, and slots 16 to 19 are written without a deletion.
TEST(UCICommands, TwentyPeersWriteSlotsAboveTheDeletedOnes) {
  site::Config c = samples::Base("hub", "10.66.0.1/24", "");
  for (int i = 0; i < 20; ++i) {
    const std::string name = (i < 10 ? "p0" : "p") + std::to_string(i);
    c.Peers.push_back(samples::MakePeer(name, "", "10.66." + std::to_string(i + 1) + ".0/24"));
  }
  const Lines got = openwrt::UCICommands(c);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.starts_with("uci del "); }), 17);
  EXPECT_NE(std::find(got.begin(), got.end(), "uci set network.wg0_peer19.description='p19'"), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), "uci del network.wg0_peer16"), got.end());
}

}  // namespace
