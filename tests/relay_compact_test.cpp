// The compact strict table must decide every new connection as the per-pair
// table does. Both are read back by a small evaluator of the rule forms the
// generator writes (an unknown form fails the test), and for a few
// configurations both are loaded into nft and crossed by real datagrams.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "addr/netaddr.h"
#include "agent/script.h"
#include "openwrt/openwrt.h"
#include "openwrt_samples.h"
#include "relay_lab.h"
#include "relay_samples.h"
#include "relayhost/relayhost.h"
#include "script_tools.h"
#include "site/config.h"
#include "site/config_json.h"

namespace {

// Inclusive interval of 32-bit values, used for both addresses and ports; the default {0,0} holds
// only 0.
struct Range {
  uint32_t lo = 0, hi = 0;
  bool Has(uint32_t a) const { return lo <= a && a <= hi; }
};

Range rangeOf(const std::string& text) {
  auto p = addr::ParsePrefix(text);
  if (!p) {
    auto a = addr::ParseAddr(text);
    if (!a) ADD_FAILURE() << "not an address: " << text;
    return a ? Range{a->V4(), a->V4()} : Range{};
  }
  const addr::Prefix m = p->Masked();
  // A /32 is handled apart because shifting a 32-bit value by 32 is undefined in C++; it gets a
  // host mask of 0.
  const uint32_t host = m.Bits() == 32 ? 0 : ~uint32_t(0) >> m.Bits();
  return {m.addr().V4(), m.addr().V4() | host};
}

// Dereferences the parse result unchecked; in this file it only gets literal addresses.
uint32_t addr(const std::string& text) { return addr::ParseAddr(text)->V4(); }

// A port element of a set: "443" or a range "80-82", a list's comma dropped.
Range portRange(std::string text) {
  // Turns "80," into "80" for tokens from a brace list such as "{ 22, 23 }".
  if (text.ends_with(",")) text.pop_back();
  const size_t dash = text.find('-');
  // A single port is an interval of one, "443" becomes {443,443}.
  if (dash == std::string::npos) return {static_cast<uint32_t>(std::stoul(text)), static_cast<uint32_t>(std::stoul(text))};
  // "80-82" becomes {80,82}.
  return {static_cast<uint32_t>(std::stoul(text.substr(0, dash))), static_cast<uint32_t>(std::stoul(text.substr(dash + 1)))};
}

std::string addrText(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a & 255);
}

// The evaluator only tells Icmp apart, through a rule's tcpUdpOnly condition.
enum class Proto { Tcp, Udp, Icmp };

// The first datagram of a new connection; dport is compared for every protocol, but a tcp/udp-only
// rule skips Icmp before its port checks.
struct Packet {
  uint32_t src, dst;
  Proto proto;
  int dport;
};

// One drop rule of the forms the relay table uses; every condition present must hold.
struct Rule {
  // Full ranges by default, so a rule without an address condition matches every address.
  Range saddr{0, ~uint32_t(0)}, daddr{0, ~uint32_t(0)};
  // Set names without the leading '@'; an empty name means that condition is absent.
  std::string saddrSet, daddrSet, pairInSet, pairNotInSet, portNotInSet;
  // Set by "meta l4proto { tcp, udp }".
  bool tcpUdpOnly = false;
  // Ports of "th dport != { ... }"; the condition holds only when the port lies in none of them.
  std::vector<Range> dportNotIn;
};

