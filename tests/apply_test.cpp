#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/sys.h"
#include "relayhost/relayhost.h"
#include "openwrt/openwrt.h"
#include "openwrt_samples.h"
#include "script_tools.h"
#include "test_support.h"
#include "target/target.h"
#include "site/config.h"

namespace {


std::string applyOf(const site::Config& c) { return openwrt::Apply(c, "br-lan", "192.168.10.1"); }

struct Golden {
  std::string file;
  site::Config cfg;
};

std::vector<Golden> goldens() {
  return {
      {"apply_branch.sh", samples::Branch(false)},      {"apply_branch_transit.sh", samples::Branch(true)},
      {"apply_hub_nft.sh", samples::Hub("")},           {"apply_hub_iptables.sh", samples::Hub("iptables")},
      {"apply_relay_strict.sh", samples::Relay()},
  };
}

TEST(Apply, GoldenScripts) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.file);
    const std::string script = applyOf(g.cfg);
    testtools::ExpectGolden(g.file, script);
    EXPECT_EQ(testtools::ShellComplaints(script), "");
  }
}

TEST(Apply, Sections) {
  struct Case {
    std::string name;
    site::Config cfg;
    std::vector<std::string> has, hasNot;
    std::string ending;
  };
  const std::string route = "ip route replace 10.66.0.0/16 dev wg0 2>/dev/null || true\n";
  const std::string fwd = "echo 1 > /proc/sys/net/ipv4/ip_forward 2>/dev/null || true\n\n";
  const std::string s5 = "# 5. 地址映射（虚拟网段 ↔ 真实内网）\n";
  const std::string s5ipt = "# 5. 地址映射（iptables NETMAP 版）\n";
  const std::string s5b = "# 5b. 中转转发（MSS / 端口收敛 / 严格白名单）\n";
  auto hubWith = [](std::string backend) { return samples::Hub(std::move(backend)); };
  site::Config relayIpt = samples::Relay();
  relayIpt.FirewallBackend = "iptables";
  Case cases[] = {
      {"hub, nft", hubWith(""), {s5, fwd, "# 7. "}, {s5b, s5ipt}, route},
      {"hub, backend nft", hubWith("nft"), {s5}, {s5ipt}, route},
      {"hub, backend in capitals takes nft", hubWith("IPTABLES"), {s5}, {s5ipt}, route},
      {"hub, iptables", hubWith("iptables"), {s5ipt, "/tmp/qv_sdwan/qv_sdwan.ipt"}, {s5, s5b, "nft "}, route},
      {"branch", samples::Branch(false), {s5}, {"# 6. ", fwd}, route},
      {"transit branch", samples::Branch(true), {"# 7. "}, {route}, "#    （PersistentKeepalive 只保 WireGuard 的会话，保不住 4G 侧的 NAT）\n"},
      {"relay, nft", samples::Relay(), {s5b, fwd}, {s5, "# 7. "}, fwd},
      {"relay, iptables", relayIpt, {fwd}, {s5, s5b, s5ipt, "# 7. "}, fwd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = applyOf(c.cfg);
    for (const auto& s : c.has) EXPECT_NE(script.find(s), std::string::npos) << s;
    for (const auto& s : c.hasNot) EXPECT_EQ(script.find(s), std::string::npos) << s;
    EXPECT_TRUE(script.ends_with(c.ending));
  }
}

TEST(Apply, BranchFirewallBatchHoldsZoneAndBroadcastLinesOnly) {
  site::Config c = samples::Branch(false);
  c.Broadcast.Enable = false;
  std::string want = "# 2. 防火墙 zone（fw4 会重建自己的表，必须走 uci）\nuci -q batch <<'UCI'\n";
  for (const auto& l : openwrt::FirewallCommands(c)) want += l.substr(4) + "\n";
  want += "del firewall.sdwan_bcast\ncommit firewall\nUCI\n\n";
  EXPECT_NE(applyOf(c).find(want), std::string::npos);
}

TEST(NftBlock, Text) {
  EXPECT_EQ(relayhost::nftBlock("/tmp/x.nft", "qv_x", "table ip qv_x {\n}\n"), R"(cat > /tmp/x.nft <<'NFT'
table ip qv_x {
}
NFT
sed 's/^table ip qv_x {/table ip qv_x_chk {/' /tmp/x.nft > /tmp/x.nft.chk
if nft -c -f /tmp/x.nft.chk 2>/tmp/x.nft.err; then
	nft delete table ip qv_x 2>/dev/null || true
	nft -f /tmp/x.nft
else
	logger -t va-duvov 'qv_x 预检失败，保留原有规则（详见 /tmp/x.nft.err）' 2>/dev/null || echo 'qv_x 预检失败，规则未更新' >&2
fi
)");
  EXPECT_EQ(openwrt::iptBlock("/tmp/x.ipt", "true\n"), R"(cat > /tmp/x.ipt <<'IPT'
#!/bin/sh
true
exit 0
IPT
if sh -n /tmp/x.ipt 2>/tmp/x.ipt.err; then
	sh /tmp/x.ipt
else
	logger -t va-duvov 'iptables 规则预检失败，保留原有规则（详见 /tmp/x.ipt.err）' 2>/dev/null || true
fi
)");
}

// Runs generated scripts for real inside a network namespace of its own, with
// a private mount namespace whose /tmp is this test's own directory, so the
// fixed /tmp paths of the scripts never meet anyone else's files. Stand-ins
// for logger (and uci) come first on PATH.
class LiveScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for network and mount namespaces";
    ASSERT_TRUE(ns_.ok()) << "ip netns add failed";
    ASSERT_TRUE(tmp_.ok());
    for (const char* d : {"/tmp", "/bin", "/config", "/save"}) std::filesystem::create_directories(dir_ + d);
    // The rule files' directory, made as the agent makes it before a script runs.
    ASSERT_TRUE(base::EnsurePrivateDir(dir_ + "/tmp/qv_sdwan").has_value());
    testtools::WriteFile(dir_ + "/bin/logger", "#!/bin/sh\necho \"$*\" >> " + dir_ + "/logger.log\n");
    std::filesystem::permissions(dir_ + "/bin/logger", std::filesystem::perms::owner_all);
    std::filesystem::create_symlink(std::string(VA_SOURCE_DIR) + "/tests/fakes/uci", dir_ + "/bin/uci");
    for (const char* f : {"/config/network", "/config/firewall"}) testtools::WriteFile(dir_ + f, "");
  }
  // Runs script with /bin/sh; returns its status and output.
  testtools::RunResult RunScript(const std::string& script) {
    testtools::WriteFile(dir_ + "/script.sh", script);
    const std::string inner = testtools::PrivateTmp(dir_ + "/tmp") + " && PATH=" + dir_ + "/bin:$PATH UCI_CONFIG_DIR=" +
                              dir_ + "/config UCI_SAVE_DIR=" + dir_ + "/save /bin/sh " + dir_ + "/script.sh";
    return testtools::Run(ns_.Exec("unshare -m --propagation private sh -c " + testtools::Netns::ShQuote(inner)));
  }
  std::string InNs(const std::string& cmd) { return testtools::Run(ns_.Exec(cmd)).out; }
  std::string Uci(const std::string& args) {
    return testtools::Run("UCI_CONFIG_DIR=" + dir_ + "/config UCI_SAVE_DIR=" + dir_ + "/save " + VA_SOURCE_DIR +
               "/tests/fakes/uci " + args)
        .out;
  }

  testtools::Netns ns_;
  testtools::TempDir tmp_{VA_BINARY_DIR};
  const std::string dir_ = tmp_.path();
};

