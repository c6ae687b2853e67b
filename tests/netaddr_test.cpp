/*
 * Tests addr's IP parsing and formatting: ParseAddr, ParsePrefix and ParseAddrPort must accept the
 * valid spellings, print a canonical form and fail with a precise message. Addr values are then
 * checked as plain values: equality, ordering, the IPv4-mapped IPv6 form staying distinct from its
 * IPv4 twin, prefix containment, stepping to the next address and the byte accessors. Each table
 * drives one function, with SCOPED_TRACE naming the input that failed.
 */
#include "addr/netaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using addr::Addr;
using addr::ParseAddr;
using addr::ParseAddrPort;
using addr::ParsePrefix;

TEST(NetaddrParseAddr, CanonicalForms) {
  struct Case {
    std::string in, want;
    int bits;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"10.66.3.1", "10.66.3.1", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"FD00:0066:0003:0000:0000:0000:0000:0001", "fd00:66:3::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // first run wins a tie
      {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0", 128},    // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // one zero group stays
      {"1:0:0:0:0:0:0:0", "1::", 128},
      {"0:0:0:0:0:0:0:1", "::1", 128},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"::102:304", "::102:304", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"::ffff:1.2.3.4%wg0", "::ffff:1.2.3.4%wg0", 128},
      {"::%1", "::%1", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    // ASSERT ends this case on a parse failure, printing its message instead of reading an empty
    // result.
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->String(), c.want);
    // BitLen is 32 for IPv4 and 128 for every IPv6 form, mapped or zoned.
    EXPECT_EQ(a->BitLen(), c.bits);
  }
}