// The sets and drop rules of a relay table, read from its text.
class Table {
 public:
  // Reads tokens line by line. "set NAME" opens a set; its "elements" line starts element lines up
  // to the first "}", and the next "}" closes the set. Lines outside sets count only if they start
  // with iifname.
  explicit Table(const std::string& text) {
    std::istringstream in(text);
    std::string line, set;
    bool inElements = false;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.empty() || w[0].starts_with("#")) continue;
      if (w[0] == "set") {
        set = w[1];
        // Creates an empty entry so a set without elements still resolves in lookups.
        sets_[set];
        continue;
      }
      if (!set.empty()) {
        if (w[0] == "elements") {
          inElements = true;
          continue;
        }
        if (inElements && w[0] == "}") {
          inElements = false;
          continue;
        }
        if (inElements) {
          addElement(set, w);
          continue;
        }
        if (w[0] == "}") {
          set.clear();
          continue;
        }
        // Type and flags lines carry no elements or conditions.
        if (w[0] == "type" || w[0] == "flags") continue;
      }
      if (w[0] != "iifname") continue;
      // The MSS clamp line also starts with iifname but drops nothing; skipping it keeps addRule's
      // unknown-word check strict.
      if (line.find("tcp option maxseg size set rt mtu") != std::string::npos) continue;
      addRule(w);
    }
  }

  bool Drops(const Packet& p) const {
    for (const Rule& r : rules_) {
      if (!r.saddr.Has(p.src) || !r.daddr.Has(p.dst)) continue;
      if (!r.saddrSet.empty() && !inSet(r.saddrSet, p.src)) continue;
      if (!r.daddrSet.empty() && !inSet(r.daddrSet, p.dst)) continue;
      // A "!=" pair condition holds only when the pair is absent from the set.
      if (!r.pairNotInSet.empty() && inPairSet(r.pairNotInSet, p.src, p.dst)) continue;
      if (!r.pairInSet.empty() && !inPairSet(r.pairInSet, p.src, p.dst)) continue;
      if (!r.portNotInSet.empty() && inPortSet(r.portNotInSet, p)) continue;
      if (r.tcpUdpOnly && p.proto == Proto::Icmp) continue;
      if (std::any_of(r.dportNotIn.begin(), r.dportNotIn.end(),
                      [&](const Range& ports) { return ports.Has(static_cast<uint32_t>(p.dport)); })) {
        continue;
      }
      return true;
    }
    return false;
  }

  // Counts drop rules only, since the MSS line never reaches addRule.
  size_t rules() const { return rules_.size(); }

 private:
  // w is taken by value so the last token's comma can be stripped. The forms are "a", "a . b" and
  // "a . b . port", and parts not written stay {0,0}.
  void addElement(const std::string& set, std::vector<std::string> w) {
    if (w.back().ends_with(",")) w.back().pop_back();
    if (w.size() == 1) {
      sets_[set].push_back({rangeOf(w[0]), {}, {}});
    } else if (w.size() == 3 && w[1] == ".") {
      sets_[set].push_back({rangeOf(w[0]), rangeOf(w[2]), {}});
    } else if (w.size() == 5 && w[1] == "." && w[3] == ".") {
      sets_[set].push_back({rangeOf(w[0]), rangeOf(w[2]), portRange(w[4])});
    } else {
      ADD_FAILURE() << "unknown element in set " << set;
    }
  }

  // Consumes tokens left to right. Each branch knows one match expression and steps past it. Any
  // other word fails the test and discards the rule, so a new rule form from the generator cannot
  // slip through unchecked.
  void addRule(const std::vector<std::string>& w) {
    Rule r;
    auto at = [&](size_t i) -> const std::string& {
      // Static, so the reference the lambda returns stays valid; at() past the end gives this
      // empty string, so lookahead never leaves the vector.
      static const std::string none;
      return i < w.size() ? w[i] : none;
    };
    size_t i = 0;
    bool newOnly = false, drop = false;
    while (i < w.size()) {
      // Interface matches are dropped from the model: it treats every packet as going from wg0 to
      // wg0.
      if ((at(i) == "iifname" || at(i) == "oifname") && at(i + 1) == "\"wg0\"") {
        i += 2;
      } else if (at(i) == "ct" && at(i + 1) == "state" && at(i + 2) == "new") {
        newOnly = true;
        i += 3;
      } else if (at(i) == "ip" && at(i + 2) == "." && at(i + 3) == "ip" && at(i + 5) == "!=") {
        r.pairNotInSet = at(i + 6).substr(1);
        i += 7;
      } else if (at(i) == "ip" && at(i + 2) == "." && at(i + 3) == "ip" && at(i + 5).starts_with("@")) {
        r.pairInSet = at(i + 5).substr(1);
        i += 6;
      } else if (at(i) == "ip" && at(i + 2) == "." && at(i + 3) == "ip" && at(i + 5) == "." && at(i + 6) == "th" &&
                 at(i + 7) == "dport" && at(i + 8) == "!=") {
        r.portNotInSet = at(i + 9).substr(1);
        i += 10;
      } else if (at(i) == "ip" && (at(i + 1) == "saddr" || at(i + 1) == "daddr")) {
        const bool src = at(i + 1) == "saddr";
        const std::string& v = at(i + 2);
        if (v.starts_with("@")) {
          (src ? r.saddrSet : r.daddrSet) = v.substr(1);
        } else {
          (src ? r.saddr : r.daddr) = rangeOf(v);
        }
        i += 3;
      } else if (at(i) == "meta" && at(i + 1) == "l4proto" && at(i + 2) == "{" && at(i + 3) == "tcp," &&
                 at(i + 4) == "udp" && at(i + 5) == "}") {
        r.tcpUdpOnly = true;
        i += 6;
      } else if (at(i) == "th" && at(i + 1) == "dport" && at(i + 2) == "!=" && at(i + 3) == "{") {
        // Reads port tokens up to the closing brace, then steps past it.
        for (i += 4; i < w.size() && at(i) != "}"; ++i) r.dportNotIn.push_back(portRange(at(i)));
        ++i;
      } else if (at(i) == "drop" && i + 1 == w.size()) {
        drop = true;
        ++i;
      } else {
        ADD_FAILURE() << "unknown rule word " << at(i);
        return;
      }
    }
    // Only new connections are ever dropped: the evaluator's packets are all new.
    EXPECT_TRUE(newOnly && drop);
    rules_.push_back(std::move(r));
  }

  // Linear scan over the first part of each element; sets_.at throws std::out_of_range for a set
  // name the text never declared.
  bool inSet(const std::string& name, uint32_t a) const {
    for (const auto& e : sets_.at(name)) {
      if (e.first.Has(a)) return true;
    }
    return false;
  }
  // An element matches only when source, destination and port all fall in its three parts.
  bool inPortSet(const std::string& name, const Packet& p) const {
    for (const auto& e : sets_.at(name)) {
      if (e.first.Has(p.src) && e.second.Has(p.dst) && e.port.Has(static_cast<uint32_t>(p.dport))) return true;
    }
    return false;
  }
  bool inPairSet(const std::string& name, uint32_t s, uint32_t d) const {
    for (const auto& e : sets_.at(name)) {
      if (e.first.Has(s) && e.second.Has(d)) return true;
    }
    return false;
  }

  // Parts an element did not write stay {0,0}.
  struct Element {
    Range first, second, port;
  };
  std::map<std::string, std::vector<Element>> sets_;
  std::vector<Rule> rules_;
};

