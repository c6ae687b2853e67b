/*
 * Tests LAN detection by putting scripts named uci and ip in a temporary directory and pointing
 * PATH at that directory alone. This way detectLanCIDR, lanAddress and uciGet see only controlled
 * answers. The uci script logs each call and serves values from opt.KEY files. The ip script
 * prints canned output only for one exact argument list. The cases show that the configured
 * address and mask take precedence, that ip output is the fallback, and that malformed input gives
 * an empty result.
 */
#include "agent/lan_detect.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testtools::ReadFile;
using testtools::TempDir;

struct PathGuard {
  std::string old;
  // An unset PATH is saved as an empty string, so the destructor sets PATH to empty rather than
  // unsetting it.
  explicit PathGuard(const std::string& path) : old(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old.c_str(), 1); }
};

// owner_all gives mode 0700, which makes the written script executable.
void writeExecutable(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

// A stand-in `uci` that answers `-q get KEY` from the file opt.KEY beside it
// (exit 1 when there is none), logging every call; and a stand-in `ip` that
// prints the file ip.out for the expected arguments only.
struct StandIns {
  TempDir dir;
  // The script exits 2 for anything but "-q get" and exits 1 when no opt file exists. It always
  // writes "noise" to stderr, so the expected results show that stderr is not part of a returned
  // value.
  void uci(const std::optional<std::string>& ipaddr, const std::optional<std::string>& netmask) {
    const auto d = dir.path();
    writeExecutable(dir.File("uci"),
                    "#!/bin/sh\n"
                    "echo \"$*\" >>'" + d + "/uci.log'\n"
                    "echo noise >&2\n"
                    "[ \"$1 $2\" = '-q get' ] || exit 2\n"
                    "[ -f '" + d + "/opt.'\"$3\" ] || exit 1\n"
                    "exec /bin/cat '" + d + "/opt.'\"$3\"\n");
    // Each option file is written without a newline. The "trimmed" case supplies its own white
    // space.
    if (ipaddr) std::ofstream(dir.File("opt.network.lan.ipaddr")) << *ipaddr;
    if (netmask) std::ofstream(dir.File("opt.network.lan.netmask")) << *netmask;
  }
  // Any argument list other than the expected one exits 7 without printing, so a wrong invocation
  // produces no address.
  void ip(const std::string& out, int status = 0) {
    const auto d = dir.path();
    std::ofstream(dir.File("ip.out")) << out;
    writeExecutable(dir.File("ip"),
                    "#!/bin/sh\n"
                    "[ \"$*\" = '-4 -o addr show dev br-x' ] || exit 7\n"
                    "/bin/cat '" + d + "/ip.out'\n"
                    "exit " + std::to_string(status) + "\n");
  }
};

// The backslash mimics the one-line output mode of ip, where line breaks inside a record are
// printed as a backslash.
const std::string kIPOutput =
    "5: br-x    inet 192.168.1.1/24 brd 192.168.1.255 scope global br-x\\       valid_lft "
    "forever preferred_lft forever\n";

TEST(LanDetectTest, Cases) {
  struct Case {
    std::string name;
    std::optional<std::string> ipaddr;
    std::optional<std::string> netmask;
    std::optional<std::string> ipOut;  // no `ip` program when absent
    int ipStatus;
    std::string want;
  } cases[] = {
      {"nothing at all", {}, {}, {}, 0, ""},
      {"plain linux from ip", {}, {}, kIPOutput, 0, "192.168.1.0/24"},
      {"ip fails", {}, {}, kIPOutput, 1, ""},
      {"no inet", {}, {}, "5: br-x    link/ether\n", 0, ""},
      {"address without mask keeps host bits", "192.168.8.1", {}, kIPOutput, 0, "192.168.8.1/24"},
      {"trimmed", " \t192.168.8.1\n\n", {}, {}, 0, "192.168.8.1/24"},
      {"address with mask", "10.1.2.3", "255.255.0.0", kIPOutput, 0, "10.1.0.0/16"},
      {"zero mask", "10.1.2.3", "0.0.0.0", {}, 0, "0.0.0.0/0"},
      {"non-contiguous mask in hex", "10.1.2.3", "255.0.255.0", {}, 0, "10.0.2.0/ff00ff00"},
      {"CIDR without mask", "192.168.1.1/24", {}, kIPOutput, 0, "192.168.1.1/24/24"},
      {"CIDR with mask falls back", "192.168.1.1/24", "255.255.255.0", kIPOutput, 0,
       "192.168.1.0/24"},
      {"bad mask falls back", "10.1.2.3", "255.255.0", kIPOutput, 0, "192.168.1.0/24"},
      {"leading zero falls back", "10.01.2.3", "255.255.0.0", {}, 0, ""},
      {"second inet decides", {}, {}, "inet bogus inet 172.16.5.9/20 inet 10.0.0.1/8", 0,
       "172.16.0.0/20"},
      {"inet last field", {}, {}, "1: br-x inet", 0, ""},
      {"ip prefix length with leading zero", {}, {}, "inet 172.16.5.9/020", 0, "172.16.0.0/20"},
      {"ip prefix too long", {}, {}, "inet 172.16.5.9/33 inet 10.9.8.7/32", 0, "10.9.8.7/32"},
  };
  // The uci script is installed only when an option is set. With neither option, the lookup finds
  // no uci program, and only ip output can decide.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns s;
    if (c.ipaddr || c.netmask) s.uci(c.ipaddr, c.netmask);
    if (c.ipOut) s.ip(*c.ipOut, c.ipStatus);
    // The guard is declared after the StandIns, so it is destroyed first and PATH is restored
    // before the temporary directory goes away.
    PathGuard g(s.dir.path());
    EXPECT_EQ(agent::detectLanCIDR("br-x"), c.want);
    if (c.ipaddr || c.netmask) {
      // Both options are always asked, in this order.
      EXPECT_EQ(ReadFile(s.dir.File("uci.log")),
                "-q get network.lan.ipaddr\n-q get network.lan.netmask\n");
    }
  }
}

