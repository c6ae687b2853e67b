#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "addr/addr_helpers.h"
#include "addr/netaddr.h"
#include "base/format.h"
#include "site/config.h"
#include "site/peer_nets.h"

namespace {

using site::Config;
using site::Peer;

Peer peer(std::string name, std::string vnet, std::string lan = "") {
  Peer p;
  p.Name = std::move(name);
  p.PublicKey = "key-" + p.Name;
  p.VirtualNet = std::move(vnet);
  p.LANNet = std::move(lan);
  return p;
}

std::vector<std::string> names(const std::vector<Peer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.Name);
  return out;
}

TEST(AddrHelpers, NetipParsePrefixAddr) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"10.66.3.0/24", "10.66.3.1"},   {"10.66.3.77/24", "10.66.3.1"},
      {"10.66.3.5/32", "10.66.3.6"},   {"10.66.3.255/32", "10.66.4.0"},
      {"fd00:66:3::/64", "fd00:66:3::1"}, {"FD00:66:3::9/64", "fd00:66:3::1"},
      {"255.255.255.255/32", "invalid IP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = addr::netipParsePrefixAddr(c.in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = addr::netipParsePrefixAddr("10.66.3.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(netip.ParsePrefix("10.66.3.1"): no '/')");
}

TEST(AddrHelpers, VirtualNetOf) {
  EXPECT_EQ(addr::virtualNetOf("10.66.3.1/24"), "10.66.3.0/24");
  EXPECT_EQ(addr::virtualNetOf("fd00:66:3::1/64"), "fd00:66:3::/64");
  EXPECT_EQ(addr::virtualNetOf("10.66.3.1"), std::nullopt);
  EXPECT_EQ(addr::virtualNetOf("10.66.03.1/24"), std::nullopt);
  EXPECT_EQ(addr::virtualNetOf(""), std::nullopt);
}

// The probes and the relay address a hub by these bytes; only IPv4 has them.
TEST(AddrHelpers, TunnelAddr4Of) {
  using Bytes = std::array<uint8_t, 4>;
  EXPECT_EQ(addr::tunnelAddr4Of("10.66.3.7/24"), (Bytes{10, 66, 3, 1}));
  EXPECT_EQ(addr::tunnelAddr4Of("10.66.0.0/16"), (Bytes{10, 66, 0, 1}));
  EXPECT_EQ(addr::tunnelAddr4Of("fd00:66:3::/64"), std::nullopt);
  EXPECT_EQ(addr::tunnelAddr4Of("255.255.255.255/32"), std::nullopt);
  EXPECT_EQ(addr::tunnelAddr4Of("10.66.3.1"), std::nullopt);
}

TEST(AddrHelpers, RoleNeedsVirtualNet) {
  EXPECT_TRUE(site::roleNeedsVirtualNet(site::SiteRole::Hub));
  EXPECT_TRUE(site::roleNeedsVirtualNet(site::SiteRole::Relay));
  EXPECT_FALSE(site::roleNeedsVirtualNet(site::SiteRole::Branch));
  // Only the exact names are roles; the firewall backend is nftables unless it says iptables.
  EXPECT_EQ(site::ParseRole("relay"), site::SiteRole::Relay);
  EXPECT_EQ(site::ParseRole("Hub"), std::nullopt);
  EXPECT_EQ(site::ParseRole(""), std::nullopt);
  EXPECT_EQ(site::ParseFirewall("iptables"), site::Firewall::Iptables);
  EXPECT_EQ(site::ParseFirewall("iptable"), site::Firewall::Nftables);
}