// A random valid strict relay: each peer gets a /22 region of its own and a
// net of random length inside it (sometimes written with host bits set), and
// forwards name their ends by name, by net, by a prefix text or by an address.
site::Config randomRelay(std::mt19937& rng, int maxPeers, int maxLen = 32) {
  // uniform_int_distribution includes both ends, so pick(0, 3) has four outcomes.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  site::Config c = samples::Base("relay", "10.66.255.1/24", "");
  // At least one peer, at most maxPeers.
  const int n = pick(1, maxPeers);
  // 64 regions of 1024 addresses each, counted from 10.66.0.0. Shuffling gives each peer its own
  // region, so peer nets never overlap.
  std::vector<uint32_t> slot(64);
  for (size_t i = 0; i < slot.size(); ++i) slot[i] = static_cast<uint32_t>(i);
  std::shuffle(slot.begin(), slot.end(), rng);
  std::vector<Range> nets;
  for (int i = 0; i < n; ++i) {
    const int bits = pick(22, maxLen);
    const uint32_t base = addr("10.66.0.0") + (slot[i] << 10);
    const uint32_t inside = base + static_cast<uint32_t>(pick(0, 1023));
    const uint32_t host = bits == 32 ? 0 : ~uint32_t(0) >> bits;
    const uint32_t net = inside & ~host;
    const std::string text = addrText(pick(0, 3) == 0 ? inside : net) + "/" + std::to_string(bits);
    // The index suffix keeps names unique whatever random number is drawn.
    c.Peers.push_back(samples::MakePeer("p" + std::to_string(pick(0, 999)) + "-" + std::to_string(i), "", text));
    // Masked ranges, used by end to build prefix and address texts.
    nets.push_back({net, net | host});
  }
  // Names peer i in one of four ways: its name, its VirtualNet text as written, the masked net
  // with the same length, or a random address inside the net.
  auto end = [&](int i) {
    const site::Peer& p = c.Peers[i];
    switch (pick(0, 3)) {
      case 0:
        return p.Name;
      case 1:
        return p.VirtualNet;
      case 2:
        // Takes the length from the text after '/'.
        return addrText(nets[i].lo) + "/" + p.VirtualNet.substr(p.VirtualNet.find('/') + 1);
      default:
        return addrText(nets[i].lo + static_cast<uint32_t>(pick(0, static_cast<int>(nets[i].hi - nets[i].lo))));
    }
  };
  // Between zero and 2n forwards.
  const int forwards = pick(0, 2 * n);
  for (int k = 0; k < forwards; ++k) {
    const int a = pick(0, n - 1);
    const int b = pick(0, n - 1);
    site::Forward f{end(a), end(b), {}};
    // Only identical texts are skipped; two different names for one peer still make a forward.
    if (f.From == f.To) continue;
    // Zero to three ports, possibly repeated.
    const int ports = pick(0, 3);
    // Neighbouring ports, so that lists hold runs that become ranges.
    for (int j = 0; j < ports; ++j) f.Ports.push_back(std::vector<int>{22, 23, 53, 80, 81, 82, 443, 8080}[pick(0, 7)]);
    c.Relay.Forwards.push_back(std::move(f));
  }
  // The per-pair form; compactOf derives the compact twin.
  c.Relay.Strict = true;
  return c;
}

