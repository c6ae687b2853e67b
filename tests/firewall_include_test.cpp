// The firewall include: the script the firewall runs after a reload, its
// registration with the stand-in uci, and the agent's safe write of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "target/firewall_include.h"
#include "openwrt/names.h"
#include "openwrt/openwrt.h"
#include "openwrt_samples.h"
#include "script_tools.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// One rendering to check. The loops overwrite cfg.FirewallBackend with backend before rendering,
// so backend alone picks the output, and an empty backend gives the nft rules the hub, branch and
// relay nft cases expect.
struct IncludeCase {
  std::string name;
  site::Config cfg;
  std::string backend;
  std::string want;  // a line the script must hold; empty when it must be empty
};

// Built afresh on each call, so a test can change a case's cfg in its loop without touching
// another test's copy. The relay with iptables is the one case whose script must be empty.
std::vector<IncludeCase> includeCases() {
  return {
      {"hub nft", samples::Hub(""), "", "table ip qv_sdwan {\n"},
      {"hub iptables", samples::Hub("iptables"), "iptables", "$IPT -t nat -N qv_sdwan_pre 2>/dev/null"},
      {"branch nft", samples::Branch(false), "", "delete table ip qv_sdwan\n"},
      {"relay nft", samples::Relay(), "", "table ip qv_sdwan_relay {\n"},
      {"relay iptables", samples::Relay(), "iptables", ""},
  };
}

TEST(FirewallInclude, ScriptEmbedsTheRulesAndPassesTheShells) {
  for (auto& c : includeCases()) {
    SCOPED_TRACE(c.name);
    c.cfg.FirewallBackend = c.backend;
    // Both tests render with the same interface and address arguments, so the script loaded in the
    // namespace is the one checked here.
    const std::string s = openwrt::FirewallIncludeScript(c.cfg, "br-lan", "192.168.1.1");
    // An empty want demands an exactly empty script, so none of the shebang, exit or shell checks
    // below apply to it.
    if (c.want.empty()) {
      EXPECT_EQ(s, "");
      continue;
    }
    EXPECT_TRUE(s.starts_with("#!/bin/sh\n")) << s;
    EXPECT_NE(s.find(c.want), std::string::npos) << s;
    EXPECT_TRUE(s.ends_with("exit 0\n")) << s;
    // Nothing is read from the world-writable /tmp at boot.
    EXPECT_EQ(s.find("/tmp"), std::string::npos) << s;
    // A script passes only when ShellComplaints reports nothing for it.
    EXPECT_EQ(testtools::ShellComplaints(s), "");
  }
}

// Run in a fresh namespace: loads the mapping, is harmless a second time, and
// after the ruleset is flushed (fw4's stop) puts it back.
TEST(FirewallInclude, RestoresTheMappingInANamespace) {
  // Creating a network namespace requires root; without it the whole test is skipped rather than
  // failed.
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  for (auto& c : includeCases()) {
    // A case with an empty script has no rules to load or restore.
    if (c.want.empty()) continue;
    SCOPED_TRACE(c.name);
    c.cfg.FirewallBackend = c.backend;
    // A new namespace per case starts from an empty ruleset, so rules left by one case cannot
    // satisfy the next.
    testtools::Netns ns;
    ASSERT_TRUE(ns.ok());
    testtools::TempDir dir;
    const std::string f = dir.File("include.sh");
    testtools::WriteFile(f, openwrt::FirewallIncludeScript(c.cfg, "br-lan", "192.168.1.1"));
    // The dump command depends on the backend. iptables lists the nat and mangle tables whole,
    // while nft lists only the table the script creates: qv_sdwan_relay for a relay and qv_sdwan
    // otherwise, matching the want lines above.
    const bool ipt = c.backend == "iptables";
    const std::string table = c.cfg.role() == site::SiteRole::Relay ? "qv_sdwan_relay" : "qv_sdwan";
    const std::string show = ipt ? "iptables -t nat -S; iptables -t mangle -S" : "nft list table ip " + table;
    // For iptables, -F empties each table's chains and -X then deletes the user chains; for nft
    // the whole ruleset goes.
    const std::string flush =
        ipt ? "iptables -t nat -F; iptables -t nat -X; iptables -t mangle -F; iptables -t mangle -X"
            : "nft flush ruleset";
    // The order matters: the first dump becomes the reference for both later comparisons. The
    // second run must therefore change nothing, and the run after a flush must rebuild exactly the
    // same rules.
    ASSERT_EQ(ns.Sh("sh " + f).status, 0);
    auto first = ns.Sh(show);
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_EQ(ns.Sh("sh " + f).status, 0);
    EXPECT_EQ(ns.Sh(show).out, first.out) << "a second run changed the rules";
    ASSERT_EQ(ns.Sh(flush).status, 0);
    ASSERT_EQ(ns.Sh("sh " + f).status, 0);
    EXPECT_EQ(ns.Sh(show).out, first.out) << "not restored after a flush";
    // Under iptables the created chain only takes effect if PREROUTING jumps to it, so the
    // reference dump must hold that jump too.
    if (ipt) {
      EXPECT_NE(first.out.find("-A PREROUTING -j qv_sdwan_pre"), std::string::npos) << first.out;
    }
  }
}