// The address lands in the apply script and the rule files: only a plain
// address is taken, anything else counts as no address at all.
TEST(LanDetectTest, LanAddressOnlyPlainAddresses) {
  // Only a bare IPv4 or IPv6 address, after trimming, is returned. A prefix length, a zone suffix,
  // a leading zero in a byte, or any other character gives an empty result.
  const struct {
    std::optional<std::string> ipaddr;
    std::string want;
  } cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {" 10.0.0.1\n", "10.0.0.1"},
      {"fd00::1", "fd00::1"},
      {{}, ""},
      {"192.168.1.1;id>/tmp/pwned", ""},
      {"192.168.1.1\nNFT\nid", ""},
      {"192.168.1.1/24", ""},
      {"fe80::1%br-lan", ""},
      {"10.01.2.3", ""},
      {"$(id)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ipaddr.value_or("(none)"));
    StandIns s;
    s.uci(c.ipaddr, std::nullopt);
    PathGuard g(s.dir.path());
    EXPECT_EQ(agent::lanAddress(), c.want);
  }
}

// The value comes back without its trailing newline. A missing option, or no uci program on PATH,
// gives an empty string rather than an error.
TEST(LanDetectTest, UciGet) {
  StandIns s;
  s.uci("192.168.3.1\n", std::nullopt);
  PathGuard g(s.dir.path());
  EXPECT_EQ(agent::uciGet("network.lan.ipaddr"), "192.168.3.1");
  EXPECT_EQ(agent::uciGet("network.lan.netmask"), "");
  PathGuard none("/nonexistent-va-path");
  EXPECT_EQ(agent::uciGet("network.lan.ipaddr"), "");
}

}  // namespace