// Takes a copy, so the caller's per-pair config is unchanged.
site::Config compactOf(site::Config c) {
  c.Relay.Compact = true;
  return c;
}

// An address of each peer's net, and two that belong to no peer.
std::vector<uint32_t> endpoints(const site::Config& c, std::mt19937& rng) {
  // A random address across each peer's whole net; a /32 gives its one address.
  std::vector<uint32_t> out;
  for (const auto& p : c.Peers) {
    const Range r = rangeOf(p.VirtualNet);
    out.push_back(r.lo + std::uniform_int_distribution<uint32_t>(0, r.hi - r.lo)(rng));
  }
  out.push_back(addr("10.66.255.9"));
  out.push_back(addr("192.0.2.7"));
  return out;
}

// Every port randomRelay may list, plus 9, which it never lists, so limited pairs meet both
// allowed and refused ports.
const std::vector<int> kPorts = {22, 23, 53, 80, 81, 82, 443, 8080, 9};

TEST(RelayCompact, DecidesAsThePerPairTableForRandomRelays) {
  // A fixed seed makes every run draw the same relays.
  std::mt19937 rng(20261216);
  int checked = 0, drops = 0, accepts = 0;
  for (int round = 0; round < 150; ++round) {
    // The first 100 rounds use up to 8 peers, the rest up to 30.
    const site::Config perPair = randomRelay(rng, round < 100 ? 8 : 30);
    const site::Config compact = compactOf(perPair);
    // A compact config that fails validation fails the test, but the round is skipped; the
    // per-pair config must then validate too.
    if (auto st = compact.Validate(); !st) {
      ADD_FAILURE() << st.error().Text();
      continue;
    }
    ASSERT_TRUE(perPair.Validate());
    SCOPED_TRACE("round " + std::to_string(round));
    const Table a(relayhost::RelayNftRules(perPair));
    const Table b(relayhost::RelayNftRules(compact));
    // For example, 3 peers give 5 endpoints, so 25 ordered pairs (self pairs included) × 3
    // protocols × 9 ports = 675 packets.
    const std::vector<uint32_t> ends = endpoints(perPair, rng);
    for (uint32_t s : ends) {
      for (uint32_t d : ends) {
        for (Proto proto : {Proto::Tcp, Proto::Udp, Proto::Icmp}) {
          for (int port : kPorts) {
            const Packet p{s, d, proto, port};
            const bool want = a.Drops(p);
            // Stops at the first disagreement and prints the compact table text.
            ASSERT_EQ(b.Drops(p), want) << addrText(s) << " → " << addrText(d) << " proto " << static_cast<int>(proto) << " port "
                                        << port << "\n"
                                        << relayhost::RelayNftRules(compact);
            (want ? drops : accepts)++;
          }
        }
      }
    }
    // Counts only rounds that reached the comparison.
    ++checked;
  }
  // Most random relays pass validation, and both verdicts occur often.
  EXPECT_GT(checked, 120);
  EXPECT_GT(drops, 1000);
  EXPECT_GT(accepts, 1000);
}

TEST(RelayCompact, TableGrowsWithPeersAndForwards) {
  site::Config c = samples::Base("relay", "10.66.255.1/24", "");
  for (int i = 0; i < 400; ++i) {
    c.Peers.push_back(samples::MakePeer("s" + std::to_string(i), "",
                                        "10.66." + std::to_string(i / 2) + "." + std::to_string(i % 2 * 128) + "/25"));
  }
  // The first 400 forwards link each site to the next (i to i+1); the next 400 link it to the one
  // after (400 gives s0 to s2), so all 800 pairs differ.
  for (int i = 0; i < 800; ++i) c.Relay.Forwards.push_back({"s" + std::to_string(i % 400), "s" + std::to_string((i + 1 + i / 400) % 400), {}});
  c.Relay.Strict = true;
  c.Relay.Compact = true;
  ASSERT_TRUE(c.Validate());
  const std::string t = relayhost::RelayNftRules(c);
  // Two drop rules; elements: 400 nets, 400 sites to themselves, 800 pairs.
  EXPECT_EQ(Table(t).rules(), 2u);
  // 400 site lines and 1200 pair lines, plus 42 fixed lines.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 400 + 1200 + 42);
  // The size hint must be at least the real text length.
  EXPECT_LE(t.size(), relayhost::RelayNftRulesSizeHint(c));
}