// Registration and removal against the stand-in uci, in a directory of the
// test's own: a second registration and a removal of nothing commit nothing.
class IncludeUci : public ::testing::Test {
 protected:
  // Creates a config directory and a save directory for uci, plus a firewall config with only a
  // defaults section, which the removal checks expect to survive.
  void SetUp() override {
    fs::create_directories(dir_.File("config"));
    fs::create_directories(dir_.File("save"));
    testtools::WriteFile(dir_.File("config/firewall"), "\nconfig defaults\n\toption input 'ACCEPT'\n");
  }
  // Runs a script from a file, with tests/fakes first on PATH and uci pointed at this test's
  // directories. Any uci or firewall command found in tests/fakes is used, and runs read and write
  // this test's directory.
  testtools::RunResult sh(const std::string& script) {
    const std::string f = dir_.File("run.sh");
    testtools::WriteFile(f, script);
    return testtools::Run("PATH='" VA_SOURCE_DIR "/tests/fakes':\"$PATH\" UCI_CONFIG_DIR=" + dir_.File("config") +
               " UCI_SAVE_DIR=" + dir_.File("save") + " sh " + f);
  }
  // Returns the committed firewall config as it is on disk.
  std::string firewall() { return testtools::ReadFile(dir_.File("config/firewall")); }
  // Returns 0 when stat fails. The tests read an unchanged inode across a run as meaning nothing
  // was committed.
  ino_t inode() {
    struct stat st{};
    return ::stat(dir_.File("config/firewall").c_str(), &st) == 0 ? st.st_ino : 0;
  }
  testtools::TempDir dir_;
};