TEST(AddrHelpers, SplitHostPort) {
  struct Case {
    std::string in, host, port, hostOf, portOf;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:51820", "1.2.3.4", "51820", "1.2.3.4", "51820"},
      {"1.2.3.4:051820", "1.2.3.4", "51820", "1.2.3.4", "51820"},
      {"[fd00::1]:51820", "fd00::1", "51820", "fd00::1", "51820"},
      {"[FD00:0::1]:0443", "fd00::1", "443", "fd00::1", "443"},
      {"hub.example.com:51820", "hub.example.com", "51820", "hub.example.com", "51820"},
      {"1.2.3.4:", "1.2.3.4", "", "1.2.3.4", "51820"},
      {"1.2.3.4:99999", "1.2.3.4", "99999", "1.2.3.4", "99999"},
      {"1.2.3.4:port", "1.2.3.4", "port", "1.2.3.4", "port"},
      {"fd00::1", "fd00:", "1", "fd00:", "1"},
      {"[[fd00::1]]:x", "fd00::1", "x", "fd00::1", "x"},
      {"01.2.3.4:80", "01.2.3.4", "80", "01.2.3.4", "80"},
      {":", "", "", "", "51820"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = addr::splitHostPort(c.in);
    ASSERT_TRUE(hp) << hp.error().Text();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(addr::hostOf(c.in), c.hostOf);
    EXPECT_EQ(addr::portOf(c.in), c.portOf);
  }

  for (std::string in : {"1.2.3.4", "", "host\n"}) {
    SCOPED_TRACE(in);
    auto hp = addr::splitHostPort(in);
    ASSERT_FALSE(hp);
    EXPECT_EQ(hp.error().Text(), "endpoint " + base::Quote(in) + " 缺端口");
    EXPECT_EQ(addr::hostOf(in), in);
    EXPECT_EQ(addr::portOf(in), "51820");
  }
}

TEST(AddrHelpers, PortsAndItoa) {
  using V = std::vector<int32_t>;
  EXPECT_EQ(addr::UniquePorts(V{5353, 5353}), V{5353});
  EXPECT_EQ(addr::UniquePorts(V{443, 53, 443, 8080}), (V{53, 443, 8080}));
  EXPECT_EQ(addr::UniquePorts(V{0, -5, 70000, 0}), (V{-5, 0, 70000}));
  EXPECT_EQ(addr::UniquePorts(V{}), V{});
  EXPECT_EQ(addr::joinPorts(V{443, 53, 443, 8080}), "53, 443, 8080");
  EXPECT_EQ(addr::joinPorts(V{}), "");
  EXPECT_EQ(addr::joinPorts(V{37020}), "37020");
  // A run of consecutive ports is one nft interval.
  EXPECT_EQ(addr::joinPorts(V{82, 80, 1, 81, 443, 65535, 3, 65534, 81}), "1, 3, 80-82, 443, 65534-65535");
  EXPECT_EQ(addr::PortElements(V{5, 4, 4, 7}), (std::vector<std::string>{"4-5", "7"}));
  EXPECT_EQ(addr::PortElements(V{}), std::vector<std::string>{});
  EXPECT_EQ(addr::itoa(0), "0");
  EXPECT_EQ(addr::itoa(-42), "-42");
  EXPECT_EQ(addr::itoa(INT64_MIN), "-9223372036854775808");
}

TEST(PeerOps, TransitViaAndAllowedIPs) {
  Config c;
  c.Peers = {peer("hub", "10.66.1.0/24"), peer("b", "", "192.168.2.0/24"), peer("c", ""),
             peer(" hub ", "10.66.9.0/24")};
  EXPECT_EQ(c.transitVia(), "hub");
  EXPECT_FALSE(c.isTransitVia(c.Peers[0]));  // transit off
  EXPECT_EQ(c.allowedIPsFor(c.Peers[0]), std::vector<std::string>{"10.66.1.0/24"});
  EXPECT_EQ(c.allowedIPsFor(c.Peers[1]), std::vector<std::string>{"192.168.2.0/24"});
  EXPECT_TRUE(c.allowedIPsFor(c.Peers[2]).empty());
  EXPECT_EQ(names(c.activePeers()), (std::vector<std::string>{"hub", "b", "c", " hub "}));

  c.Transit.Enable = true;
  EXPECT_TRUE(c.isTransitVia(c.Peers[0]));
  EXPECT_EQ(c.allowedIPsFor(c.Peers[0]), std::vector<std::string>{"10.66.0.0/16"});
  EXPECT_EQ(names(c.activePeers()), std::vector<std::string>{"hub"});
  EXPECT_EQ(c.PeerIPs(), std::vector<std::string>{"10.66.1.1"});

  // A via with blanks keeps them and matches only a peer named with them.
  c.Transit.Via = " hub ";
  EXPECT_EQ(c.transitVia(), " hub ");
  EXPECT_FALSE(c.isTransitVia(c.Peers[0]));
  EXPECT_EQ(names(c.activePeers()), std::vector<std::string>{" hub "});
  c.Transit.Via = "nobody";
  EXPECT_TRUE(c.activePeers().empty());
  EXPECT_TRUE(c.PeerIPs().empty());

  const Peer* p = c.peerByName("b");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, &c.Peers[1]);
  EXPECT_EQ(c.peerByName("B"), nullptr);
}