TEST(RelayCompact, TextOfASmallRelay) {
  // Peers are given out of address order, and A with host bits set; the expected text lists sites
  // ascending and A masked.
  site::Config c = samples::Base("relay", "10.66.100.1/24", "");
  c.Peers = {samples::MakePeer("C", "", "10.66.3.0/24"), samples::MakePeer("A", "", "10.66.1.9/24"),
             samples::MakePeer("B", "", "10.66.2.0/24")};
  // The third forward resolves to the same pair as A to B. The expected text keeps that pair
  // limited to 80 and 443, listed ascending.
  c.Relay.Forwards = {{"C", "A", {}}, {"A", "B", {443, 80}}, {"10.66.1.0/24", "10.66.2.7", {}}};
  c.Relay.Strict = true;
  c.Relay.Compact = true;
  EXPECT_EQ(relayhost::RelayNftRules(c),
            "table ip qv_sdwan_relay {\n"
            "\t# 严格模式：各站点的 virtual_net\n"
            "\tset sites {\n\t\ttype ipv4_addr\n\t\tflags interval\n"
            "\t\telements = {\n\t\t\t10.66.1.0/24,\n\t\t\t10.66.2.0/24,\n\t\t\t10.66.3.0/24\n\t\t}\n\t}\n\n"
            "\t# 已授权的站点对（源 . 目的），含每个站点到它自己\n"
            "\tset allowed {\n\t\ttype ipv4_addr . ipv4_addr\n\t\tflags interval\n"
            "\t\telements = {\n"
            "\t\t\t10.66.1.0/24 . 10.66.1.0/24,\n"
            "\t\t\t10.66.1.0/24 . 10.66.2.0/24,\n"
            "\t\t\t10.66.2.0/24 . 10.66.2.0/24,\n"
            "\t\t\t10.66.3.0/24 . 10.66.1.0/24,\n"
            "\t\t\t10.66.3.0/24 . 10.66.3.0/24\n"
            "\t\t}\n\t}\n\n"
            "\t# 限端口的站点对（源 . 目的）\n"
            "\tset limited {\n\t\ttype ipv4_addr . ipv4_addr\n\t\tflags interval\n"
            "\t\telements = {\n\t\t\t10.66.1.0/24 . 10.66.2.0/24\n\t\t}\n\t}\n\n"
            "\t# 这些站点对各自放行的 tcp/udp 目的端口（源 . 目的 . 端口），一对有多条 forward 时取它们都列出的端口\n"
            "\tset ports {\n\t\ttype ipv4_addr . ipv4_addr . inet_service\n\t\tflags interval\n"
            "\t\telements = {\n\t\t\t10.66.1.0/24 . 10.66.2.0/24 . 80,\n\t\t\t10.66.1.0/24 . 10.66.2.0/24 . 443\n"
            "\t\t}\n\t}\n\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority -140; policy accept;\n\n"
            "\t\t# 隧道内 TCP 压 MSS，否则大包被丢且无任何日志\n"
            "\t\tiifname \"wg0\" oifname \"wg0\" tcp flags syn tcp option maxseg size set rt mtu\n"
            "\n\t\t# relay.forwards 限了端口的站点对：只放行 tcp/udp 的这些目的端口（按集合查）\n"
            "\t\tiifname \"wg0\" oifname \"wg0\" ct state new meta l4proto { tcp, udp } ip saddr . ip daddr @limited ip "
            "saddr . ip daddr . th dport != @ports drop\n"
            "\n\t\t# 严格模式：未在 relay.forwards 里授权的站点对一律不通（按集合查）\n"
            "\t\tiifname \"wg0\" oifname \"wg0\" ct state new ip saddr @sites ip daddr @sites ip saddr . ip daddr != "
            "@allowed drop\n"
            "\t}\n}\n");
  // Compact changes only the strict part.
  c.Relay.Strict = false;
  // With strict off, the compact flag must not change the text.
  site::Config plain = c;
  plain.Relay.Compact = false;
  EXPECT_EQ(relayhost::RelayNftRules(c), relayhost::RelayNftRules(plain));
}