// The fw3 section carries reload '1' and the fw4 one does not; both carry fw4_compatible. The two
// cases share one directory, and each ends by removing the section, so the fw4 case starts again
// from the defaults alone.
TEST_F(IncludeUci, RegistersOnceAndRemoves) {
  struct Case {
    const char* name;
    site::Firewall fw;
    const char* section;
  } cases[] = {
      {"fw3", site::Firewall::Iptables,
       "config include 'sdwan_include'\n"
       "\toption type 'script'\n"
       "\toption path '/etc/va-duvov/qv_sdwan_fw.sh'\n"
       "\toption reload '1'\n"
       "\toption fw4_compatible '1'\n"},
      {"fw4", site::Firewall::Nftables,
       "config include 'sdwan_include'\n"
       "\toption type 'script'\n"
       "\toption path '/etc/va-duvov/qv_sdwan_fw.sh'\n"
       "\toption fw4_compatible '1'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the registration script and the removal script must pass the shell check before either
    // is run.
    const std::string reg = openwrt::RegisterIncludeScript("/etc/va-duvov/qv_sdwan_fw.sh", c.fw);
    EXPECT_EQ(testtools::ShellComplaints(reg), "");
    EXPECT_EQ(testtools::ShellComplaints(openwrt::RemoveIncludeScript()), "");

    auto r = sh(reg);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(firewall().find(c.section), std::string::npos) << firewall();
    const ino_t committed = inode();
    // Registering the same path a second time must leave the file's inode unchanged.
    ASSERT_EQ(sh(reg).status, 0);
    EXPECT_EQ(inode(), committed) << "an unchanged section was committed again";

    // A different path replaces the path option of the existing section rather than adding a
    // second section, so the old directory vanishes from the file.
    ASSERT_EQ(sh(openwrt::RegisterIncludeScript("/etc/other/qv_sdwan_fw.sh", c.fw)).status, 0);
    EXPECT_NE(firewall().find("option path '/etc/other/qv_sdwan_fw.sh'"), std::string::npos) << firewall();
    EXPECT_EQ(firewall().find("/etc/va-duvov/"), std::string::npos) << firewall();

    // Removal drops the section but must leave the rest of the file, here the defaults section.
    ASSERT_EQ(sh(openwrt::RemoveIncludeScript()).status, 0);
    EXPECT_EQ(firewall().find("sdwan_include"), std::string::npos) << firewall();
    EXPECT_NE(firewall().find("config defaults"), std::string::npos) << firewall();
    const ino_t removed = inode();
    // With the section already gone, a second removal must not commit.
    ASSERT_EQ(sh(openwrt::RemoveIncludeScript()).status, 0);
    EXPECT_EQ(inode(), removed) << "removing nothing committed";
  }
}

// fw4 warns about an include's reload option on every start, reload and
// print; a section registered for fw3 is rewritten without it.
TEST_F(IncludeUci, Fw4SeesNoReloadOption) {
  const std::string path = "/etc/va-duvov/qv_sdwan_fw.sh";
  // The redirections go in this order so stderr lands in the captured output and stdout is thrown
  // away, leaving only warnings to compare.
  const std::string print = "firewall print 2>&1 >/dev/null";
  // A section registered for fw3 carries the reload option, which the print reports.
  ASSERT_EQ(sh(openwrt::RegisterIncludeScript(path, site::Firewall::Iptables)).status, 0);
  EXPECT_EQ(sh(print).out, "Section sdwan_include option 'reload' is not supported by fw4\n");

  // Registering the same path for fw4 rewrites that section: reload goes, fw4_compatible stays,
  // and print then says nothing.
  auto r = sh(openwrt::RegisterIncludeScript(path, site::Firewall::Nftables));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(firewall().find("option reload"), std::string::npos) << firewall();
  EXPECT_NE(firewall().find("option fw4_compatible '1'"), std::string::npos) << firewall();
  EXPECT_EQ(sh(print).out, "");
}

// Every accepted path in the table is absolute, with plain name segments. Each rejected one breaks
// that in one way: a relative path, a space, a quote, a shell substitution, a .. segment, an empty
// segment, a trailing slash, a newline, an empty string, or a length of 301 characters.
TEST(FirewallInclude, PathsThatMayStandInTheSection) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/etc/va-duvov/qv_sdwan_fw.sh", true}, {"/etc/va_duvov-2/x.sh", true}, {"etc/x.sh", false},
      {"/etc/a b/x.sh", false},           {"/etc/'x.sh", false},        {"/etc/$(id)/x.sh", false},
      {"/etc/../tmp/x.sh", false},        {"/etc//x.sh", false},        {"/etc/x/", false},
      {"/etc/x\n.sh", false},             {"", false},                  {"/" + std::string(300, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(openwrt::IncludePathOk(c.path), c.ok);
  }
}

TEST(FirewallInclude, DirectoryMustBeRootOnly) {
  testtools::TempDir tmp;  // under the world-writable /tmp
  // checkRootOnlyDir has a value only for a directory it accepts.
  EXPECT_FALSE(target::checkRootOnlyDir(tmp.path()).has_value());
  EXPECT_FALSE(target::checkRootOnlyDir("relative/dir").has_value());

  // A base whose every directory up to / is root's alone: /run on a usual
  // system, else the build tree, which a clone under /tmp does not give.
  std::string base;
  // The first candidate that passes becomes the parent for the directories built below.
  for (const char* dir : {"/run", VA_BINARY_DIR}) {
    if (target::checkRootOnlyDir(dir).has_value()) {
      base = dir;
      break;
    }
  }
  if (base.empty()) GTEST_SKIP() << "no root-only directory to work in";
  testtools::TempDir safe(base);
  EXPECT_TRUE(target::checkRootOnlyDir(safe.path()).has_value());
  // A 0777 directory is refused even though its parent passes.
  const std::string open = safe.File("open");
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_FALSE(target::checkRootOnlyDir(open).has_value());
  // The inner directory is 0700 itself and is still refused, because its parent is open.
  const std::string under = open + "/inner";
  fs::create_directory(under);
  ::chmod(under.c_str(), 0700);
  EXPECT_FALSE(target::checkRootOnlyDir(under).has_value()) << "a writable parent lets the directory be swapped";
  // A symbolic link is refused even when it points at a directory that passes.
  const std::string link = safe.File("link");
  fs::create_directory_symlink(safe.path(), link);
  EXPECT_FALSE(target::checkRootOnlyDir(link).has_value());
}

// writeIfChanged has no value on failure; its bool says whether the file was written.
TEST(FirewallInclude, WritesOnlyWhenChangedAndNeverThroughALink) {
  testtools::TempDir dir;
  const std::string path = dir.File("qv_sdwan_fw.sh");
  const std::string victim = dir.File("victim");
  testtools::WriteFile(victim, "keep\n");
  // The target path starts as a link to another file, which the write must not follow.
  fs::create_symlink(victim, path);
  auto w = target::writeIfChanged(path, "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(*w);
  EXPECT_EQ(testtools::ReadFile(victim), "keep\n");
  // The link is replaced by a regular file holding the new text, readable, writable and executable
  // by the owner alone.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(testtools::ReadFile(path), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  // Identical content reports false. Different content reports true and replaces the text.
  auto again = target::writeIfChanged(path, "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  auto changed = target::writeIfChanged(path, "#!/bin/sh\nexit 1\n");
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(testtools::ReadFile(path), "#!/bin/sh\nexit 1\n");
}

}  // namespace