std::string withoutComments(const std::string& save) {
  std::istringstream in(save);
  std::string out, line;
  while (std::getline(in, line)) {
    if (!line.starts_with("#")) out += line + "\n";
  }
  return out;
}

TEST_F(LiveScript, NftBlockReplacesKeepsAndLogs) {
  auto block = [](const std::string& lan) {
    return "set -e\n" + relayhost::nftBlock("/tmp/qv_sdwan/qv_sdwan.nft", "qv_sdwan",
                                        openwrt::NftRules(samples::Base("hub", "10.66.0.1/24", lan), "br-lan", "192.168.10.1"));
  };
  auto r = RunScript(block("192.168.50.0/24"));
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_NE(InNs("nft list ruleset").find("192.168.50.0"), std::string::npos);

  r = RunScript(block("192.168.60.0/24"));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string live = InNs("nft list ruleset");
  EXPECT_NE(live.find("192.168.60.0"), std::string::npos) << live;
  EXPECT_EQ(live.find("192.168.50.0"), std::string::npos) << live;
  EXPECT_EQ(live.find("_chk"), std::string::npos) << live;

  r = RunScript(block("192.168.60.0/24"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(InNs("nft list ruleset"), live);

  std::string broken = block("192.168.70.0/24");
  broken.insert(broken.find("\tchain forward"), "\tthis is no rule\n");
  r = RunScript(broken + "echo after\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "after\n");
  EXPECT_EQ(InNs("nft list ruleset"), live);
  EXPECT_NE(testtools::ReadFile(dir_ + "/tmp/qv_sdwan/qv_sdwan.nft.err").find("Error"), std::string::npos);
  EXPECT_EQ(testtools::ReadFile(dir_ + "/logger.log"),
            "-t va-duvov qv_sdwan 预检失败，保留原有规则（详见 /tmp/qv_sdwan/qv_sdwan.nft.err）\n");
}

TEST_F(LiveScript, IptablesFragmentIsIdempotentAndTornDown) {
  site::Config c = samples::Hub("iptables");
  const std::string block = "set -e\n" + openwrt::iptBlock("/tmp/qv_sdwan/qv_sdwan.ipt", openwrt::IptablesRules(c, "br-lan", "192.168.10.1"));
  auto r = RunScript(block);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string first = withoutComments(InNs("iptables-save"));
  for (const char* rule : {"-A qv_sdwan_pre -d 10.66.0.0/24 -i wg0 -j NETMAP --to 192.168.10.0/24",
                           "-A qv_sdwan_post -s 10.66.0.0/16 -o br-lan -j SNAT --to-source 192.168.10.1",
                           "-A qv_sdwan_post -s 192.168.10.0/24 -d 10.66.0.0/16 -o wg0 -j SNAT --to-source 10.66.0.1",
                           "-A qv_sdwan_mss -o wg0 -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"}) {
    EXPECT_NE(first.find(rule), std::string::npos) << rule << "\n" << first;
  }

  r = RunScript(block);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string second = withoutComments(InNs("iptables-save"));
  EXPECT_EQ(second, first);
  for (const char* jump : {"-A PREROUTING -j qv_sdwan_pre\n", "-A POSTROUTING -j qv_sdwan_post\n",
                           "-A FORWARD -j qv_sdwan_mss\n"}) {
    size_t n = 0;
    for (size_t at = second.find(jump); at != std::string::npos; at = second.find(jump, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << jump;
  }

  std::string teardown;
  std::istringstream in(openwrt::Teardown(c));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("iptables ")) teardown += line + "\n";
  }
  ASSERT_FALSE(teardown.empty());
  r = RunScript(teardown);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(InNs("iptables-save").find("qv_sdwan"), std::string::npos);
}

// A shrinking peer list leaves no stale peer section behind, and the
// teardown removes every section of the tunnel.
TEST_F(LiveScript, PeerSlotsShrinkAndTeardown) {
  auto hubWith = [](int peers) {
    site::Config c = samples::Base("hub", "10.66.0.1/24", "192.168.10.0/24");
    for (int i = 0; i < peers; ++i) {
      const std::string name = (i < 10 ? "p0" : "p") + std::to_string(i);
      c.Peers.push_back(samples::MakePeer(name, "", "10.66." + std::to_string(i + 1) + ".0/24"));
    }
    return c;
  };
  auto r = RunScript(applyOf(hubWith(20)));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Uci("get network.wg0_peer19.description"), "p19\n");

  r = RunScript(applyOf(hubWith(10)));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string network = Uci("show network");
  EXPECT_NE(network.find("network.wg0_peer9=wireguard_wg0"), std::string::npos) << network;
  EXPECT_EQ(network.find("network.wg0_peer1"), network.find("network.wg0_peer1="));
  for (int i = 10; i < 20; ++i) {
    EXPECT_EQ(network.find("network.wg0_peer" + std::to_string(i) + "="), std::string::npos) << i;
  }
  EXPECT_NE(InNs("nft list ruleset").find("table ip qv_sdwan"), std::string::npos);

  r = RunScript(applyOf(hubWith(20)));
  ASSERT_EQ(r.status, 0) << r.out;
  r = RunScript(openwrt::Teardown(hubWith(20)));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Uci("show network"), "");
  EXPECT_EQ(Uci("show firewall"), "");
  EXPECT_EQ(InNs("nft list ruleset").find("qv_sdwan"), std::string::npos);
}

// The scripts take network.<if_name> only when it is absent or already a
// WireGuard interface, and the apply script fails when uci did not build it.
TEST_F(LiveScript, NetworkSectionIsOursOrUntouched) {
  const std::string wwan = "\nconfig interface 'wwan'\n\toption proto 'qmi'\n\toption device '/dev/cdc-wdm0'\n";
  struct Case {
    std::string name, ifname, network, applyError;
  } cases[] = {
      {"a 4G uplink of that name", "wwan", wwan,
       "if_name wwan：network.wwan 已存在且不是 wireguard 接口，不覆盖\n"},
      {"a section without a protocol", "globals", "\nconfig globals 'globals'\n",
       "if_name globals：network.globals 已存在且不是 wireguard 接口，不覆盖\n"},
      {"a name uci refuses", "wg-a", "", "if_name wg-a：uci 没有建成 wireguard 接口 network.wg-a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testtools::WriteFile(dir_ + "/config/network", c.network);
    testtools::WriteFile(dir_ + "/config/firewall", "");
    const std::string network = Uci("show network");
    site::Config cfg = samples::Hub("");
    cfg.IfName = c.ifname;
    auto r = RunScript(applyOf(cfg));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.applyError);
    EXPECT_EQ(Uci("show network"), network);
    EXPECT_EQ(Uci("show firewall"), "");
    EXPECT_EQ(InNs("nft list ruleset").find("qv_sdwan"), std::string::npos);
    if (c.network.empty()) continue;
    r = RunScript(openwrt::Teardown(cfg));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "if_name " + c.ifname + "：network." + c.ifname + " 不是 wireguard 接口，不拆\n");
    EXPECT_EQ(Uci("show network"), network);
  }
}