// A pair limited by two forwards reaches the ports both list; consecutive
// ones are one interval element.
TEST(RelayCompact, PortRunsAreIntervals) {
  // A to B gets the intersection {9, 81, 82, 443}, where 81 and 82 merge into one interval. B to A
  // gets 1-3.
  site::Config c = samples::Base("relay", "10.66.100.1/24", "");
  c.Peers = {samples::MakePeer("A", "", "10.66.1.0/24"), samples::MakePeer("B", "", "10.66.2.0/24")};
  c.Relay.Forwards = {{"A", "B", {80, 81, 82, 443, 444, 9}}, {"A", "B", {1000, 443, 82, 81, 9}}, {"B", "A", {1, 2, 3}}};
  c.Relay.Strict = true;
  c.Relay.Compact = true;
  const std::string t = relayhost::RelayNftRules(c);
  EXPECT_NE(t.find("\tset ports {\n\t\ttype ipv4_addr . ipv4_addr . inet_service\n\t\tflags interval\n"
                   "\t\telements = {\n"
                   "\t\t\t10.66.1.0/24 . 10.66.2.0/24 . 9,\n"
                   "\t\t\t10.66.1.0/24 . 10.66.2.0/24 . 81-82,\n"
                   "\t\t\t10.66.1.0/24 . 10.66.2.0/24 . 443,\n"
                   "\t\t\t10.66.2.0/24 . 10.66.1.0/24 . 1-3\n"
                   "\t\t}\n\t}\n"),
            std::string::npos)
      << t;
}

TEST(RelayCompact, KeyIsReadAndWrittenOnlyWhenSet) {
  site::RelayConfig r;
  // Reads the compact key from JSON.
  ASSERT_TRUE(json::Unmarshal(R"({"strict":true,"compact":true})", r));
  EXPECT_TRUE(r.Compact);
  EXPECT_EQ(json::Marshal(r), R"({"strict":true,"compact":true})");
  // With compact false, Marshal leaves the key out.
  r.Compact = false;
  EXPECT_EQ(json::Marshal(r), R"({"strict":true})");
}

TEST(RelayCompact, BothApplyScriptsLoadItAndTheTeardownStays) {
  site::Config c = relaysamples::Relay();
  c.Relay.Compact = true;
  // Checked first to make sure the compact sets are really present.
  const std::string table = relayhost::RelayNftRules(c);
  ASSERT_NE(table.find("set allowed {"), std::string::npos);
  const std::string linux = relayhost::ApplyLinux(c);
  // Both apply scripts must carry the table verbatim in a quoted heredoc.
  EXPECT_NE(linux.find("<<'NFT'\n" + table + "NFT\n"), std::string::npos);
  EXPECT_EQ(testtools::ShellComplaints(linux), "");
  const std::string openwrt = openwrt::Apply(c, "br-lan", "192.168.1.1");
  EXPECT_NE(openwrt.find("<<'NFT'\n" + table + "NFT\n"), std::string::npos);
  site::Config perPair = c;
  perPair.Relay.Compact = false;
  // Teardown must not depend on the compact flag.
  EXPECT_EQ(relayhost::TeardownLinux(c), relayhost::TeardownLinux(perPair));
  EXPECT_EQ(openwrt::Teardown(c), openwrt::Teardown(perPair));
}

TEST(RelayCompact, LargePerPairRelayHintsAtTheKey) {
  auto relayOf = [](size_t peers, bool strict, bool compact) {
    site::Config c = samples::Base("relay", "10.66.255.1/24", "");
    for (size_t i = 0; i < peers; ++i) {
      c.Peers.push_back(samples::MakePeer("s" + std::to_string(i), "", "10.66." + std::to_string(i) + ".0/24"));
    }
    c.Relay.Strict = strict;
    c.Relay.Compact = compact;
    return c;
  };
  struct Case {
    const char* name;
    site::Config cfg;
    bool hint;
  };
  // The threshold lies between 100 and 101 strict peers; compact or non-strict configs never hint.
  const Case cases[] = {
      {"strict, 101 peers", relayOf(101, true, false), true},
      {"strict, 100 peers", relayOf(100, true, false), false},
      {"strict and compact, 101 peers", relayOf(101, true, true), false},
      {"not strict, 101 peers", relayOf(101, false, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    agent::hintCompactRelay(c.cfg);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.hint) {
      EXPECT_EQ(err, "");
      continue;
    }
    // Exactly one line on stderr; the expected message names the peer count.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_NE(err.find("relay.strict 有 101 个 peers，逐对拦截规则随站点数平方增长，加载慢且占内存；建议设 "
                       "relay.compact=true（按集合拦截，随站点数线性增长）\n"),
              std::string::npos)
        << err;
  }
}

