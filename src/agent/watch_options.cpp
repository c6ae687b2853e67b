#include "agent/watch_options.h"

#include "agent/script.h"

namespace agent {

watch::Options watchOptions(const site::LocalConfig& local, site::Config cfg, const AgentOptions& opts,
                            const std::string& lanIf, const std::string& lanIP, const RunStateBox& runState,
                            std::function<void()> reapply, std::function<void()> restartRelays) {
  cfg.FirewallBackend = opts.FileFirewallBackend;
  watch::Options o;
  o.cfg = std::move(cfg);
  o.target = ParseScriptBackend(opts.Backend) == ScriptBackend::Linux ? watch::Target::Linux : watch::Target::OpenWrt;
  o.lanIf = lanIf;
  o.lanIP = lanIP;
  o.watchSec = local.WatchSec;
  o.staleSec = local.StaleSec;
  o.healthFile = local.HealthFile;
  o.metricsFile = local.MetricsFile;
  o.runState = [&runState] { return runState.Get(); };
  o.runRepair = [](std::string_view script) { return runScript(script, std::string(watch::kRepairScriptPath)); };
  o.reapply = std::move(reapply);
  o.restartRelays = std::move(restartRelays);
  o.requests = opts.CycleRequests;
  return o;
}

}  // namespace agent
