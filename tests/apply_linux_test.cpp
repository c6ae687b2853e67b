#include <gtest/gtest.h>

#include <string>

#include "relayhost/relayhost.h"
#include "relay_samples.h"
#include "script_tools.h"
#include "site/config.h"

namespace {

constexpr const char* kRefusal =
    "#!/bin/sh\n"
    "echo 'va-duvov：普通 Linux 后端只支持 role=relay，branch/hub 请用 OpenWrt 固件' >&2\n"
    "exit 2\n";

// The text between the wg-quick here-document's opening line and its end marker.
std::string hereDocument(const std::string& script, const std::string& ifName) {
  const std::string open = "cat > /etc/wireguard/" + ifName + ".conf <<'WG'\n";
  size_t start = script.find(open);
  if (start == std::string::npos) return "<no here-document>";
  start += open.size();
  size_t end = script.find("\nWG\n", start);
  if (end == std::string::npos) return "<no end marker>";
  return script.substr(start, end + 1 - start);
}

TEST(ApplyLinux, Goldens) {
  struct Case {
    const char* golden;
    site::Config cfg;
  };
  const Case cases[] = {
      {"apply_linux_relay.sh", relaysamples::Relay()},
      {"apply_linux_relay_open.sh", relaysamples::OpenRelay()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    std::string script = relayhost::ApplyLinux(c.cfg);
    testtools::ExpectGolden(c.golden, script);
    EXPECT_EQ(hereDocument(script, c.cfg.IfName), relayhost::WGQuickConf(c.cfg));
    EXPECT_EQ(testtools::ShellComplaints(script), "");
  }
}

TEST(ApplyLinux, InterfaceNameInEveryStep) {
  site::Config c = relaysamples::OpenRelay();
  c.IfName = "wg7";
  std::string script = relayhost::ApplyLinux(c);
  EXPECT_EQ(hereDocument(script, "wg7"), relayhost::WGQuickConf(c));
  for (const std::string line :
       {"chmod 600 /etc/wireguard/wg7.conf\n", "wg-quick down wg7 2>/dev/null || true\n",
        "wg-quick up wg7\n", "\tiptables -C FORWARD -i wg7 -o wg7 -j ACCEPT 2>/dev/null ||\n",
        "\t\tiptables -I FORWARD 1 -i wg7 -o wg7 -j ACCEPT\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(script.find(line), std::string::npos);
  }
  EXPECT_EQ(script.find("wg0"), std::string::npos);
}

TEST(ApplyLinux, OtherRolesAreRefused) {
  for (const char* role : {"hub", "branch", "", "Relay"}) {
    SCOPED_TRACE(role);
    site::Config c = relaysamples::Relay();
    c.Role = role;
    EXPECT_EQ(relayhost::ApplyLinux(c), kRefusal);
  }
  EXPECT_EQ(testtools::ShellComplaints(kRefusal), "");
  testtools::TempDir dir;
  testtools::WriteFile(dir.File("s.sh"), kRefusal);
  testtools::RunResult r = testtools::Run("/bin/sh " + dir.File("s.sh"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "va-duvov：普通 Linux 后端只支持 role=relay，branch/hub 请用 OpenWrt 固件\n");
}

TEST(TeardownLinux, Texts) {
  site::Config c = relaysamples::Relay();
  testtools::ExpectGolden("teardown_linux.sh", relayhost::TeardownLinux(c));
  EXPECT_EQ(testtools::ShellComplaints(relayhost::TeardownLinux(c)), "");

  // Only the interface name matters, and an empty one means wg0.
  site::Config empty;
  EXPECT_EQ(relayhost::TeardownLinux(empty), relayhost::TeardownLinux(c));
  site::Config other = relaysamples::OpenRelay();
  other.IfName = "wg7";
  std::string want = relayhost::TeardownLinux(c);
  for (size_t at; (at = want.find("wg0")) != std::string::npos;) want.replace(at, 3, "wg7");
  EXPECT_EQ(relayhost::TeardownLinux(other), want);
}

}  // namespace