// Every script that writes into the runtime directory makes sure of it before
// its first change; the others do not touch it.
TEST(ApplyTest, RuntimeDirectoryCheckedBeforeAnyChange) {
  std::string check;
  relayhost::AppendRuntimeDirCheck(check);
  site::Config ipt = samples::Relay();
  ipt.FirewallBackend = "iptables";
  site::Config nft = samples::Hub("");
  site::Config hubIpt = samples::Hub("iptables");
  struct Case {
    std::string name;
    std::string script;
  } cases[] = {
      {"branch", applyOf(samples::Branch(false))},
      {"hub nft", applyOf(nft)},
      {"hub iptables", applyOf(hubIpt)},
      {"relay nft", applyOf(samples::Relay())},
      {"relay iptables", applyOf(ipt)},
      {"linux relay", relayhost::ApplyLinux(samples::Relay())},
      {"linux hub", relayhost::ApplyLinux(nft)},
      {"teardown", openwrt::Teardown(nft)},
      {"repair mapping table", target::MakeTarget(target::Backend::OpenWrt, "")->RepairScript(target::Piece::MappingTable, nft, "br-lan", "192.168.10.1")},
      {"repair mapping chains", target::MakeTarget(target::Backend::OpenWrt, "")->RepairScript(target::Piece::MappingChains, hubIpt, "br-lan", "192.168.10.1")},
      {"repair relay table", target::MakeTarget(target::Backend::OpenWrt, "")->RepairScript(target::Piece::RelayTable, samples::Relay(), "br-lan", "")},
      {"repair forward rule", target::MakeTarget(target::Backend::OpenWrt, "")->RepairScript(target::Piece::ForwardRule, samples::Relay(), "br-lan", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at = c.script.find(check);
    const size_t use = c.script.find("/tmp/qv_sdwan/");
    if (use == std::string::npos) {
      EXPECT_EQ(at, std::string::npos);
      continue;
    }
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(at, use);
    // Nothing before it but the head of the script.
    const std::string head = c.script.substr(0, at);
    EXPECT_EQ(head.find("uci"), std::string::npos) << head;
    EXPECT_EQ(head.find(">"), std::string::npos) << head;
  }
}

// The check itself, run for real in a mount namespace of its own with a /tmp
// of its own, by dash and by BusyBox (its own find and mkdir): the directory
// is made when missing, taken when right, and anything else there stops the
// script before it changes anything, and is left as it was.
TEST(ApplyTest, RuntimeDirectoryCheckRunsInDashAndBusybox) {
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  std::string script = "#!/bin/sh\nset -e\n\n";
  relayhost::AppendRuntimeDirCheck(script);
  script += "echo changed\n";
  EXPECT_EQ(testtools::ShellComplaints(script), "");

  // Outside /tmp, which the namespace covers; the build tree stays visible.
  testtools::TempDir work(VA_BINARY_DIR);
  ASSERT_TRUE(work.ok());
  const std::string file = work.Write("check.sh", script);
  const std::string bb = work.File("busybox-bin");
  std::filesystem::create_directory(bb);
  const std::string busybox = testtools::Run("command -v busybox", testtools::Stderr::Apart).out;
  if (busybox.empty()) GTEST_SKIP() << "busybox is not installed";
  for (const char* applet : {"find", "mkdir"})
    std::filesystem::create_symlink(busybox.substr(0, busybox.size() - 1), bb + "/" + applet);

  const std::string refused =
      "va-duvov：/tmp/qv_sdwan 不是 root 自己的 0700 目录（链接、文件、属主或权限不对），什么都没改\nstatus 1\n";
  struct Case {
    std::string name;
    std::string setup;
    std::string out;    // the script's output and exit status
    std::string after;  // ls -ldn's type, mode and owner of /tmp/qv_sdwan afterwards
  } cases[] = {
      {"missing", ":", "changed\nstatus 0\n", "drwx------ 0"},
      {"good directory", "mkdir -m 700 /tmp/qv_sdwan", "changed\nstatus 0\n", "drwx------ 0"},
      {"symlink to a good directory", "mkdir -m 700 /tmp/other && ln -s /tmp/other /tmp/qv_sdwan", refused,
       "lrwxrwxrwx 0"},
      {"dangling symlink", "ln -s /tmp/absent /tmp/qv_sdwan", refused, "lrwxrwxrwx 0"},
      {"file", "echo x > /tmp/qv_sdwan && chmod 700 /tmp/qv_sdwan", refused, "-rwx------ 0"},
      {"FIFO", "mkfifo -m 700 /tmp/qv_sdwan", refused, "prwx------ 0"},
      {"nobody's directory", "mkdir -m 700 /tmp/qv_sdwan && chown 65534 /tmp/qv_sdwan", refused, "drwx------ 65534"},
      {"open directory", "mkdir -m 755 /tmp/qv_sdwan", refused, "drwxr-xr-x 0"},
      {"world-writable directory", "mkdir -m 1777 /tmp/qv_sdwan", refused, "drwxrwxrwt 0"},
  };
  for (const std::string shell : {"dash", "busybox sh"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      const std::string path = shell == "dash" ? "" : "PATH='" + bb + "':\"$PATH\" ";
      // umask 077 too: the directory's mode must not depend on it.
      const std::string run = work.Write(
          "run.sh", testtools::PrivateTmp() + " && umask 077 && " + c.setup + " && { " + path + shell + " " + file +
                        " 2>&1; echo \"status $?\"; } && ls -ldn /tmp/qv_sdwan | awk '{print $1, $3}' >" +
                        work.File("after") + "\n");
      auto r = testtools::Run("timeout 20 unshare -m --propagation private sh " + run);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(testtools::ReadFile(work.File("after")), c.after + "\n");
    }
  }
}

}  // namespace
