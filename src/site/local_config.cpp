// The local configuration file, its defaults, and where the cloud server and
// device token come from.
#include "base/format.h"
#include "base/path.h"
#include "base/sys.h"
#include "site/config.h"
#include "site/config_json.h"

namespace site {

std::vector<int32_t> DefaultBroadcastPorts() { return {37020, 37810, 3702, 5353, 8000}; }

void ApplyConfigDefaults(Config& c) {
  if (c.IfName.empty()) c.IfName = "wg0";
  if (c.ListenPort == 0) c.ListenPort = 51820;
  if (c.MTU == 0) c.MTU = 1420;
  if (c.Broadcast.Enable && c.Broadcast.Ports.empty()) c.Broadcast.Ports = DefaultBroadcastPorts();
}

namespace {

// An absolute path without control characters: it names a file the agent
// writes as root.
bool plainAbsolutePath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (unsigned char ch : p) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

}  // namespace

base::Status CheckWatchKeys(const LocalConfig& lc) {
  if (lc.WatchSec < 0 || lc.WatchSec > kMaxWatchSec)
    return base::Fail(base::Errorf("watch_sec 必须在 0 到 %d 之间（0 表示关闭巡检）：%d", kMaxWatchSec, lc.WatchSec));
  if (lc.StaleSec < 1 || lc.StaleSec > kMaxStaleSec)
    return base::Fail(base::Errorf("stale_sec 必须在 1 到 %d 之间：%d", kMaxStaleSec, lc.StaleSec));
  if (!plainAbsolutePath(lc.HealthFile))
    return base::Fail(base::Errorf("health_file 必须是绝对路径且不含控制字符：%q", lc.HealthFile));
  if (!lc.MetricsFile.empty() && !plainAbsolutePath(lc.MetricsFile))
    return base::Fail(base::Errorf("metrics_file 必须是绝对路径且不含控制字符：%q", lc.MetricsFile));
  return {};
}

LoadResult LoadLocal(const std::string& path) {
  LoadResult r;
  auto data = base::ReadFile(path);
  if (!data) {
    r.err = base::Errorf("读取 %s 失败：%w", path, data.error());
    return r;
  }
  LocalConfig lc;
  if (auto st = json::Unmarshal(*data, lc); !st) {
    r.err = base::Errorf("解析 %s 失败：%w", path, st.error());
    return r;
  }
  if (lc.StateDir.empty()) lc.StateDir = "/etc/va-duvov";
  if (lc.HealthFile.empty()) lc.HealthFile = kDefaultHealthFile;
  if (lc.Source.empty()) lc.Source = "file";
  if (lc.Source == "cloud") {
    // The site configuration itself comes from the service, which gets the
    // defaults and the validation when a plan arrives.
    if (lc.Cfg.IfName.empty()) lc.Cfg.IfName = "wg0";
    if (lc.Cfg.LanIf.empty()) lc.Cfg.LanIf = "br-lan";
    if (lc.PollSec <= 0) lc.PollSec = 60;
    if (!lc.ConfirmSec) lc.ConfirmSec = kDefaultConfirmSec;
    if (lc.KeyFile.empty()) lc.KeyFile = base::Join(lc.StateDir, "key");
    if (lc.VigildConfig.empty()) lc.VigildConfig = "/etc/qv-vigild/config.json";
    // The interface names still reach the scripts: a teardown names if_name
    // before any plan has been applied.
    if (auto st = CheckInterfaceNames(lc.Cfg.IfName, lc.Cfg.LanIf); !st) r.err = st.error();
    if (*lc.ConfirmSec < 0 || *lc.ConfirmSec > kMaxConfirmSec)
      r.err = base::Errorf("confirm_sec 必须在 0 到 %d 之间：%d", kMaxConfirmSec, *lc.ConfirmSec);
    if (auto st = CheckWatchKeys(lc); !st && !r.err) r.err = st.error();
    r.local = std::move(lc);
    return r;
  }
  ApplyConfigDefaults(lc.Cfg);
  if (auto st = lc.Cfg.Validate(); !st) r.err = st.error();
  if (auto st = CheckWatchKeys(lc); !st && !r.err) r.err = st.error();
  r.local = std::move(lc);
  return r;
}

base::Status LocalConfig::ResolveServer() {
  if (!Server.empty() && !Token.empty()) return {};
  if (!VigildConfig.empty()) {
    // An unreadable or malformed credentials file counts as absent.
    if (auto data = base::ReadFile(VigildConfig)) {
      VigildCred cred;
      if (json::Unmarshal(*data, cred)) {
        if (Server.empty()) Server = cred.Server;
        if (Token.empty()) Token = cred.Token;
      }
    }
  }
  if (Server.empty()) Server = VA_DEFAULT_SERVER;
  if (Token.empty()) {
    return base::Fail(base::Errorf("没有设备 token：先执行 qv-vigild bind 绑定网关，或在本文件里填 token"));
  }
  return {};
}

}  // namespace site
