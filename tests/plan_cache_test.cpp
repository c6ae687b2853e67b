/*
 * Tests how a cloud plan becomes a decision and a site configuration, and how the last applied
 * configuration is cached on disk. CloudPlan's Changed, Configured and Enabled flags and its
 * optional Config feed Decide. PlanConfig merges the agent's key and LAN interface into the plan's
 * config, fills defaults and validates. WriteCache stores a version, a time and the config without
 * its key, and ReadCache gives back ok, Ver, AppliedAt and Config.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "fakes/cloud_service.h"
#include "cloud/cache.h"
#include "cloud/plan.h"

namespace {

using testtools::ReadFile;
using testtools::TempDir;
using testing_cloud::writeAll;
using D = cloud::CloudPlan::Decision;

// Fixed keys for the agent and its one peer; the cache test checks that the agent's key never
// reaches the cache file.
constexpr const char* kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr const char* kPeerPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// The smallest hub these tests use: one peer b1 and no private key or LAN interface, so PlanConfig
// must supply both and the defaults fill the rest.
site::Config hub() {
  site::Config c;
  c.Role = "hub";
  c.Address = "10.66.1.1/24";
  c.LocalLANNet = "192.168.1.0/24";
  site::Peer p;
  p.Name = "b1";
  p.PublicKey = kPeerPub;
  p.VirtualNet = "10.66.2.0/24";
  c.Peers.push_back(p);
  return c;
}

// Decide checks Changed first, so each unchanged row is Keep, even a disabled one. A changed plan
// is NotConfigured without Configured, Apply with Enabled and a config both present, and Teardown
// in the other rows.
TEST(PlanDecide, Table) {
  struct Case {
    bool changed, configured, enabled, config;
    D want;
  };
  const Case cases[] = {
      {false, false, false, false, D::Keep},
      {false, true, false, true, D::Keep},  // unchanged and disabled: still keep
      {false, true, true, true, D::Keep},
      {true, false, true, true, D::NotConfigured},
      {true, false, false, false, D::NotConfigured},
      {true, true, false, true, D::Teardown},
      {true, true, true, false, D::Teardown},  // enabled without a config
      {true, true, false, false, D::Teardown},
      {true, true, true, true, D::Apply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.changed << c.configured << c.enabled << c.config);
    cloud::CloudPlan p;
    p.Changed = c.changed;
    p.Configured = c.configured;
    p.Enabled = c.enabled;
    if (c.config) p.Config = hub();
    EXPECT_EQ(p.Decide(), c.want);
  }
}

// The agent's key wins over one in the plan, and a non-empty LAN argument wins over the plan's
// LanIf; unset fields then take the defaults of listen port 51820, MTU 1420 and interface wg0.
TEST(PlanConfig, AgentKeyAndLanWinAndDefaultsFill) {
  cloud::CloudPlan p;
  p.Config = hub();
  p.Config->PrivateKey = "c2TnasxfMKRrLHwkkGwskTAscYC2EI2qaJLlVYA1x1I=";
  p.Config->LanIf = "eth9";
  auto cfg = p.PlanConfig(kPriv, "br-lan");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->PrivateKey, kPriv);
  EXPECT_EQ(cfg->LanIf, "br-lan");
  EXPECT_EQ(cfg->ListenPort, 51820);
  EXPECT_EQ(cfg->MTU, 1420);
  EXPECT_EQ(cfg->IfName, "wg0");

  // An empty LAN interface keeps the plan's; set values are kept.
  p.Config->ListenPort = 51000;
  p.Config->MTU = 1380;
  p.Config->IfName = "wg7";
  // Broadcast turned on with no ports makes the defaults fill in the five-port list checked below.
  p.Config->Broadcast.Enable = true;
  cfg = p.PlanConfig(kPriv, "");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->LanIf, "eth9");
  EXPECT_EQ(cfg->ListenPort, 51000);
  EXPECT_EQ(cfg->MTU, 1380);
  EXPECT_EQ(cfg->IfName, "wg7");
  EXPECT_EQ(std::vector<int32_t>(cfg->Broadcast.Ports.begin(), cfg->Broadcast.Ports.end()),
            (std::vector<int32_t>{37020, 37810, 3702, 5353, 8000}));
}

// With no config the error is the message for a missing config; with one, it is whatever Validate
// says of the merged, defaulted config.
TEST(PlanConfig, Errors) {
  cloud::CloudPlan p;
  auto cfg = p.PlanConfig(kPriv, "br-lan");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "服务端没有下发 config");

  p.Config = hub();
  // hub()'s fields under the spoke role fail validation; the same merged config is built by hand
  // so the expected error comes from Validate itself, not a fixed string.
  p.Config->Role = "spoke";
  site::Config want = *p.Config;
  want.PrivateKey = kPriv;
  want.LanIf = "br-lan";
  site::ApplyConfigDefaults(want);
  auto wantErr = want.Validate();
  ASSERT_FALSE(wantErr);
  cfg = p.PlanConfig(kPriv, "br-lan");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), wantErr.error().Text());
}

// Unknown keys such as extra are skipped and a null config leaves Config empty, so this changed,
// configured, enabled plan decides Teardown.
TEST(PlanCodec, DecodeIgnoresUnknownKeysAndReadsNullConfigAsNone) {
  auto p = cloud::DecodePlan(
      R"({"ver":4,"Changed":true,"configured":true,"enabled":true,"extra":[1],"config":null})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Ver, 4);
  EXPECT_TRUE(p->Changed);
  EXPECT_FALSE(p->Config);
  EXPECT_EQ(p->Decide(), D::Teardown);
  // One past the largest int32: ver is refused with a type error instead of wrapping.
  p = cloud::DecodePlan(R"({"ver":2147483648})");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "json: cannot unmarshal number 2147483648 into Go struct field CloudPlan.ver of type "
            "int32");
}

// The expected cache file with its time replaced by TS: two-space indent, private_key written
// empty, and empty fields such as lan_net and relay still present.
const char* const kCacheText = R"({
  "ver": 7,
  "applied_at": "TS",
  "config": {
    "role": "hub",
    "if_name": "wg0",
    "lan_if": "br-lan",
    "listen_port": 51820,
    "address": "10.66.1.1/24",
    "private_key": "",
    "local_lan_net": "192.168.1.0/24",
    "mtu": 1420,
    "peers": [
      {
        "name": "b1",
        "public_key": "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
        "lan_net": "",
        "virtual_net": "10.66.2.0/24"
      }
    ],
    "broadcast": {
      "enable": false
    },
    "transit": {
      "enable": false
    },
    "relay": {}
  }
})";

TEST(Cache, ContentHoldsNoKeyAndReadsBack) {
  TempDir tmp;
  cloud::CloudPlan p;
  p.Config = hub();
  auto cfg = p.PlanConfig(kPriv, "br-lan");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  std::string path = tmp.File("state/last-good.json");
  ASSERT_TRUE(cloud::WriteCache(path, 7, *cfg));

  std::string text = ReadFile(path);
  EXPECT_EQ(text.find(kPriv), std::string::npos);
  std::smatch m;
  // applied_at must be a time to the second, in UTC (Z) or with an offset; the capture is kept to
  // compare with what ReadCache returns.
  std::regex ts(R"re("applied_at": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")re");
  ASSERT_TRUE(std::regex_search(text, m, ts)) << text;
  EXPECT_EQ(std::regex_replace(text, ts, R"("applied_at": "TS")"), kCacheText);

  auto got = cloud::ReadCache(path);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.Ver, 7);
  EXPECT_EQ(got.AppliedAt, m[1].str());
  site::Config want = *cfg;
  want.PrivateKey.clear();
  EXPECT_EQ(*got.Config, want);
}

TEST(Cache, ModesAndMissingDirectories) {
  TempDir tmp;
  // Under umask 022, modes left to the default would come out 0755 or 0644, so the 0700 and 0600
  // checks show WriteCache sets the modes itself.
  mode_t old = umask(022);
  std::string path = tmp.File("a/b/last-good.json");
  auto r = cloud::WriteCache(path, 1, hub());
  umask(old);
  ASSERT_TRUE(r) << r.error().Text();
  struct Case {
    std::string path;
    unsigned mode;
  };
  for (const Case& c : {Case{tmp.File("a"), 0700}, Case{tmp.File("a/b"), 0700}, Case{path, 0600}}) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A hard link planted at the temporary name: the file it shares is left alone.
  writeAll(tmp.File("victim"), "keep");
  // victim and the temporary name are now one file, so writing into the .tmp in place would change
  // victim too.
  ASSERT_EQ(link(tmp.File("victim").c_str(), (path + ".tmp").c_str()), 0);
  r = cloud::WriteCache(path, 2, hub());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testtools::ReadFile(tmp.File("victim")), "keep");
  EXPECT_EQ(cloud::ReadCache(path).Ver, 2);

  // A directory where the cache's directory should be: the file system's error.
  writeAll(tmp.File("file"), "x");
  r = cloud::WriteCache(tmp.File("file/last-good.json"), 1, hub());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mkdir " + tmp.File("file") + ": not a directory");
}

// ReadCache is not ok for a missing file, a null or absent config, text after the object, a string
// ver and non-JSON. Ver still comes from a document that parses but has no usable config, and is 0
// otherwise.
TEST(Cache, ReadsThatAreNotOk) {
  TempDir tmp;
  struct Case {
    std::string content;  // empty: no file
    int32_t ver;
  };
  const Case cases[] = {
      {"", 0},
      {R"({"ver":3,"applied_at":"x","config":null})", 3},
      {R"({"ver":3})", 3},
      {R"({"ver":3,"config":{"role":"hub"}} x)", 0},
      {R"({"ver":"3","config":{}})", 0},
      {"not json", 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = tmp.File("c" + std::to_string(i++));
    if (!c.content.empty()) writeAll(path, c.content);
    auto got = cloud::ReadCache(path);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.Ver, c.ver);
  }
}

// A writer killed at any moment leaves the old cache or the new one, whole.
TEST(Cache, KilledWriterLeavesOldOrNew) {
  TempDir tmp;
  std::string path = tmp.File("last-good.json");
  ASSERT_TRUE(cloud::WriteCache(path, 1, hub()));
  // Each round waits longer before the kill, from 2 ms up to 17 ms, so kills land at different
  // points of the write loop.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const int status = testtools::RunAndKill(
        [&] {
          site::Config c = hub();
          for (int i = 0; i < 200; ++i) {
            c.Peers[0].Name = "peer-" + std::to_string(i);
            if (!cloud::WriteCache(path, 100 + i, c)) _exit(3);
          }
        },
        std::chrono::milliseconds(2 + 3 * round));
    ASSERT_NE(status, -1);
    auto got = cloud::ReadCache(path);
    ASSERT_TRUE(got.ok) << ReadFile(path);
    if (got.Ver == 1) continue;
    ASSERT_GE(got.Ver, 100);
    ASSERT_LT(got.Ver, 300);
    // Write i pairs version 100+i with name peer-i, so Ver 137 must carry peer-37; any other name
    // would mean a file mixing two writes.
    EXPECT_EQ(got.Config->Peers[0].Name, "peer-" + std::to_string(got.Ver - 100));
  }
}

}  // namespace
