#include "agent/watch_options.h"


namespace agent {

watch::Options watchOptions(const site::LocalConfig& local, site::Config cfg, const AgentOptions& opts,
                            const std::string& lanIf, const std::string& lanIP, const RunStateBox& runState,
                            std::function<void()> reapply, std::function<void()> restartRelays,
                            std::shared_ptr<target::ScriptRunner> runner) {
  watch::Options o;
  o.cfg = std::move(cfg);
  o.host = opts.Target;
  o.lanIf = lanIf;
  o.lanIP = lanIP;
  o.watchSec = local.WatchSec;
  o.staleSec = local.StaleSec;
  o.healthFile = local.HealthFile;
  o.metricsFile = local.MetricsFile;
  o.runState = [&runState] { return runState.Get(); };
  o.runRepair = [runner = std::move(runner)](std::string_view script) {
    return runner->runScript(script, target::kRepairScriptPath, target::kScriptTimeout);
  };
  o.reapply = std::move(reapply);
  o.restartRelays = std::move(restartRelays);
  o.requests = opts.CycleRequests;
  return o;
}

}  // namespace agent
