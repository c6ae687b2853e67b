/*
 * Tests loading of the local JSON configuration: defaults that depend on the source (cloud or
 * file), range and format checks with their exact messages, and JSON errors wrapped with the file
 * path. It also tests ResolveServer, which fills an empty server or token from a second
 * credentials file. Each case writes its content to a fresh file in a temporary directory and
 * compares LoadLocal's error text, then inspects the returned record. The last test checks the
 * shared broadcast-port defaults and ApplyConfigDefaults on bare Config values.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "site/config.h"
#include "test_support.h"

namespace {

using testtools::TempDir;

// Key-value pairs without braces, so cases can splice in extra keys. Its first 13 characters are
// exactly the `"role":"hub",` pair.
const std::string kHub =
    R"("role":"hub","address":"10.66.1.1/24","private_key":"cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MDA=",)"
    R"("peers":[{"name":"b1","public_key":"cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHViMDA=","virtual_net":"10.66.2.0/24"}])";

TEST(LocalConfig, LoadDefaultsAndErrors) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string err;  // with "%p" for the file's path; empty: no error
    std::function<void(const site::LocalConfig&)> check;
  };
  const Case cases[] = {
      {R"({"source":"cloud"})", "",
       [](const site::LocalConfig& l) {
         EXPECT_EQ(l.Source, "cloud");
         // Cloud mode supplies a state directory, a key file inside it, polling, probation,
         // interface names and a second config path. Port and MTU stay 0.
         EXPECT_EQ(l.StateDir, "/etc/va-duvov");
         EXPECT_EQ(l.KeyFile, "/etc/va-duvov/key");
         EXPECT_EQ(l.PollSec, 60);
         EXPECT_EQ(l.ConfirmSec, 180);
         EXPECT_EQ(l.Cfg.IfName, "wg0");
         EXPECT_EQ(l.Cfg.LanIf, "br-lan");
         EXPECT_EQ(l.VigildConfig, "/etc/qv-vigild/config.json");
         EXPECT_EQ(l.Cfg.ListenPort, 0);
         EXPECT_EQ(l.Cfg.MTU, 0);
       }},
      {R"({"source":"cloud","poll_sec":-5,"state_dir":"/var/lib/qv//","if_name":"wg3","lan_if":"eth1"})", "",
       [](const site::LocalConfig& l) {
         // A negative poll_sec falls back to 60. state_dir is kept verbatim, but the key path
         // joins it with its trailing slashes collapsed: "/var/lib/qv//" gives "/var/lib/qv/key".
         EXPECT_EQ(l.PollSec, 60);
         EXPECT_EQ(l.StateDir, "/var/lib/qv//");
         EXPECT_EQ(l.KeyFile, "/var/lib/qv/key");
         EXPECT_EQ(l.Cfg.IfName, "wg3");
         EXPECT_EQ(l.Cfg.LanIf, "eth1");
       }},
      {"{" + kHub + R"(,"broadcast":{"enable":true}})", "",
       [](const site::LocalConfig& l) {
         // With a role and no source, the record is in file mode. It gets port 51820 and MTU 1420,
         // and because broadcast is enabled without ports, it gets five default ports. The
         // cloud-only fields stay empty or zero.
         EXPECT_EQ(l.Source, "file");
         EXPECT_EQ(l.StateDir, "/etc/va-duvov");
         EXPECT_EQ(l.Cfg.IfName, "wg0");
         EXPECT_EQ(l.Cfg.ListenPort, 51820);
         EXPECT_EQ(l.Cfg.MTU, 1420);
         EXPECT_EQ(l.Cfg.LanIf, "");
         EXPECT_EQ(l.Cfg.Broadcast.Ports, (site::List<int32_t>{37020, 37810, 3702, 5353, 8000}));
         EXPECT_EQ(l.PollSec, 0);
         EXPECT_EQ(l.KeyFile, "");
         EXPECT_EQ(l.VigildConfig, "");
       }},
      {"{" + kHub + R"(,"broadcast":{"enable":false},"listen_port":-1,"mtu":-5})", "",
       [](const site::LocalConfig& l) {
         // With broadcast disabled no ports are filled. Negative listen_port and mtu are kept as
         // given, unlike a negative poll_sec.
         EXPECT_TRUE(l.Cfg.Broadcast.Ports.empty());
         EXPECT_EQ(l.Cfg.ListenPort, -1);
         EXPECT_EQ(l.Cfg.MTU, -5);
       }},
      {"{" + kHub + R"(,"broadcast":{"enable":true,"ports":[9]}})", "",
       [](const site::LocalConfig& l) { EXPECT_EQ(l.Cfg.Broadcast.Ports, (site::List<int32_t>{9})); }},
      {R"({"Role":"hub","source":"other",)" + kHub.substr(13) + "}", "",
       [](const site::LocalConfig& l) {
         // kHub.substr(13) drops the lowercase role, so only the "Role" key can set it. The JSON
         // keys therefore match without regard to case.
         EXPECT_EQ(l.Cfg.Role, "hub");
         EXPECT_EQ(l.Source, "other");
         EXPECT_EQ(l.Cfg.ListenPort, 51820);
       }},
      // A file without a role fails validation but still hands back the record.
      {R"({"peers":[],"token":"t"})", R"(role 必须是 branch/hub/relay，现在是 "")",
       [](const site::LocalConfig& l) {
         // The role check fails, yet Source, Token and the interface default are already set in
         // the returned record.
         EXPECT_EQ(l.Source, "file");
         EXPECT_EQ(l.Token, "t");
         EXPECT_EQ(l.Cfg.IfName, "wg0");
       }},
      {R"({"peers":[],"source":"cloud"})", "", nullptr},
      // 0 turns probation off; absent and null leave the default.
      {R"({"source":"cloud","confirm_sec":0})", "",
       [](const site::LocalConfig& l) { EXPECT_EQ(l.ConfirmSec, 0); }},
      {R"({"source":"cloud","confirm_sec":null})", "",
       [](const site::LocalConfig& l) { EXPECT_EQ(l.ConfirmSec, 180); }},
      {R"({"source":"cloud","confirm_sec":86400})", "",
       [](const site::LocalConfig& l) { EXPECT_EQ(l.ConfirmSec, 86400); }},
      {R"({"source":"cloud","confirm_sec":86401})", "confirm_sec 必须在 0 到 86400 之间：86401", nullptr},
      {R"({"source":"cloud","confirm_sec":-1})", "confirm_sec 必须在 0 到 86400 之间：-1", nullptr},
      {R"({"source":"cloud","confirm_sec":"60"})",
       "解析 %p 失败：json: cannot unmarshal string into Go struct field LocalConfig.confirm_sec of type int32",
       nullptr},
      // In cloud mode the file's interface names reach a teardown before any plan does.
      {R"({"source":"cloud","if_name":"wg0;id>/tmp/x"})",
       R"(if_name "wg0;id>/tmp/x" 只能由字母、数字和 _ 组成)", nullptr},
      {R"({"source":"cloud","if_name":"wan"})",
       R"(if_name "wan" 是路由器自己的网络，不能用作隧道接口)", nullptr},
      {R"({"source":"cloud","lan_if":"br-lan;id"})",
       R"(lan_if "br-lan;id" 只能由字母、数字、_、- 和 . 组成)", nullptr},
      {R"({"source":1})",
       "解析 %p 失败：json: cannot unmarshal number into Go struct field LocalConfig.source of type string",
       nullptr},
      {R"({"source":"cloud","mtu":1.5})",
       "解析 %p 失败：json: cannot unmarshal number 1.5 into Go struct field LocalConfig.Config.mtu of type int32",
       nullptr},
      {R"({"source":"cloud"} {})", "解析 %p 失败：invalid character '{' after top-level value", nullptr},
      {"", "解析 %p 失败：unexpected end of JSON input", nullptr},
      {"null", R"(role 必须是 branch/hub/relay，现在是 "")", nullptr},
      // The watch keys: absent gives the defaults, 0 turns the watch off.
      {R"({"source":"cloud"})", "",
       [](const site::LocalConfig& l) {
         // The watch defaults apply in cloud mode too.
         EXPECT_EQ(l.WatchSec, 10);
         EXPECT_EQ(l.StaleSec, 180);
         EXPECT_EQ(l.HealthFile, "/var/run/va-duvov/health.json");
         EXPECT_EQ(l.MetricsFile, "");
       }},
      {"{" + kHub + R"(,"watch_sec":0,"stale_sec":20,"health_file":"","metrics_file":"/var/lib/ne/va.prom"})", "",
       [](const site::LocalConfig& l) {
         EXPECT_EQ(l.WatchSec, 0);
         EXPECT_EQ(l.StaleSec, 20);
         // An empty health_file falls back to the default path, while an empty metrics_file stays
         // empty.
         EXPECT_EQ(l.HealthFile, "/var/run/va-duvov/health.json");
         EXPECT_EQ(l.MetricsFile, "/var/lib/ne/va.prom");
       }},
      {"{" + kHub + R"(,"watch_sec":-1})", "watch_sec 必须在 0 到 3600 之间（0 表示关闭巡检）：-1", nullptr},
      {R"({"source":"cloud","watch_sec":3601})", "watch_sec 必须在 0 到 3600 之间（0 表示关闭巡检）：3601", nullptr},
      {R"({"source":"cloud","stale_sec":0})", "stale_sec 必须在 1 到 86400 之间：0", nullptr},
      {"{" + kHub + R"(,"stale_sec":86401})", "stale_sec 必须在 1 到 86400 之间：86401", nullptr},
      {R"({"source":"cloud","health_file":"health.json"})", R"(health_file 必须是绝对路径且不含控制字符："health.json")",
       nullptr},
      {R"({"source":"cloud","metrics_file":"/tmp/a\nb"})", R"(metrics_file 必须是绝对路径且不含控制字符："/tmp/a\nb")",
       nullptr},
  };
  // The counter gives each case its own file, c0.json, c1.json and so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = dir.Write("c" + std::to_string(n++) + ".json", c.content);
    site::LoadResult r = site::LoadLocal(path);
    std::string want = c.err;
    // Only the first "%p" is replaced with the case's actual file path.
    if (auto at = want.find("%p"); at != std::string::npos) want.replace(at, 2, path);
    // No error compares as an empty string, matching the cases with an empty err.
    EXPECT_EQ(r.err ? r.err->Text() : std::string(), want);
    if (c.check) c.check(r.local);
  }
}

TEST(LocalConfig, ErrorsKeepTheirCause) {
  TempDir dir;
  std::string missing = dir.path() + "/missing.json";
  site::LoadResult r = site::LoadLocal(missing);
  ASSERT_TRUE(r.err);
  // A read failure is wrapped as one outer message, and the raw open error is kept as its cause.
  EXPECT_EQ(r.err->Text(), "读取 " + missing + " 失败：open " + missing + ": no such file or directory");
  ASSERT_TRUE(r.err->Unwrap());
  EXPECT_EQ(r.err->Unwrap()->Text(), "open " + missing + ": no such file or directory");

  std::string bad = dir.Write("bad.json", "{");
  r = site::LoadLocal(bad);
  ASSERT_TRUE(r.err);
  ASSERT_TRUE(r.err->Unwrap());
  // A syntax error likewise keeps the raw JSON message as its cause.
  EXPECT_EQ(r.err->Unwrap()->Text(), "unexpected end of JSON input");

  // The validation error comes back as it is, not wrapped.
  r = site::LoadLocal(dir.Write("role.json", R"({"role":"x"})"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), R"(role 必须是 branch/hub/relay，现在是 "x")");
  EXPECT_FALSE(r.err->Unwrap());
}

// Values from the file win. An empty server or token is taken from the credentials file, whose
// keys match without regard to case (as "TOKEN" shows) and whose extra keys are ignored. A
// missing, malformed or mistyped credentials file counts as absent: the server becomes
// VA_DEFAULT_SERVER, and a missing token is an error.
TEST(LocalConfig, ResolveServer) {
  TempDir dir;
  std::string cred = dir.Write("cred.json", R"({"server":"https://cred.example","TOKEN":"ctok","extra":[1]})");
  const std::string noToken = "没有设备 token：先执行 qv-vigild bind 绑定网关，或在本文件里填 token";
  struct Case {
    std::string server, token, vigild;
    std::string wantServer, wantToken, err;
  };
  const Case cases[] = {
      {"https://file.example", "ftok", cred, "https://file.example", "ftok", ""},
      {"https://file.example", "", cred, "https://file.example", "ctok", ""},
      {"", "ftok", cred, "https://cred.example", "ftok", ""},
      {"", "", cred, "https://cred.example", "ctok", ""},
      {"", "", dir.path() + "/none.json", VA_DEFAULT_SERVER, "", noToken},
      {"", "", "", VA_DEFAULT_SERVER, "", noToken},
      {"", "", dir.Write("syntax.json", R"({"server":"s","token":"t")"), VA_DEFAULT_SERVER, "", noToken},
      // A type error anywhere makes the whole file count as unreadable.
      {"", "", dir.Write("type.json", R"({"server":"s","token":5})"), VA_DEFAULT_SERVER, "", noToken},
      {"", "", dir.Write("empty.json", R"({"server":"","token":"t2"})"), VA_DEFAULT_SERVER, "t2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + "|" + c.token + "|" + c.vigild);
    site::LocalConfig lc;
    lc.Server = c.server;
    lc.Token = c.token;
    lc.VigildConfig = c.vigild;
    auto st = lc.ResolveServer();
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.err);
    EXPECT_EQ(lc.Server, c.wantServer);
    EXPECT_EQ(lc.Token, c.wantToken);
  }

  // A server filled in by an earlier call, the default included, counts as set.
  site::LocalConfig lc;
  // The first call fails for lack of a token but still sets the default server. On the second call
  // that server is not replaced, while the token is filled from the credentials file written in
  // between.
  lc.VigildConfig = dir.path() + "/later.json";
  ASSERT_FALSE(lc.ResolveServer());
  EXPECT_EQ(lc.Server, VA_DEFAULT_SERVER);
  dir.Write("later.json", R"({"server":"https://later.example","token":"ltok"})");
  ASSERT_TRUE(lc.ResolveServer());
  EXPECT_EQ(lc.Server, VA_DEFAULT_SERVER);
  EXPECT_EQ(lc.Token, "ltok");
}

TEST(LocalConfig, DefaultsOfASiteConfiguration) {
  // Each call returns a new list, so changing one copy does not alter later results.
  auto ports = site::DefaultBroadcastPorts();
  EXPECT_EQ(ports, (std::vector<int32_t>{37020, 37810, 3702, 5353, 8000}));
  ports[0] = 1;
  EXPECT_EQ(site::DefaultBroadcastPorts()[0], 37020);

  site::Config c;
  c.Broadcast.Enable = true;
  // Only zero values are filled. Broadcast ports are added only when broadcast is enabled, so a
  // disabled Config keeps an empty list, and -1 and 1280 stay as given.
  site::ApplyConfigDefaults(c);
  EXPECT_EQ(c.IfName, "wg0");
  EXPECT_EQ(c.ListenPort, 51820);
  EXPECT_EQ(c.MTU, 1420);
  EXPECT_EQ(c.Broadcast.Ports.size(), 5u);

  site::Config kept;
  kept.IfName = "wg9";
  kept.ListenPort = -1;
  kept.MTU = 1280;
  site::ApplyConfigDefaults(kept);
  EXPECT_EQ(kept.IfName, "wg9");
  EXPECT_EQ(kept.ListenPort, -1);
  EXPECT_EQ(kept.MTU, 1280);
  EXPECT_TRUE(kept.Broadcast.Ports.empty());
}

}  // namespace
