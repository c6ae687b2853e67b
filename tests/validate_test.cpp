/*
 * Pins site::Config::Validate against table-driven cases. Each case builds a hub, branch or relay
 * config through with(), which applies one change to a fresh base. runCases then checks that
 * Validate leaves the config untouched and either succeeds or fails with the exact message. The
 * tables cover role and field rules, transit and standby choices, relay forwards, size and port
 * limits, the compact relay's extra rules, wrapped parser errors, text allowed into scripts,
 * reserved networks and broadcast ports. Validate reports only its first failure, so a case
 * changes one thing unless it tests that order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "addr/addr_helpers.h"
#include "addr/netaddr.h"
#include "base/error.h"
#include "site/config.h"

namespace {

using site::Config;
using site::Forward;
using site::Peer;

// The public key is derived from the name, so "shop" gets "pub-shop=" and every peer has a
// non-empty key without a fixture of its own.
Peer peer(std::string name, std::string vnet) {
  Peer p;
  p.Name = std::move(name);
  p.PublicKey = "pub-" + p.Name + "=";
  p.VirtualNet = std::move(vnet);
  return p;
}

Config hub() {
  Config c;
  c.Role = "hub";
  c.IfName = "wg_sdwan";
  c.LanIf = "br-lan";
  c.Address = "10.66.1.1/24";
  c.PrivateKey = "priv=";
  c.LocalLANNet = "192.168.1.0/24";
  c.Peers = {peer("shop", "10.66.3.0/24"), peer("office", "10.66.4.0/24")};
  c.Peers[0].Endpoint = "shop.example.com:51820";
  c.Peers[0].LANNet = "192.168.1.0/24";
  return c;
}

// Built on the hub so the shared fields stay valid, with a single peer named hub; that is also the
// name transit.via falls back to when empty, as the "transit default via missing" case shows.
Config branch() {
  Config c = hub();
  c.Role = "branch";
  c.HubEndpoint = "1.2.3.4:51820";
  c.HubPublicKey = "hubpub=";
  c.Peers = {peer("hub", "10.66.1.0/24")};
  return c;
}

Config relay() {
  Config c = hub();
  c.Role = "relay";
  c.Relay.Forwards = {Forward{"shop", "10.66.4.0/24", {1, 65535}},
                      Forward{"10.66.4.7", " shop ", {}}};
  return c;
}

struct Case {
  std::string name;
  std::function<Config()> make;
  std::string want;  // empty: passes
};

// Copying the config before Validate proves the check writes nothing back. ASSERT_FALSE returns
// from runCases, so a case that passes when it should fail ends the whole table there.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = c.make();
    const Config before = cfg;
    auto st = cfg.Validate();
    EXPECT_EQ(cfg, before);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

// Captures the base maker and the change by value, so each call of the returned function starts
// from a fresh base.
template <class F>
std::function<Config()> with(Config (*base)(), F change) {
  return [base, change] {
    Config c = base();
    change(c);
    return c;
  };
}

TEST(Validate, Rules) {
  runCases({
      {"hub ok", hub, ""},
      {"branch ok", branch, ""},
      {"relay ok", relay, ""},
      {"relay without peers or forwards", with(relay, [](Config& c) {
         // A relay needs neither peers nor forwards, unlike the hub and branch cases below.
         c.Peers.clear();
         c.Relay.Forwards.clear();
       }), ""},
      {"role capitalised", with(hub, [](Config& c) { c.Role = "Hub"; }),
       "role 必须是 branch/hub/relay，现在是 \"Hub\""},
      {"role empty", with(hub, [](Config& c) { c.Role = ""; }),
       "role 必须是 branch/hub/relay，现在是 \"\""},
      {"address empty", with(hub, [](Config& c) { c.Address = ""; }),
       "address \"\" 不是合法网段：netip.ParsePrefix(\"\"): no '/'"},
      {"address bare", with(relay, [](Config& c) { c.Address = "10.66.1.1"; }),
       "address \"10.66.1.1\" 不是合法网段：netip.ParsePrefix(\"10.66.1.1\"): no '/'"},
      {"address leading zero", with(hub, [](Config& c) { c.Address = "10.66.01.1/24"; }),
       "address \"10.66.01.1/24\" 不是合法网段：netip.ParsePrefix(\"10.66.01.1/24\"): "
       "ParseAddr(\"10.66.01.1\"): IPv4 field has octet with leading zero"},
      {"private key empty", with(relay, [](Config& c) { c.PrivateKey = ""; }),
       "private_key 为空（三种角色都需要，relay 也是隧道的一端）"},
      {"branch without hub endpoint", with(branch, [](Config& c) { c.HubEndpoint = ""; }),
       "branch 必须填 hub_endpoint 和 hub_public_key"},
      {"branch without hub key", with(branch, [](Config& c) { c.HubPublicKey = ""; }),
       "branch 必须填 hub_endpoint 和 hub_public_key"},
      {"hub needs no hub coordinates", with(hub, [](Config& c) { c.HubEndpoint = ""; }), ""},
      {"hub without peers", with(hub, [](Config& c) { c.Peers.clear(); }),
       "peers 为空：hub 至少要有一个站点，branch 至少要指向 hub"},
      {"branch without peers", with(branch, [](Config& c) { c.Peers.clear(); }),
       "peers 为空：hub 至少要有一个站点，branch 至少要指向 hub"},
      {"peer without name", with(hub, [](Config& c) { c.Peers[1].Name = ""; }),
       "peers[1] 缺 name（排障和广播要用，不能省）"},
      {"peer without key", with(hub, [](Config& c) { c.Peers[1].PublicKey = ""; }),
       "peers[1] (office) 缺 public_key"},
      {"hub peer without virtual net", with(hub, [](Config& c) { c.Peers[0].VirtualNet = ""; }),
       "role=hub 时 peers[0] (shop) 必须填 virtual_net"},
      {"relay peer without virtual net",
       with(relay, [](Config& c) { c.Peers[1].VirtualNet = ""; }),
       "role=relay 时 peers[1] (office) 必须填 virtual_net"},
      {"branch peer without virtual net",
       with(branch, [](Config& c) { c.Peers[0].VirtualNet = ""; }), ""},
      {"virtual net bad", with(hub, [](Config& c) { c.Peers[1].VirtualNet = "10.66.4.0/33"; }),
       "peers[1] (office) virtual_net \"10.66.4.0/33\" 非法：netip.ParsePrefix(\"10.66.4.0/33\"): "
       "prefix length out of range"},
      {"virtual net repeated", with(hub, [](Config& c) {
         c.Peers.push_back(peer("lab", "10.66.5.0/24"));
         c.Peers.push_back(peer("dup", "10.66.3.0/24"));
       }),
       "peers[3] (dup) 与 shop 用了同一个 virtual_net 10.66.3.0/24"},
      {"same network written differently",
       with(hub, [](Config& c) { c.Peers[1].VirtualNet = "10.66.3.1/24"; }), ""},
      {"lan net bad", with(hub, [](Config& c) { c.Peers[0].LANNet = "192.168.1.0"; }),
       "peers[0] (shop) lan_net \"192.168.1.0\" 非法：netip.ParsePrefix(\"192.168.1.0\"): no '/'"},
      {"endpoint without port", with(hub, [](Config& c) { c.Peers[0].Endpoint = "1.2.3.4"; }),
       "peers[0] (shop) endpoint \"1.2.3.4\" 非法：endpoint \"1.2.3.4\" 缺端口"},
      {"endpoint with a bare colon", with(hub, [](Config& c) { c.Peers[0].Endpoint = "1.2.3.4:"; }),
       ""},
      {"endpoint port not a number",
       with(hub, [](Config& c) { c.Peers[0].Endpoint = "host:port"; }), ""},
      {"peer names may repeat", with(hub, [](Config& c) { c.Peers[1].Name = "shop"; }), ""},
      {"checks run in order within a peer", with(hub, [](Config& c) {
         // Both faults are in one peer, and the missing public key is reported rather than the bad
         // virtual net, so the key check comes first.
         c.Peers[1].VirtualNet = "bad";
         c.Peers[1].PublicKey = "";
       }),
       "peers[1] (office) 缺 public_key"},
      {"transit on a hub", with(hub, [](Config& c) {
         // Transit on a hub is refused before via is looked up, since "nobody" never appears in
         // the message.
         c.Transit.Enable = true;
         c.Transit.Via = "nobody";
       }),
       "transit 只用于 branch（hub/relay 本身就是别人的中转点）"},
      {"transit peer missing", with(branch, [](Config& c) {
         c.Transit.Enable = true;
         // The leading blank is not trimmed: " hub" does not match the peer named hub.
         c.Transit.Via = " hub";
       }),
       "transit.via = \" hub\" 不在 peers 里"},
      {"transit default via missing", with(branch, [](Config& c) {
         c.Transit.Enable = true;
         // With via left empty the default name hub is looked up; renaming the only peer to center
         // makes that lookup fail.
         c.Peers[0].Name = "center";
       }),
       "transit.via = \"hub\" 不在 peers 里"},
      {"transit peer without virtual net", with(branch, [](Config& c) {
         // Transit needs the via peer's virtual net to derive its tunnel address, so an empty one
         // fails here, while the same gap on a branch without transit passes.
         c.Transit.Enable = true;
         c.Peers[0].VirtualNet = "";
       }),
       "transit.via (hub) 必须填 virtual_net，否则算不出它的隧道地址"},
      {"transit off leaves via unchecked",
       with(branch, [](Config& c) { c.Transit.Via = "nobody"; }), ""},
      {"transit ok", with(branch, [](Config& c) { c.Transit.Enable = true; }), ""},
      {"standby ok", with(branch, [](Config& c) {
         // ProbeMS 50, ProbeMisses 20 and HolddownSec 3600 sit at the accepted ends of their
         // ranges, against 49, 21 and -1 refused below.
         c.Peers.push_back(peer("branch-b", "10.66.2.0/24"));
         c.Transit.Enable = true;
         c.Transit.Standby = {"branch-b"};
         c.Transit.ProbeMS = 50;
         c.Transit.ProbeMisses = 20;
         c.Transit.HolddownSec = 3600;
       }),
       ""},
      {"standby unchecked with transit off", with(branch, [](Config& c) { c.Transit.Standby = {"x", "x"}; }), ""},
      {"standby missing", with(branch, [](Config& c) {
         c.Transit.Enable = true;
         c.Transit.Standby = {"nobody"};
       }),
       "transit.standby[0] = \"nobody\" 不在 peers 里"},
      {"standby is via", with(branch, [](Config& c) {
         c.Peers.push_back(peer("branch-b", "10.66.2.0/24"));
         c.Transit.Enable = true;
         // The second standby repeats via, so the error names index 1; the same message covers a
         // standby repeated within the list.
         c.Transit.Standby = {"branch-b", "hub"};
       }),
       "transit.standby[1] (hub) 与 transit.via 或前面的备用 hub 重复"},
      {"standby twice", with(branch, [](Config& c) {
         c.Peers.push_back(peer("branch-b", "10.66.2.0/24"));
         c.Transit.Enable = true;
         c.Transit.Standby = {"branch-b", "branch-b"};
       }),
       "transit.standby[1] (branch-b) 与 transit.via 或前面的备用 hub 重复"},
      {"standby without virtual net", with(branch, [](Config& c) {
         c.Peers.push_back(peer("branch-b", "10.66.2.0/24"));
         c.Transit.Enable = true;
         // Peers[1] is branch-b, pushed just above, so its virtual net is cleared before it is
         // named as standby.
         c.Peers[1].VirtualNet = "";
         c.Transit.Standby = {"branch-b"};
       }),
       "transit.standby[0] (branch-b) 必须填 IPv4 的 virtual_net，否则算不出它的隧道地址"},
      {"too many standbys", with(branch, [](Config& c) {
         c.Transit.Enable = true;
         // None of the five names is a peer, yet the count limit of 4 is reported, so the count is
         // checked before any name is looked up.
         c.Transit.Standby = {"a", "b", "c", "d", "e"};
       }),
       "transit.standby 最多 4 个，现在 5 个"},
      {"probe interval too short", with(branch, [](Config& c) {
         c.Transit.Enable = true;
         c.Transit.ProbeMS = 49;
       }),
       "transit.probe_ms 49 越界（50–5000）"},
      {"probe misses too many", with(branch, [](Config& c) {
         c.Transit.Enable = true;
         c.Transit.ProbeMisses = 21;
       }),
       "transit.probe_misses 21 越界（1–20）"},
      {"hold-down negative", with(branch, [](Config& c) {
         c.Transit.Enable = true;
         c.Transit.HolddownSec = -1;
       }),
       "transit.holddown_sec -1 越界（1–3600）"},
      {"forward without to", with(relay, [](Config& c) { c.Relay.Forwards[1].To = ""; }),
       "relay.forwards[1] 缺 from/to"},
      {"forward on a relay with no peers", with(relay, [](Config& c) { c.Peers.clear(); }),
       "relay.forwards[0].from \"shop\" 对不上任何 peer 的 virtual_net"},
      {"forward to unknown", with(relay, [](Config& c) { c.Relay.Forwards[0].To = "10.66.3.0/25"; }),
       "relay.forwards[0].to \"10.66.3.0/25\" 对不上任何 peer 的 virtual_net"},
      {"forward to itself", with(relay, [](Config& c) { c.Relay.Forwards[0].To = "shop"; }),
       "relay.forwards[0] 的 from 和 to 是同一个站点"},
      {"forward name and network of one peer",
       with(relay, [](Config& c) { c.Relay.Forwards[0].To = "10.66.3.0/24"; }), ""},
      {"forward port 0", with(relay, [](Config& c) { c.Relay.Forwards[1].Ports = {80, 0, 70000}; }),
       "relay.forwards[1] 端口 0 越界"},
      {"forward port 65536",
       with(relay, [](Config& c) { c.Relay.Forwards[0].Ports = {65536}; }),
       "relay.forwards[0] 端口 65536 越界"},
      {"forward port negative", with(relay, [](Config& c) { c.Relay.Forwards[0].Ports = {-1}; }),
       "relay.forwards[0] 端口 -1 越界"},
      {"forwards of a hub are not checked", with(hub, [](Config& c) {
         // A hub's forwards are not read at all, so an empty from, a newline and port 0 all pass.
         c.Relay.Forwards = {Forward{"", "x\n", {0}}};
       }),
       ""},
      {"unchecked fields", with(hub, [](Config& c) {
         // None of these fields is range-checked: a negative listen port, an MTU of 99999, an
         // unknown backend, a LAN net that is not a prefix and a negative keepalive all pass.
         c.ListenPort = -1;
         c.MTU = 99999;
         c.FirewallBackend = "whatever";
         c.LocalLANNet = "not a prefix";
         c.Peers[0].Keepalive = -5;
       }),
       ""},
  });
}

// n relay peers, each with a virtual net of its own, and one forward.
void relayPeers(Config& c, size_t n) {
  c.Relay.Forwards = {Forward{"p0", "p1", {}}};
  c.Peers.clear();
  for (size_t i = 0; i < n; ++i)
    c.Peers.push_back(peer("p" + std::to_string(i), "10." + std::to_string(i / 250) + "." +
                                                         std::to_string(i % 250) + ".0/24"));
}

// The plain limits are 1000 peers and 4000 forwards for hub and relay alike. Strict alone caps
// peers at 200, and strict with compact raises the caps to 4096 peers and 8192 forwards.
TEST(Validate, SizeLimits) {
  const std::string strictLimit =
      "relay.strict 最多支持 200 个 peers（逐对拦截规则随站点数平方增长），现在有 201 个；"
      "更大的 relay 请设 relay.compact=true（按集合拦截，最多 4096 个 peers）";
  runCases({
      {"1000 peers", with(relay, [](Config& c) { relayPeers(c, 1000); }), ""},
      {"1001 peers", with(relay, [](Config& c) { relayPeers(c, 1001); }),
       "peers 有 1001 个，超过上限 1000"},
      {"1001 hub peers", with(hub, [](Config& c) { relayPeers(c, 1001); }),
       "peers 有 1001 个，超过上限 1000"},
      {"4000 forwards", with(relay, [](Config& c) {
         // Forwards in both directions between the same two peers all count toward the 4000, with
         // no check on repeats.
         c.Relay.Forwards.assign(2000, Forward{"shop", "10.66.4.0/24", {}});
         c.Relay.Forwards.resize(4000, Forward{"10.66.4.0/24", "shop", {}});
       }), ""},
      {"4001 forwards", with(relay, [](Config& c) {
         c.Relay.Forwards.assign(4001, Forward{"shop", "10.66.4.0/24", {}});
       }), "relay.forwards 有 4001 条，超过上限 4000"},
      {"4001 forwards of a hub are not read", with(hub, [](Config& c) {
         // A hub does not count its forwards, even empty ones.
         c.Relay.Forwards.assign(4001, Forward{"", "", {}});
       }), ""},
      {"strict 200 peers", with(relay, [](Config& c) {
         // 200 peers pass and 201 fail with strict, while 201 without strict pass under the plain
         // 1000.
         relayPeers(c, 200);
         c.Relay.Strict = true;
         c.Relay.Forwards = {Forward{"p0", "p1", {}}};
       }), ""},
      {"strict 201 peers", with(relay, [](Config& c) {
         relayPeers(c, 201);
         c.Relay.Strict = true;
         c.Relay.Forwards = {Forward{"p0", "p1", {}}};
       }), strictLimit},
      {"201 peers without strict", with(relay, [](Config& c) {
         relayPeers(c, 201);
         c.Relay.Forwards = {Forward{"p0", "p1", {}}};
       }), ""},
      {"compact strict 4096 peers, 8192 forwards", with(relay, [](Config& c) {
         relayPeers(c, 4096);
         c.Relay.Strict = c.Relay.Compact = true;
         // 8192 copies of one forward with port 443 fit the compact limits, and their 8192 port
         // elements stay under the 16384 total checked in PortLimits.
         c.Relay.Forwards.assign(8192, Forward{"p0", "p1", {443}});
       }), ""},
      {"compact 4097 peers", with(relay, [](Config& c) {
         relayPeers(c, 4097);
         c.Relay.Strict = c.Relay.Compact = true;
       }), "peers 有 4097 个，超过上限 4096"},
      {"compact 8193 forwards", with(relay, [](Config& c) {
         // No relayPeers call: the relay base's two peers are enough to reach the forward limit.
         c.Relay.Strict = c.Relay.Compact = true;
         c.Relay.Forwards.assign(8193, Forward{"shop", "10.66.4.0/24", {}});
       }), "relay.forwards 有 8193 条，超过上限 8192"},
      // Without strict the plain table is written, a rule per forward.
      {"compact without strict, 1001 peers", with(relay, [](Config& c) {
         // Compact takes effect only with strict: compact alone keeps the plain 1000-peer and
         // 4000-forward limits, as the next cases show.
         relayPeers(c, 1001);
         c.Relay.Compact = true;
       }), "peers 有 1001 个，超过上限 1000"},
      {"compact without strict, 4001 forwards", with(relay, [](Config& c) {
         c.Relay.Compact = true;
         c.Relay.Forwards.assign(4001, Forward{"shop", "10.66.4.0/24", {}});
       }), "relay.forwards 有 4001 条，超过上限 4000"},
      {"compact without strict, 1500 peers and 6000 port-limited forwards", with(relay, [](Config& c) {
         // 6000 forwards are also over the plain limit, but the peer count is the error reported,
         // so peers are counted first.
         relayPeers(c, 1500);
         c.Relay.Compact = true;
         c.Relay.Forwards.assign(6000, Forward{"p0", "p1", {443}});
       }), "peers 有 1500 个，超过上限 1000"},
      {"compact without strict, 1000 peers and 4000 forwards", with(relay, [](Config& c) {
         relayPeers(c, 1000);
         c.Relay.Compact = true;
         c.Relay.Forwards.assign(4000, Forward{"p0", "p1", {443}});
       }), ""},
      {"compact on a hub leaves the hub's limit", with(hub, [](Config& c) {
         // Compact on a hub changes nothing.
         relayPeers(c, 1001);
         c.Relay.Compact = true;
       }), "peers 有 1001 个，超过上限 1000"},
  });
}

// Every forward's ports become set elements, a run of consecutive ports one.
TEST(Validate, PortLimits) {
  // Odd ports are never consecutive, so each counts as an element of its own: 1024 odd ports are
  // 1024 elements, while 1 to 1024 in a row is one.
  std::vector<int32_t> odd1024, odd1025, everyOdd, first1024;
  for (int32_t p = 1; p <= 65535; p += 2) everyOdd.push_back(p);
  odd1024.assign(everyOdd.begin(), everyOdd.begin() + 1024);
  odd1025.assign(everyOdd.begin(), everyOdd.begin() + 1025);
  for (int32_t p = 1; p <= 1024; ++p) first1024.push_back(p);
  // Each forward goes from shop to office with the same port list, n times.
  auto forwards = [](size_t n, std::vector<int32_t> ports, bool strict, bool compact) {
    return with(relay, [=](Config& c) {
      c.Relay.Strict = strict;
      c.Relay.Compact = compact;
      c.Relay.Forwards.assign(n, Forward{"shop", "office", ports});
    });
  };
  // 2048 entries but only 1024 distinct ports, so repeats stay within the per-forward limit of
  // 1024.
  std::vector<int32_t> repeated = odd1024;
  repeated.insert(repeated.end(), odd1024.begin(), odd1024.end());
  // The per-forward limit of 1024 ports is checked before the total, so 18 forwards of 32768 ports
  // each fail on forwards[0]. 16 forwards of 1024 odd ports reach the total of 16384 exactly.
  runCases({
      {"1024 ports", forwards(1, odd1024, false, false), ""},
      {"1025 ports", forwards(1, odd1025, false, false), "relay.forwards[0].ports 有 1025 个端口，超过上限 1024"},
      {"1025 ports, compact", forwards(1, odd1025, true, true),
       "relay.forwards[0].ports 有 1025 个端口，超过上限 1024"},
      {"every odd port", forwards(18, everyOdd, true, true),
       "relay.forwards[0].ports 有 32768 个端口，超过上限 1024"},
      {"repeats counted once", forwards(1, repeated, false, false), ""},
      {"16384 elements", forwards(16, odd1024, true, false), ""},
      {"16384 elements, compact", forwards(16, odd1024, true, true), ""},
      {"16385 elements", with(relay, [&](Config& c) {
         // 16 × 1024 + 1 = 16385 elements, one over the total.
         c.Relay.Forwards.assign(16, Forward{"shop", "office", odd1024});
         c.Relay.Forwards.push_back(Forward{"office", "shop", {8080}});
       }),
       "relay.forwards 的 ports 合计 16385 项（连续的端口算一项），超过上限 16384"},
      {"16385 elements, compact", with(relay, [&](Config& c) {
         c.Relay.Strict = c.Relay.Compact = true;
         c.Relay.Forwards.assign(16, Forward{"shop", "office", odd1024});
         // Two separate ports add two elements: 16384 + 2 = 16386, and the compact layout is held
         // to the same total.
         c.Relay.Forwards.push_back(Forward{"office", "shop", {80, 8080}});
       }),
       "relay.forwards 的 ports 合计 16386 项（连续的端口算一项），超过上限 16384"},
      {"consecutive ports are one element", forwards(4000, first1024, false, false), ""},
      {"a port out of range is named first", with(relay, [&](Config& c) {
         // 17 full forwards would exceed the total, but the port 0 placed in forwards[16] is
         // reported instead, so range checks come before the total.
         c.Relay.Forwards.assign(17, Forward{"shop", "office", odd1024});
         c.Relay.Forwards[16].Ports[3] = 0;
       }),
       "relay.forwards[16] 端口 0 越界"},
      {"a hub's forwards are not read", with(hub, [&](Config& c) {
         // odd1025 would break the per-forward limit, yet a hub's forwards are never read.
         c.Relay.Forwards.assign(17, Forward{"shop", "office", odd1025});
       }),
       ""},
  });
}

// Compact strict relays also require IPv4 virtual nets that do not overlap and names that do not
// repeat; the last case shows strict alone accepts an overlap.
TEST(Validate, CompactRelay) {
  auto compact = [](std::vector<Peer> peers) {
    return [peers] {
      Config c = relay();
      c.Relay.Strict = c.Relay.Compact = true;
      c.Peers = peers;
      c.Relay.Forwards = {Forward{"shop", "office", {}}};
      return c;
    };
  };
  runCases({
      {"disjoint and adjacent nets", compact({peer("depot", "10.66.3.128/32"), peer("shop", "10.66.3.0/25"),
                                              peer("office", "10.66.3.129/32"), peer("yard", "10.66.3.130/31")}),
       ""},
      {"a net inside another", compact({peer("shop", "10.66.3.0/24"), peer("office", "10.66.4.0/24"),
                                        peer("kiosk", "10.66.3.128/26")}),
       "relay.compact 要求各站点的 virtual_net 互不重叠：shop 的 10.66.3.0/24 与 kiosk 的 10.66.3.128/26 重叠"},
      {"the same net written twice", compact({peer("shop", "10.66.3.9/24"), peer("office", "10.66.3.0/24")}),
       "relay.compact 要求各站点的 virtual_net 互不重叠：shop 的 10.66.3.9/24 与 office 的 10.66.3.0/24 重叠"},
      {"names repeat", compact({peer("shop", "10.66.3.0/24"), peer("office", "10.66.4.0/24"),
                                peer("shop", "10.66.5.0/24")}),
       "relay.compact 要求 peer 名字不重复：peers[0] 与 peers[2] 都叫 shop"},
      {"an IPv6 net", compact({peer("shop", "10.66.3.0/24"), peer("office", "fd00:66::/64")}),
       "relay.compact 只支持 IPv4 的 virtual_net：peers[1] (office) 是 fd00:66::/64"},
      {"without compact the same overlap passes", with(relay, [](Config& c) {
         c.Relay.Strict = true;
         c.Peers.push_back(peer("kiosk", "10.66.3.128/26"));
       }),
       ""},
  });
}

// Validate keeps the parser's error as its cause. Unwrap returns exactly that error, which has no
// cause of its own, and the outer text ends with a full-width colon and the cause text. base::Is
// matches the cause object but not a new error with the same text.
TEST(Validate, WrapsTheParserErrorItself) {
  // The expected cause comes from calling the same parser, so the cases do not depend on its
  // wording except for the one pinned below.
  auto prefixError = [](std::string in) { return addr::ParsePrefix(in).error().Text(); };
  struct Case {
    std::string name;
    std::function<Config()> make;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"address", with(hub, [](Config& c) { c.Address = "x/24"; }), prefixError("x/24")},
      {"virtual net", with(hub, [](Config& c) { c.Peers[0].VirtualNet = "10.66.3.0/024"; }),
       prefixError("10.66.3.0/024")},
      {"lan net", with(hub, [](Config& c) { c.Peers[0].LANNet = "fe80::%eth0/64"; }),
       prefixError("fe80::%eth0/64")},
      {"endpoint", with(hub, [](Config& c) { c.Peers[0].Endpoint = "hostonly"; }),
       addr::splitHostPort("hostonly").error().Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.make().Validate();
    ASSERT_FALSE(st);
    auto cause = st.error().Unwrap();
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->Text(), c.cause);
    EXPECT_FALSE(cause->Unwrap());
    EXPECT_TRUE(st.error().Text().ends_with("：" + c.cause)) << st.error().Text();
    EXPECT_TRUE(base::Is(st.error(), *cause));
    EXPECT_FALSE(base::Is(st.error(), base::Error::New(c.cause)));
  }
  // Pins one parser message, so a change in its wording shows up here.
  EXPECT_EQ(prefixError("x/24"), "netip.ParsePrefix(\"x/24\"): ParseAddr(\"x\"): unable to parse IP");
}

// if_name takes only ASCII letters, digits and _, at most 15 bytes, may be empty, and may not be
// one of the router's lowercase network names. lan_if also allows - and ., even first. Other texts
// refuse control characters, DEL included, and messages print them escaped, as \n or \x7f.
TEST(Validate, ScriptSafeTexts) {
  runCases({
      {"interface with a blank", with(hub, [](Config& c) { c.IfName = "wg 0"; }),
       "if_name \"wg 0\" 只能由字母、数字和 _ 组成"},
      {"interface with a semicolon", with(hub, [](Config& c) { c.IfName = "wg0;reboot"; }),
       "if_name \"wg0;reboot\" 只能由字母、数字和 _ 组成"},
      {"interface with a dot", with(hub, [](Config& c) { c.IfName = "wg.0"; }),
       "if_name \"wg.0\" 只能由字母、数字和 _ 组成"},
      {"interface with a newline", with(hub, [](Config& c) { c.IfName = "wg0\n"; }),
       "if_name \"wg0\\n\" 只能由字母、数字和 _ 组成"},
      {"interface not ASCII", with(hub, [](Config& c) { c.IfName = "隧道"; }),
       "if_name \"隧道\" 只能由字母、数字和 _ 组成"},
      // uci refuses a section name with "-", and its batch goes on quietly without it.
      {"interface starting with a dash", with(hub, [](Config& c) { c.IfName = "-wg0"; }),
       "if_name \"-wg0\" 只能由字母、数字和 _ 组成"},
      {"interface with a dash", with(hub, [](Config& c) { c.IfName = "wg-a"; }),
       "if_name \"wg-a\" 只能由字母、数字和 _ 组成"},
      {"interface of 16 bytes", with(hub, [](Config& c) { c.IfName = "wg_sdwan_0123456"; }),
       "if_name \"wg_sdwan_0123456\" 超过 15 字节（内核网卡名上限）"},
      {"interface of 15 bytes", with(hub, [](Config& c) { c.IfName = "wg_sdwan_012345"; }), ""},
      {"interface empty", with(hub, [](Config& c) { c.IfName = ""; }), ""},
      {"interface wan", with(hub, [](Config& c) { c.IfName = "wan"; }),
       "if_name \"wan\" 是路由器自己的网络，不能用作隧道接口"},
      {"interface wan6", with(hub, [](Config& c) { c.IfName = "wan6"; }),
       "if_name \"wan6\" 是路由器自己的网络，不能用作隧道接口"},
      {"interface lan", with(branch, [](Config& c) { c.IfName = "lan"; }),
       "if_name \"lan\" 是路由器自己的网络，不能用作隧道接口"},
      {"interface loopback", with(relay, [](Config& c) { c.IfName = "loopback"; }),
       "if_name \"loopback\" 是路由器自己的网络，不能用作隧道接口"},
      {"interface globals", with(hub, [](Config& c) { c.IfName = "globals"; }),
       "if_name \"globals\" 是路由器自己的网络，不能用作隧道接口"},
      {"interface WAN in capitals", with(hub, [](Config& c) { c.IfName = "WAN"; }), ""},
      {"interface wan_sdwan", with(hub, [](Config& c) { c.IfName = "wan_sdwan"; }), ""},
      {"lan VLAN device", with(hub, [](Config& c) { c.LanIf = "eth0.1"; }), ""},
      {"lan starting with a dash", with(hub, [](Config& c) { c.LanIf = "-x"; }), ""},
      {"lan of 15 bytes", with(hub, [](Config& c) { c.LanIf = "br-lan.4094_abc"; }), ""},
      {"lan of 16 bytes", with(hub, [](Config& c) { c.LanIf = "br-lan.4094_abcd"; }),
       "lan_if \"br-lan.4094_abcd\" 超过 15 字节（内核网卡名上限）"},
      {"lan with a slash", with(hub, [](Config& c) { c.LanIf = "br/lan"; }),
       "lan_if \"br/lan\" 只能由字母、数字、_、- 和 . 组成"},
      {"lan with a quote", with(hub, [](Config& c) { c.LanIf = "br'lan"; }),
       "lan_if \"br'lan\" 只能由字母、数字、_、- 和 . 组成"},
      {"private key with a newline", with(hub, [](Config& c) { c.PrivateKey = "abc\nrm -rf /"; }),
       "private_key 含有控制字符"},
      {"local lan with a carriage return",
       with(hub, [](Config& c) { c.LocalLANNet = "192.168.1.0/24\r"; }),
       "local_lan_net \"192.168.1.0/24\\r\" 含有控制字符"},
      {"peer name with a line break", with(hub, [](Config& c) { c.Peers[1].Name = "off\nice"; }),
       "peers[1] name \"off\\nice\" 含有控制字符"},
      {"peer key with DEL", with(hub, [](Config& c) { c.Peers[1].PublicKey = "k\x7f"; }),
       "peers[1] (office) public_key \"k\\x7f\" 含有控制字符"},
      {"peer endpoint with a tab",
       with(hub, [](Config& c) { c.Peers[0].Endpoint = "1.2.3.4:51820\tx"; }),
       "peers[0] (shop) endpoint \"1.2.3.4:51820\\tx\" 含有控制字符"},
      {"peer name with printable Unicode", with(hub, [](Config& c) { c.Peers[1].Name = "门店 1"; }),
       ""},
      {"forward from with a newline",
       with(relay, [](Config& c) { c.Relay.Forwards[1].From = "10.66.4.7\n"; }),
       "relay.forwards[1].from \"10.66.4.7\\n\" 含有控制字符"},
      {"forward to with a newline", with(relay, [](Config& c) { c.Relay.Forwards[1].To = " shop\n"; }),
       "relay.forwards[1].to \" shop\\n\" 含有控制字符"},
  });
}

}  // namespace

namespace {

// Nets that would make the broadcast relay send into itself or everywhere.
TEST(Validate, ReservedNets) {
  runCases({
      {"peer virtual net multicast", with(hub, [](Config& c) { c.Peers[1].VirtualNet = "224.0.0.0/24"; }),
       "peers[1] (office) virtual_net \"224.0.0.0/24\" 落在组播地址段"},
      {"peer virtual net limited broadcast",
       with(hub, [](Config& c) { c.Peers[0].VirtualNet = "255.255.255.255/32"; }),
       "peers[0] (shop) virtual_net \"255.255.255.255/32\" 落在广播地址段"},
      {"peer virtual net reserved", with(hub, [](Config& c) { c.Peers[0].VirtualNet = "240.1.0.0/16"; }),
       "peers[0] (shop) virtual_net \"240.1.0.0/16\" 落在保留地址段"},
      {"peer virtual net everything", with(hub, [](Config& c) { c.Peers[0].VirtualNet = "0.0.0.0/0"; }),
       "peers[0] (shop) virtual_net \"0.0.0.0/0\" 落在未指定地址段"},
      {"peer lan net loopback", with(hub, [](Config& c) { c.Peers[0].LANNet = "127.0.0.0/8"; }),
       "peers[0] (shop) lan_net \"127.0.0.0/8\" 落在环回地址段"},
      {"peer lan net IPv6 multicast", with(hub, [](Config& c) { c.Peers[0].LANNet = "ff02::/16"; }),
       "peers[0] (shop) lan_net \"ff02::/16\" 落在组播地址段"},
      {"local lan net multicast", with(hub, [](Config& c) { c.LocalLANNet = "239.1.1.0/24"; }),
       "local_lan_net \"239.1.1.0/24\" 落在组播地址段"},
      {"local lan net not a prefix is left alone", with(hub, [](Config& c) { c.LocalLANNet = "lan"; }), ""},
      {"address loopback", with(hub, [](Config& c) { c.Address = "127.0.0.2/24"; }),
       "address \"127.0.0.2/24\" 落在环回地址段"},
      {"address net broadcast", with(hub, [](Config& c) { c.Address = "10.66.1.255/24"; }),
       "address \"10.66.1.255/24\" 是本网段的广播地址"},
      {"address not the first host", with(hub, [](Config& c) { c.Address = "10.66.1.2/24"; }), ""},
      {"address /31 upper end", with(hub, [](Config& c) { c.Address = "10.66.1.1/31"; }), ""},
      {"peer virtual net below multicast", with(hub, [](Config& c) { c.Peers[0].VirtualNet = "223.255.255.0/24"; }), ""},
      // IPv4-mapped IPv6 forms reach the same addresses.
      {"peer virtual net mapped multicast",
       with(hub, [](Config& c) { c.Peers[1].VirtualNet = "::ffff:224.0.0.0/100"; }),
       "peers[1] (office) virtual_net \"::ffff:224.0.0.0/100\" 落在组播地址段"},
      {"peer lan net mapped loopback", with(hub, [](Config& c) { c.Peers[0].LANNet = "::ffff:127.0.0.1/104"; }),
       "peers[0] (shop) lan_net \"::ffff:127.0.0.1/104\" 落在环回地址段"},
      {"peer virtual net all of IPv4 mapped",
       with(hub, [](Config& c) { c.Peers[0].VirtualNet = "::ffff:0.0.0.0/96"; }),
       "peers[0] (shop) virtual_net \"::ffff:0.0.0.0/96\" 落在未指定地址段"},
      {"peer virtual net mapped limited broadcast",
       with(hub, [](Config& c) { c.Peers[0].VirtualNet = "::ffff:255.255.255.255/128"; }),
       "peers[0] (shop) virtual_net \"::ffff:255.255.255.255/128\" 落在广播地址段"},
      {"peer virtual net mapped reserved",
       with(hub, [](Config& c) { c.Peers[0].VirtualNet = "::ffff:240.1.0.0/112"; }),
       "peers[0] (shop) virtual_net \"::ffff:240.1.0.0/112\" 落在保留地址段"},
      {"local lan net mapped multicast", with(hub, [](Config& c) { c.LocalLANNet = "::ffff:239.1.1.0/120"; }),
       "local_lan_net \"::ffff:239.1.1.0/120\" 落在组播地址段"},
      {"address mapped loopback", with(hub, [](Config& c) { c.Address = "::ffff:127.0.0.2/120"; }),
       "address \"::ffff:127.0.0.2/120\" 落在环回地址段"},
      {"address mapped net broadcast", with(hub, [](Config& c) { c.Address = "::ffff:10.66.1.255/120"; }),
       "address \"::ffff:10.66.1.255/120\" 是本网段的广播地址"},
      {"address mapped, not the broadcast", with(hub, [](Config& c) { c.Address = "::ffff:10.66.1.1/120"; }), ""},
      {"peer virtual net mapped below multicast",
       with(hub, [](Config& c) { c.Peers[0].VirtualNet = "::ffff:223.255.255.0/120"; }), ""},
  });
}

// Each port costs the relay a thread and three sockets.
TEST(Validate, BroadcastPorts) {
  // Builds a hub config with broadcast on or off and the two port lists; the lists are pooled and
  // their distinct ports counted against 16.
  auto ports = [](std::vector<int32_t> p, std::vector<int32_t> extra, bool enable = true) {
    return with(hub, [p, extra, enable](Config& c) {
      c.Broadcast.Enable = enable;
      c.Broadcast.Ports.assign(p.begin(), p.end());
      c.Broadcast.ExtraPorts.assign(extra.begin(), extra.end());
    });
  };
  std::vector<int32_t> sixteen, seventeen;
  // sixteen holds ports 1 to 16 and seventeen adds 65535; giving sixteen twice still counts only
  // 16 distinct ports.
  for (int32_t p = 1; p <= 16; p++) sixteen.push_back(p);
  seventeen = sixteen;
  seventeen.push_back(65535);
  // Ranges are checked per list, and the index in that list is named: port 0 at
  // broadcast.ports[1], 65536 at broadcast.extra_ports[1].
  runCases({
      {"usual ports", ports({137, 138}, {5353, 1900, 3702}), ""},
      {"1 and 65535", ports({1}, {65535}), ""},
      {"port 0", ports({137, 0}, {}), "broadcast.ports[1] 端口 0 越界"},
      {"port 65536", ports({137}, {5353, 65536}), "broadcast.extra_ports[1] 端口 65536 越界"},
      {"negative", ports({-1}, {}), "broadcast.ports[0] 端口 -1 越界"},
      {"16 ports, repeats counted once", ports(sixteen, sixteen), ""},
      {"17 ports", ports(sixteen, {65535}),
       "broadcast.ports 与 broadcast.extra_ports 共 17 个端口，最多 16 个"},
      {"17 ports in one list", ports(seventeen, {}),
       "broadcast.ports 与 broadcast.extra_ports 共 17 个端口，最多 16 个"},
      // A relay that is off never opens its ports: a stored file keeps loading.
      {"off, port 0", ports({0}, {}, false), ""},
      {"off, port 65536", ports({137}, {65536}, false), ""},
      {"off, 17 ports", ports(sixteen, {65535}, false), ""},
  });
}

}  // namespace