// Four namespaces: the relay's wg0 and a sender and a receiver on one bridge.
// The sender owns an address of each peer's net and sends through the relay,
// which forwards back out of wg0 to the receiver, owning another address of
// each net: a datagram arrives exactly when the relay's table lets it pass.
class Crossing {
 public:
  Crossing() {
    // Pid plus a process-wide counter keeps names apart across parallel test processes and
    // instances.
    static std::atomic<int> seq{0};
    const std::string id = std::to_string(getpid()) + "-" + std::to_string(seq++);
    // Order r, s, d, b: the relay, sender, receiver and bridge namespaces; the accessors index in
    // this order.
    for (const char* role : {"r", "s", "d", "b"}) ns_.push_back(std::string("vdc-") + role + "-" + id);
    // A failed set-up leaves ok_ false; callers must check ok() before use.
    ok_ = setUp();
  }
  ~Crossing() {
    // Deletes every name, including ones a failed set-up never created; the command's status is
    // ignored.
    for (const auto& n : ns_) relaylab::Sh("ip netns del " + n);
  }
  Crossing(const Crossing&) = delete;
  Crossing& operator=(const Crossing&) = delete;
  bool ok() const { return ok_; }

  bool AddAddresses(const std::vector<uint32_t>& src, const std::vector<uint32_t>& dst) {
    bool ok = true;
    // The && stops at the first failed address.
    for (uint32_t a : src) ok = ok && in(s(), "ip addr add " + addrText(a) + "/32 dev s0") == 0;
    for (uint32_t a : dst) ok = ok && in(d(), "ip addr add " + addrText(a) + "/32 dev d0") == 0;
    return ok;
  }

  bool Load(const std::string& dir, const std::string& table) {
    testtools::WriteFile(dir + "/t.nft", table);
    // Removes any previously loaded table, so nft -f does not add to it; the failure on first load
    // is ignored.
    in(r(), "nft delete table ip qv_sdwan_relay");
    return in(r(), "nft -f " + dir + "/t.nft") == 0;
  }

  // Sends one UDP datagram per packet and returns which arrived.
  std::vector<bool> Cross(const std::vector<Packet>& packets) {
    // Listeners are bound before anything is sent, so no datagram reaches a closed port.
    std::map<int, relaylab::Sock> listeners;
    for (const auto& p : packets) {
      if (!listeners.count(p.dport)) listeners[p.dport] = relaylab::Bind(d(), "0.0.0.0", p.dport);
    }
    std::map<uint32_t, relaylab::Sock> senders;
    for (size_t i = 0; i < packets.size(); ++i) {
      // One socket per source address, bound to it with port 0 so the kernel picks the source
      // port; the payload is the packet index.
      auto& sock = senders[packets[i].src];
      if (!sock.ok()) sock = relaylab::Bind(s(), addrText(packets[i].src).c_str(), 0);
      EXPECT_TRUE(sock.SendTo(std::to_string(i), addrText(packets[i].dst).c_str(), packets[i].dport));
    }
    std::vector<bool> got(packets.size());
    for (auto& [port, sock] : listeners) {
      // A datagram the relay dropped never arrives, and its entry stays false.
      for (const auto& d : sock.Drain(std::chrono::milliseconds(300))) {
        const size_t i = std::stoul(d.payload);
        // Ignores payloads that name no packet.
        if (i < got.size()) got[i] = true;
      }
    }
    return got;
  }

 private:
  const std::string& r() const { return ns_[0]; }
  const std::string& s() const { return ns_[1]; }
  const std::string& d() const { return ns_[2]; }
  const std::string& b() const { return ns_[3]; }
  // Runs cmd inside namespace ns, ended after 30 seconds.
  static int in(const std::string& ns, const std::string& cmd) {
    return relaylab::Sh("timeout 30 ip netns exec " + ns + " " + cmd);
  }