TEST(NetaddrParseAddr, Errors) {
  struct Case {
    std::string in, want;
  };
  // Messages read ParseAddr("input"): reason, where (at "...") is the text from where parsing
  // stopped, and the quoted input is escaped, so a trailing newline shows as \n. Leading-zero
  // octets, values above 255, empty fields, IPv4 zones, brackets, groups over four digits, a
  // second :: and a :: standing for no zeros are all rejected.
  const std::vector<Case> cases = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"example.com:80", R"(ParseAddr("example.com:80"): unexpected character (at "example.com:80"))"},
      {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"010.66.3.1", R"(ParseAddr("010.66.3.1"): IPv4 field has octet with leading zero)"},
      {"10.66.3.00", R"(ParseAddr("10.66.3.00"): IPv4 field has octet with leading zero)"},
      {"10.66.256.1", R"(ParseAddr("10.66.256.1"): IPv4 field has value >255)"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4 ", R"(ParseAddr("1.2.3.4 "): unexpected character (at " "))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {"00001::", R"(ParseAddr("00001::"): each group must have 4 or less digits (at "00001::"))"},
      {":1", R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"1:2:3:4:5:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"1:2:3:4:5:6:7::1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7::1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
      {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
      {"::ffff:1.2.03.4%x",
       R"(ParseAddr("::ffff:1.2.03.4%x"): IPv4 field has octet with leading zero)"},
      {"::ffff:1.2.3.x", R"(ParseAddr("::ffff:1.2.3.x"): unexpected character (at "x"))"},
      {"1:2g::", R"(ParseAddr("1:2g::"): unexpected character, want colon (at "g::"))"},
      {"1:2:", R"(ParseAddr("1:2:"): colon must be followed by more characters (at ":"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3", R"(ParseAddr("1:2:3"): address string too short)"},
      {"1:2:3:4::5:6:7:8",
       R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"[::1]", R"(ParseAddr("[::1]"): each colon-separated field must have at least one digit (at "[::1]"))"},
      {"1.2.3.4\n", "ParseAddr(\"1.2.3.4\\n\"): unexpected character (at \"\\n\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    // If parsing wrongly succeeds, the address it produced is printed.
    ASSERT_FALSE(a) << a->String();
    EXPECT_EQ(a.error().Text(), c.want);
  }
}

TEST(NetaddrParsePrefix, ValidAndCanonical) {
  struct Case {
    std::string in, text, masked;
  };
  // String keeps host bits and Masked clears every bit past the length. Worked: /25 keeps only the
  // top bit of the last octet, so 200 (11001000) becomes 128; in fd00:66:3:ffff::/49 one bit of
  // the fourth group survives, ffff & 8000 = 8000.
  const std::vector<Case> cases = {
      {"10.66.3.1/24", "10.66.3.1/24", "10.66.3.0/24"},
      {"10.66.3.77/25", "10.66.3.77/25", "10.66.3.0/25"},
      {"10.66.3.200/25", "10.66.3.200/25", "10.66.3.128/25"},
      {"10.66.255.1/15", "10.66.255.1/15", "10.66.0.0/15"},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32"},
      {"FD00:66:3::7/64", "fd00:66:3::7/64", "fd00:66:3::/64"},
      {"fd00:66:3:ffff::/49", "fd00:66:3:ffff::/49", "fd00:66:3:8000::/49"},
      {"::ffff:10.66.3.1/120", "::ffff:10.66.3.1/120", "::ffff:10.66.3.0/120"},
      {"::1/128", "::1/128", "::1/128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->String(), c.text);
    EXPECT_EQ(p->Masked().String(), c.masked);
  }
}

TEST(NetaddrParsePrefix, Errors) {
  struct Case {
    std::string in, want;
  };
  // Errors wrap the ParseAddr message for the text before the last slash. The bits must be plain
  // decimal with no sign, space or leading zero; a number too large to read at all is bad bits,
  // while one that reads but exceeds 32 or 128, even 4294967296, is out of range. Zoned IPv6 is
  // refused.
  const std::vector<Case> cases = {
      {"10.66.3.1", R"(netip.ParsePrefix("10.66.3.1"): no '/')"},
      {"", R"(netip.ParsePrefix(""): no '/')"},
      {"010.66.3.0/24",
       R"(netip.ParsePrefix("010.66.3.0/24"): ParseAddr("010.66.3.0"): IPv4 field has octet with leading zero)"},
      {"/24", R"(netip.ParsePrefix("/24"): ParseAddr(""): unable to parse IP)"},
      {"10.66.3.0/24/24",
       R"(netip.ParsePrefix("10.66.3.0/24/24"): ParseAddr("10.66.3.0/24"): unexpected character (at "/24"))"},
      {"fe80::%eth0/64", R"(netip.ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"10.66.3.0/", R"(netip.ParsePrefix("10.66.3.0/"): bad bits after slash: "")"},
      {"10.66.3.0/024", R"(netip.ParsePrefix("10.66.3.0/024"): bad bits after slash: "024")"},
      {"10.66.3.0/+24", R"(netip.ParsePrefix("10.66.3.0/+24"): bad bits after slash: "+24")"},
      {"10.66.3.0/-1", R"(netip.ParsePrefix("10.66.3.0/-1"): bad bits after slash: "-1")"},
      {"10.66.3.0/+", R"(netip.ParsePrefix("10.66.3.0/+"): bad bits after slash: "+")"},
      {"10.66.3.0/2x", R"(netip.ParsePrefix("10.66.3.0/2x"): bad bits after slash: "2x")"},
      {"10.66.3.0/ 24", R"(netip.ParsePrefix("10.66.3.0/ 24"): bad bits after slash: " 24")"},
      {"10.66.3.0/99999999999999999999",
       R"(netip.ParsePrefix("10.66.3.0/99999999999999999999"): bad bits after slash: "99999999999999999999")"},
      {"10.66.3.0/33", R"(netip.ParsePrefix("10.66.3.0/33"): prefix length out of range)"},
      {"10.66.3.0/4294967296",
       R"(netip.ParsePrefix("10.66.3.0/4294967296"): prefix length out of range)"},
      {"fd00::/129", R"(netip.ParsePrefix("fd00::/129"): prefix length out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p) << p->String();
    EXPECT_EQ(p.error().Text(), c.want);
  }
}

// An IPv4 address and its ::ffff: form share As16 bytes but stay unequal, with IPv4 sorting first;
// only the ::ffff: form unmaps, and a prefix contains only addresses of its own family that carry
// no zone.
TEST(NetaddrAddr, MappedIsNotIPv4) {
  auto v4 = ParseAddr("1.2.3.4");
  auto mapped = ParseAddr("::ffff:1.2.3.4");
  auto compat = ParseAddr("::1.2.3.4");
  ASSERT_TRUE(v4 && mapped && compat);
  EXPECT_NE(*v4, *mapped);
  EXPECT_TRUE(mapped->Is4In6());
  EXPECT_FALSE(compat->Is4In6());
  EXPECT_FALSE(v4->Is4In6());
  EXPECT_EQ(mapped->Unmap(), *v4);
  EXPECT_EQ(compat->Unmap(), *compat);
  EXPECT_EQ(v4->As16(), mapped->As16());
  EXPECT_LT(*v4, *mapped);  // IPv4 sorts before IPv6

  auto p4 = ParsePrefix("1.2.3.0/24");
  auto p6 = ParsePrefix("::ffff:1.2.3.0/120");
  ASSERT_TRUE(p4 && p6);
  EXPECT_TRUE(p4->Contains(*v4));
  EXPECT_FALSE(p4->Contains(*mapped));
  EXPECT_FALSE(p6->Contains(*v4));
  EXPECT_TRUE(p6->Contains(*mapped));
  EXPECT_FALSE(p6->Contains(mapped->WithZone("eth0")));
  EXPECT_NE(p4->Masked(), p6->Masked());
}

TEST(NetaddrAddr, Contains) {
  auto p = ParsePrefix("10.66.3.77/24");
  ASSERT_TRUE(p);
  struct Case {
    std::string addr;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.66.3.0", true}, {"10.66.3.255", true}, {"10.66.3.9", true},
      {"10.66.4.0", false}, {"10.66.2.255", false}, {"::ffff:10.66.3.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = ParseAddr(c.addr);
    ASSERT_TRUE(a);
    EXPECT_EQ(p->Contains(*a), c.want);
  }
  // A default Prefix contains nothing, and a default Addr is contained by nothing.
  EXPECT_FALSE(addr::Prefix().Contains(*ParseAddr("10.66.3.9")));
  EXPECT_FALSE(p->Contains(Addr()));
}

TEST(NetaddrAddr, Next) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"10.66.3.0", "10.66.3.1"},
      {"10.66.3.255", "10.66.4.0"},
      {"10.255.255.255", "11.0.0.0"},
      {"255.255.255.255", "invalid IP"},
      {"fd00:66:3::", "fd00:66:3::1"},
      {"fd00::ffff", "fd00::1:0"},
      {"fd00:0:ffff:ffff:ffff:ffff:ffff:ffff", "fd00:1::"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "invalid IP"},
      {"::ffff:255.255.255.255", "::1:0:0:0"},
      {"fe80::1%eth0", "fe80::2%eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Next().String(), c.want);
  }
  EXPECT_FALSE(Addr().Next().IsValid());
}

TEST(NetaddrAddr, Accessors) {
  auto a = ParseAddr("10.66.3.1");
  ASSERT_TRUE(a);
  // V4 packs the octets big-endian: 10, 66, 3, 1 are 0x0a, 0x42, 0x03, 0x01.
  EXPECT_EQ(a->V4(), 0x0a420301u);
  EXPECT_EQ(a->As4(), (std::array<uint8_t, 4>{10, 66, 3, 1}));
  EXPECT_EQ(Addr::From4({10, 66, 3, 1}), *a);
  EXPECT_EQ(a->WithZone("eth0"), *a);  // IPv4 has no zone
  // IsUnspecified holds only for the bare zero address of each family; a zone or the mapped form
  // makes it false.
  EXPECT_TRUE(ParseAddr("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(ParseAddr("::")->IsUnspecified());
  EXPECT_FALSE(ParseAddr("::%eth0")->IsUnspecified());
  EXPECT_FALSE(ParseAddr("::ffff:0.0.0.0")->IsUnspecified());
  EXPECT_FALSE(Addr().IsValid());
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_EQ(addr::Prefix().String(), "invalid Prefix");
  EXPECT_EQ(ParseAddr("fe80::1%eth0")->Zone(), "eth0");
}

TEST(NetaddrParseAddrPort, Cases) {
  struct Case {
    std::string in, addr;
    int port;  // -1: error
    std::string err;
  };
  // Unlike prefix bits, the port accepts a leading zero (051820 reads as 51820) and the whole
  // range 0 to 65535, but no sign. IPv6 must be bracketed and IPv4 must not be; a port of -1 marks
  // rows expected to fail with the given text.
  const std::vector<Case> cases = {
      {"1.2.3.4:51820", "1.2.3.4", 51820, ""},
      {"1.2.3.4:051820", "1.2.3.4", 51820, ""},
      {"1.2.3.4:0", "1.2.3.4", 0, ""},
      {"1.2.3.4:65535", "1.2.3.4", 65535, ""},
      {"[FD00::1]:80", "fd00::1", 80, ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80, ""},
      {"[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4", 80, ""},
      {"1.2.3.4", "", -1, "not an ip:port"},
      {":80", "", -1, "no IP"},
      {"1.2.3.4:", "", -1, "no port"},
      {"[::1:80", "", -1, "missing ]"},
      {"1.2.3.4:65536", "", -1, R"(invalid port "65536" parsing "1.2.3.4:65536")"},
      {"1.2.3.4:+80", "", -1, R"(invalid port "+80" parsing "1.2.3.4:+80")"},
      {"1.2.3.4:-1", "", -1, R"(invalid port "-1" parsing "1.2.3.4:-1")"},
      {"host:80", "", -1, R"(ParseAddr("host"): unable to parse IP)"},
      {"fd00::1:80", "", -1,
       R"(invalid ip:port "fd00::1:80", IPv6 addresses must be surrounded by square brackets)"},
      {"[1.2.3.4]:80", "", -1,
       R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ap = ParseAddrPort(c.in);
    if (c.port < 0) {
      ASSERT_FALSE(ap);
      EXPECT_EQ(ap.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(ap) << ap.error().Text();
    EXPECT_EQ(ap->addr.String(), c.addr);
    EXPECT_EQ(ap->port, c.port);
  }
}

}  // namespace
