#include "agent/local_mode.h"

#include <unistd.h>

#include <thread>

#include "broadcast/broadcast_start.h"
#include "agent/lan_detect.h"
#include "agent/script.h"
#include "agent/status.h"
#include "base/log.h"
#include "base/sys.h"

namespace agent {

void runLocal(const base::Context& stop, sdwan::LocalConfig local, agentOptions opts) {
  const sdwan::Config cfg = std::move(local.Cfg);
  const std::string lanIf = lanIfOf(opts.LanIf, cfg.LanIf);
  const std::string lanIP = lanAddress();

  auto script = buildScript(cfg, opts, lanIf, lanIP);
  if (!script) base::Fatalf("%v", script.error());

  if (cfg.role() == sdwan::SiteRole::Relay && cfg.Peers.empty()) {
    // One literal, so that the logged line can be found by grepping for it.
    base::Logf(
        "peers 为空：还没有站点上报公钥，先只监听不转发；站点加入后回后台「导出中转机配置」覆盖 /etc/va-duvov.json 再 restart");
  }
  if (opts.Check) {
    (void)base::WriteAll(STDOUT_FILENO, *script, "/dev/stdout");
    return;
  }

  hintCompactRelay(cfg);
  if (auto r = runScript(*script); !r) base::Logf("应用配置有报错（继续运行）：%v", r.error());

  sdwan::BroadcastHandle relays = sdwan::startBroadcast(stop, cfg, lanIf, lanIP, opts.NoRelay);
  std::thread status(
      [&] { writeStatus(stop, opts.StatusPath, cfg, relays.stats); });

  stop.Wait();
  base::Logf("收到退出信号");
  relays.stop();
  // The status writer ends with the same context; waiting for it lets its
  // last write finish before the process ends.
  status.join();
  relays.wait();
}

}  // namespace agent