  // Three veth pairs each have one end in the bridge namespace. The relay's end is named wg0, so
  // the table's iifname and oifname "wg0" matches apply.
  bool setUp() {
    for (const auto& n : ns_) {
      if (relaylab::Sh("ip netns add " + n) != 0) return false;
    }
    // Run outside any namespace, because each command places both ends.
    const std::vector<std::string> steps = {
        "ip link add wg0 netns " + r() + " type veth peer name r0 netns " + b(),
        "ip link add s0 netns " + s() + " type veth peer name s1 netns " + b(),
        "ip link add d0 netns " + d() + " type veth peer name d1 netns " + b(),
    };
    for (const auto& st : steps) {
      if (relaylab::Sh(st) != 0) return false;
    }
    const std::vector<std::pair<std::string, std::string>> cmds = {
        {b(), "ip link add br0 type bridge"},
        {b(), "ip link set r0 master br0"},
        {b(), "ip link set s1 master br0"},
        {b(), "ip link set d1 master br0"},
        {b(), "ip link set br0 up"},
        {b(), "ip link set r0 up"},
        {b(), "ip link set s1 up"},
        {b(), "ip link set d1 up"},
        {r(), "ip addr add 10.99.0.1/24 dev wg0"},
        {r(), "ip link set wg0 up"},
        {r(), "sysctl -qw net.ipv4.ip_forward=1"},
        {r(), "sysctl -qw net.ipv4.conf.all.send_redirects=0"},
        {r(), "sysctl -qw net.ipv4.conf.wg0.send_redirects=0"},
        {r(), "ip route add 10.66.0.0/16 via 10.99.0.3"},
        {r(), "ip route add 192.0.2.0/24 via 10.99.0.3"},
        {s(), "ip addr add 10.99.0.2/24 dev s0"},
        {s(), "ip link set s0 up"},
        {s(), "sysctl -qw net.ipv4.conf.all.accept_redirects=0"},
        {s(), "sysctl -qw net.ipv4.conf.s0.accept_redirects=0"},
        {s(), "ip route add default via 10.99.0.1"},
        {d(), "ip addr add 10.99.0.3/24 dev d0"},
        {d(), "ip link set d0 up"},
        {d(), "ip route add default via 10.99.0.1"},
        // Neighbours resolved before the burst, which would otherwise wait in a short queue.
        {s(), "ping -c1 -W2 10.99.0.1"},
        {r(), "ping -c1 -W2 10.99.0.3"},
    };
    for (const auto& [n, cmd] : cmds) {
      if (in(n, cmd) != 0) return false;
    }
    return true;
  }

  std::vector<std::string> ns_;
  bool ok_ = false;
};

TEST(RelayCompact, RealPacketsMeetTheSameVerdicts) {
  // Network namespaces need root.
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  std::mt19937 rng(4242);
  testtools::TempDir dir;
  int crossed = 0;
  // Up to 12 rounds, ending once 3 have crossed.
  for (int round = 0; round < 12 && crossed < 3; ++round) {
    // Nets no longer than /30, so that each has a sending and a receiving address.
    const site::Config perPair = randomRelay(rng, 6, 30);
    const site::Config compact = compactOf(perPair);
    // Needs at least three peers and a compact config that validates.
    if (!compact.Validate() || perPair.Peers.size() < 3) continue;
    SCOPED_TRACE("round " + std::to_string(round));
    // Fresh namespaces each round.
    Crossing lab;
    ASSERT_TRUE(lab.ok()) << "namespace set-up failed";
    std::vector<uint32_t> src, dst;
    for (const auto& p : perPair.Peers) {
      const Range r = rangeOf(p.VirtualNet);
      src.push_back(r.lo + 1);
      dst.push_back(r.lo + 2);
    }
    src.push_back(addr("192.0.2.7"));
    dst.push_back(addr("192.0.2.8"));
    ASSERT_TRUE(lab.AddAddresses(src, dst));
    std::vector<Packet> packets;
    for (uint32_t s : src) {
      for (uint32_t d : dst) {
        // UDP only, since Cross sends datagrams.
        for (int port : {22, 80, 81, 443, 9}) packets.push_back({s, d, Proto::Udp, port});
      }
    }
    // The expected verdicts come from the evaluator's reading of the per-pair text; both kernel
    // tables must match them.
    const Table model(relayhost::RelayNftRules(perPair));
    std::vector<bool> want;
    for (const auto& p : packets) want.push_back(!model.Drops(p));
    for (const site::Config* c : {&perPair, &compact}) {
      SCOPED_TRACE(c->Relay.Compact ? "compact" : "per pair");
      ASSERT_TRUE(lab.Load(dir.path(), relayhost::RelayNftRules(*c)));
      const std::vector<bool> got = lab.Cross(packets);
      for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(got[i], want[i]) << addrText(packets[i].src) << " → " << addrText(packets[i].dst) << ":"
                                   << packets[i].dport;
      }
    }
    ++crossed;
  }
  // Exactly three rounds must have crossed.
  EXPECT_EQ(crossed, 3);
}

}  // namespace