TEST(PeerOps, PeerIPs) {
  Config c;
  c.Peers = {peer("a", "10.66.3.77/24"), peer("b", ""), peer("c", "10.66.03.0/24"),
             peer("d", "fd00:66:4::/64"), peer("e", "10.66.3.0/24")};
  EXPECT_EQ(c.PeerIPs(), (std::vector<std::string>{"10.66.3.1", "fd00:66:4::1", "10.66.3.1"}));

  c.Transit.Enable = true;
  c.Transit.Via = "b";  // exists, no virtual net
  EXPECT_TRUE(c.PeerIPs().empty());
  c.Transit.Via = "c";  // virtual net does not parse
  EXPECT_TRUE(c.PeerIPs().empty());
  c.Transit.Via = "d";
  EXPECT_EQ(c.PeerIPs(), std::vector<std::string>{"fd00:66:4::1"});
}

TEST(PeerOps, SortedPeers) {
  Config c;
  c.Peers = {peer("b", ""), peer("中", ""), peer("B", ""), peer("a", ""), peer("ab", ""),
             peer("", "")};
  EXPECT_EQ(names(c.sortedPeers()), (std::vector<std::string>{"", "B", "a", "ab", "b", "中"}));
  EXPECT_EQ(c.Peers[0].Name, "b");
}

TEST(PeerOps, PeerNetOf) {
  Config c;
  c.Peers = {peer("nonet", ""), peer("bad", "10.66.1.0/33"), peer("shop", "10.66.3.0/24"),
             peer("10.66.4.0/24", ""), peer("office", "10.66.4.1/24"),
             peer("v6", "fd00:66:5::/64")};
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"shop", "10.66.3.0/24"},
      {" \tshop\n", "10.66.3.0/24"},
      {"\u3000shop\u00a0", "10.66.3.0/24"},
      {"Shop", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"nonet", std::nullopt},
      {"10.66.3.9", "10.66.3.0/24"},
      {"10.66.3.0/25", std::nullopt},
      {"10.66.3.7/24", "10.66.3.0/24"},
      {"10.66.2.0/23", std::nullopt},
      {"10.66.4.0/24", "10.66.4.1/24"},  // a name without a net falls through to the prefix
      {"10.66.4.200", "10.66.4.1/24"},
      {"::ffff:10.66.3.9", std::nullopt},
      {"fd00:66:5::1234", "fd00:66:5::/64"},
      {"10.66.1.5", std::nullopt},
      {"10.66.9.9", std::nullopt},
      {"10.66.03.9", std::nullopt},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.in);
    EXPECT_EQ(site::PeerNets(c).Lookup(c2.in), c2.want);
  }
}

TEST(PeerOps, PeerNetOfFirstInConfigurationOrder) {
  Config c;
  c.Peers = {peer("wide", "10.66.0.0/16"), peer("narrow", "10.66.3.0/24"),
             peer("again", "10.66.3.1/24")};
  EXPECT_EQ(site::PeerNets(c).Lookup("10.66.3.9"), "10.66.0.0/16");
  EXPECT_EQ(site::PeerNets(c).Lookup("10.66.3.0/24"), "10.66.3.0/24");
  std::swap(c.Peers[0], c.Peers[2]);
  EXPECT_EQ(site::PeerNets(c).Lookup("10.66.3.9"), "10.66.3.1/24");
  EXPECT_EQ(site::PeerNets(c).Lookup("10.66.3.0/24"), "10.66.3.1/24");
  EXPECT_EQ(site::PeerNets(c).Lookup("10.66.4.9"), "10.66.0.0/16");
}

}  // namespace
