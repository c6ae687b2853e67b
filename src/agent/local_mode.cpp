#include "agent/local_mode.h"

#include <unistd.h>

#include <functional>

#include "broadcast/broadcast_start.h"
#include "agent/lan_detect.h"
#include "agent/run_state.h"
#include "agent/script.h"
#include "agent/status.h"
#include "agent/watch_options.h"
#include "base/log.h"
#include "base/sys.h"

namespace agent {

void runLocal(const base::Context& stop, sdwan::LocalConfig local, agentOptions opts,
              std::shared_ptr<target::ScriptRunner> runner) {
  const sdwan::Config cfg = std::move(local.Cfg);
  const std::string lanIf = lanIfOf(opts.LanIf, cfg.LanIf);
  const std::string lanIP = lanAddress();

  const std::string script = buildScript(cfg, opts, lanIf, lanIP);

  if (cfg.role() == sdwan::SiteRole::Relay && cfg.Peers.empty()) {
    // One literal, so that the logged line can be found by grepping for it.
    base::Logf(
        "peers 为空：还没有站点上报公钥，先只监听不转发；站点加入后回后台「导出中转机配置」覆盖 /etc/va-duvov.json 再 restart");
  }
  if (opts.Check) {
    (void)base::WriteAll(STDOUT_FILENO, script, "/dev/stdout");
    return;
  }

  hintCompactRelay(cfg);
  base::Status applied = runner->runScript(script, target::kApplyScriptPath, target::kScriptTimeout);
  if (!applied) base::Logf("应用配置有报错（继续运行）：%v", applied.error());
  RunStateBox runState;
  runState.Applied(0, applied);
  if (applied)
    opts.Target->SyncFirewallInclude(opts.Target->ForHost(cfg), local.StateDir, lanIf, lanIP, local.WatchSec > 0,
                                     *runner);

  sdwan::BroadcastHandle relays = sdwan::startBroadcast(stop, cfg, lanIf, lanIP, opts.NoRelay);
  // The status writer reads the counters of the relays it was started with,
  // so it is started again with them.
  std::function<void()> stopStatus;
  base::Thread status;
  auto startStatus = [&] {
    auto [ctx, cancel] = base::Context::WithCancel(stop);
    stopStatus = cancel;
    auto th = base::StartThread(kStatusStack, [ctx = ctx, &opts, &cfg, s = relays.stats] {
      writeStatus(ctx, opts.StatusPath, cfg, s);
    });
    if (th) {
      status = std::move(*th);
    } else {
      base::Logf("状态文件线程无法启动：%v", th.error());
    }
  };
  auto endStatus = [&] {
    if (stopStatus) stopStatus();
    // Waiting lets its last write finish before the process ends.
    status.Join();
  };
  startStatus();

  // Both run on the watch's thread while the main thread only waits for the stop signal.
  auto restartRelays = [&] {
    endStatus();
    relays.stop();
    relays.wait();
    relays = sdwan::startBroadcast(stop, cfg, lanIf, lanIP, opts.NoRelay);
    startStatus();
  };
  auto reapply = [&] {
    base::Status r = runner->runScript(script, target::kApplyScriptPath, target::kScriptTimeout);
    if (!r) base::Logf("应用配置有报错（继续运行）：%v", r.error());
    runState.Applied(0, r);
    restartRelays();
  };
  auto watcher =
      watch::WatchTask::Start(stop, watchOptions(local, cfg, opts, lanIf, lanIP, runState, reapply, restartRelays, runner));

  stop.Wait();
  base::Logf("收到退出信号");
  // The watch may be restarting the relays: it ends first.
  if (watcher) watcher->Stop();
  relays.stop();
  endStatus();
  relays.wait();
}

}  // namespace agent
