// Every configuration in the fuzz corpus that validates is rendered into all
// its scripts: each passes dash -n, and each nftables table passes nft -c in a
// namespace of its own, so what the fuzzer found stays covered by plain tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "relayhost/relayhost.h"
#include "openwrt/openwrt.h"
#include "script_tools.h"
#include "site/config.h"
#include "site/config_json.h"

namespace {



// Gathers every regular file from the seed corpus and the regression inputs under the source tree.
// A missing directory is skipped rather than failing, so an empty list only shows up as the
// rendered count check below.
std::vector<std::filesystem::path> CorpusFiles() {
  std::vector<std::filesystem::path> out;
  for (const char* dir : {"/fuzz/corpus/config", "/fuzz/regressions/config"}) {
    std::filesystem::path p = std::string(VA_SOURCE_DIR) + dir;
    if (!std::filesystem::is_directory(p)) continue;
    for (const auto& e : std::filesystem::directory_iterator(p))
      if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

TEST(CorpusReplay, ValidConfigurationsRenderSoundScripts) {
  testtools::TempDir dir;
  int rendered = 0;
  std::vector<std::string> tables;
  for (const auto& file : CorpusFiles()) {
    SCOPED_TRACE(file.string());
    site::LocalConfig local;
    // Inputs that do not parse as a local configuration are skipped, not failed.
    if (!json::Unmarshal(testtools::ReadFile(file), local)) continue;
    site::Config cfg = local.Cfg;
    site::ApplyConfigDefaults(cfg);
    // Defaults are filled in before validation, so a file that leaves fields out is judged with
    // them in place; only what validates gets rendered.
    if (!cfg.Validate()) continue;
    ++rendered;
    std::vector<std::string> scripts{openwrt::Teardown(cfg), relayhost::ApplyLinux(cfg), relayhost::TeardownLinux(cfg)};
    // Apply is rendered once per firewall backend, the empty default and "iptables", so both
    // branches get the syntax check.
    for (const char* backend : {"", "iptables"}) {
      site::Config c = cfg;
      c.FirewallBackend = backend;
      scripts.push_back(openwrt::Apply(c, "br-lan", "192.168.1.1"));
    }
    for (const auto& s : scripts) {
      std::string f = dir.File("s.sh");
      testtools::WriteFile(f, s);
      auto r = testtools::Run("dash -n " + f);
      EXPECT_EQ(r.status, 0) << r.out << s;
    }
    // Tables are only collected here and checked after the loop, so the dash checks still run when
    // the root-only nft step is skipped; empty tables have nothing to check.
    for (const auto& t : {openwrt::NftRules(cfg, "br-lan", "192.168.1.1"), relayhost::RelayNftRules(cfg)})
      if (!t.empty()) tables.push_back(t);
  }
  // Guards against a corpus that silently stopped validating, which would make every check above
  // vacuous.
  EXPECT_GT(rendered, 0) << "no configuration of the corpus validates";

  if (!testtools::IsRoot()) GTEST_SKIP() << "nft -c needs root and a network namespace";
  testtools::Netns ns;
  ASSERT_TRUE(ns.ok());
  for (size_t i = 0; i < tables.size(); ++i) {
    std::string f = dir.File("t" + std::to_string(i) + ".nft");
    testtools::WriteFile(f, tables[i]);
    auto r = testtools::Run(ns.Exec("nft -c -f " + f));
    EXPECT_EQ(r.status, 0) << r.out << tables[i];
  }
}

}  // namespace
