#include "agent/start_settings.h"

#include "base/log.h"

namespace agent {

site::LoadResult loadLocalFile(const std::string& path, const std::string& sourceFlag) {
  site::LoadResult loaded = site::LoadLocal(path);
  if (!loaded.err && !sourceFlag.empty()) loaded.local.Source = sourceFlag;
  return loaded;
}

std::vector<std::string_view> startOnlyChanges(const site::LocalConfig& running, const site::LocalConfig& next,
                                               bool cloud) {
  std::vector<std::string_view> keys;
  auto note = [&keys](bool differs, std::string_view key) {
    if (differs) keys.push_back(key);
  };
  note(running.Source != next.Source, "source");
  note(running.VigildConfig != next.VigildConfig, "vigild_config");
  note(running.PollSec != next.PollSec, "poll_sec");
  note(running.ConfirmSec != next.ConfirmSec, "confirm_sec");
  note(running.KeyFile != next.KeyFile, "key_file");
  note(running.StateDir != next.StateDir, "state_dir");
  note(running.Server != next.Server, "server");
  note(running.Token != next.Token, "token");
  note(running.WatchSec != next.WatchSec, "watch_sec");
  note(running.StaleSec != next.StaleSec, "stale_sec");
  note(running.HealthFile != next.HealthFile, "health_file");
  note(running.MetricsFile != next.MetricsFile, "metrics_file");
  note(cloud && running.Cfg.IfName != next.Cfg.IfName, "if_name");
  note(running.Cfg.FirewallBackend != next.Cfg.FirewallBackend, "firewall_backend");
  note(running.Cfg.LanIf != next.Cfg.LanIf, "lan_if");
  return keys;
}

void logRestartNeeded(const std::vector<std::string_view>& keys) {
  if (keys.empty()) return;
  std::string joined;
  for (std::string_view k : keys) {
    if (!joined.empty()) joined += "、";
    joined += k;
  }
  base::Logf("重新加载：%s 只在启动时读取，改动要重启 va-duvov 才生效", joined);
}

}  // namespace agent
