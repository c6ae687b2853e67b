#include "agent/local_mode.h"

#include <unistd.h>

#include <chrono>

#include "agent/lan_detect.h"
#include "agent/script.h"
#include "agent/site_runtime.h"
#include "agent/start_settings.h"
#include "base/log.h"
#include "base/sys.h"

namespace agent {

void runLocal(const base::Context& stop, site::LocalConfig local, AgentOptions opts,
              std::shared_ptr<target::ScriptRunner> runner) {
  const site::Config cfg = local.Cfg;
  const std::string lanIf = lanIfOf(opts.LanIf, cfg.LanIf);
  const std::string lanIP = lanAddress();
  if (auto st = checkBackend(opts); !st) base::Fatalf("%v", st.error());

  if (cfg.role() == site::SiteRole::Relay && cfg.Peers.empty()) {
    // One literal, so that the logged line can be found by grepping for it.
    base::Logf(
        "peers 为空：还没有站点上报公钥，先只监听不转发；站点加入后回后台「导出中转机配置」覆盖 /etc/va-duvov.json 再 restart");
  }
  if (opts.Check) {
    (void)base::WriteAll(STDOUT_FILENO, *buildScript(cfg, opts, lanIf, lanIP), "/dev/stdout");
    return;
  }

  // What a reload compares the file with and reads it as.
  const site::LocalConfig started = local;
  const std::shared_ptr<watch::CycleRequests> reloads = opts.Reloads;
  const AgentOptions startOpts = opts;
  // Everything the runtime starts ends with the stop context too.
  SiteRuntime runtime(stop, std::move(local), std::move(opts), lanIf, lanIP, std::move(runner), true);
  // Nothing is in force yet, so nothing is torn down first and the apply cannot fail.
  (void)runtime.apply(cfg, 0);

  site::Config inForce = cfg;
  while (reloads) {
    if (reloads->Wait(stop, std::chrono::hours(1)) != watch::CycleRequests::Woken::Request) {
      if (stop.Done()) break;
      continue;
    }
    // Signals sent while this reload runs ask for one more.
    reloads->Drain();
    reloadLocal(runtime, started, startOpts, inForce);
  }
  stop.Wait();
  base::Logf("收到退出信号");
  runtime.stop();
}

void reloadLocal(SiteRuntime& runtime, const site::LocalConfig& started, const AgentOptions& opts,
                 site::Config& inForce) {
  site::LoadResult loaded = loadLocalFile(opts.ConfigPath, opts.SourceFlag);
  if (loaded.err) {
    base::Logf("重新加载失败，继续按原配置运行：%v", *loaded.err);
    return;
  }
  site::LocalConfig next = std::move(loaded.local);
  logRestartNeeded(startOnlyChanges(started, next, false));
  // A file that now names the service holds no site configuration to apply.
  if (next.Source == "cloud") return;
  // The host's LAN and firewall stay those of the start (the line above named them).
  next.Cfg.LanIf = started.Cfg.LanIf;
  next.Cfg.FirewallBackend = started.Cfg.FirewallBackend;
  // The scripts, the include, the relays and the status writer are made from
  // the configuration and from what is fixed for the whole run (the host, the
  // LAN side, the start-only settings): the same configuration makes the same
  // of each, so comparing the records finds every change that matters, and
  // only those.
  if (next.Cfg == inForce) {
    base::Logf("重新加载：配置没有变化，不做任何改动");
    return;
  }
  base::Logf("重新加载：配置有变化，重新应用");
  if (auto st = runtime.apply(next.Cfg, 0, nullptr, SiteRuntime::Relays::KeepWhenSame); !st) {
    base::Logf("重新加载失败，继续按原配置运行：%v", st.error());
    return;
  }
  inForce = std::move(next.Cfg);
}

}  // namespace agent
