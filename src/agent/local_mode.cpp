#include "agent/local_mode.h"

#include <unistd.h>

#include "agent/lan_detect.h"
#include "agent/script.h"
#include "agent/site_runtime.h"
#include "base/log.h"
#include "base/sys.h"

namespace agent {

void runLocal(const base::Context& stop, site::LocalConfig local, AgentOptions opts,
              std::shared_ptr<target::ScriptRunner> runner) {
  const site::Config cfg = local.Cfg;
  const std::string lanIf = lanIfOf(opts.LanIf, cfg.LanIf);
  const std::string lanIP = lanAddress();

  if (cfg.role() == site::SiteRole::Relay && cfg.Peers.empty()) {
    // One literal, so that the logged line can be found by grepping for it.
    base::Logf(
        "peers 为空：还没有站点上报公钥，先只监听不转发；站点加入后回后台「导出中转机配置」覆盖 /etc/va-duvov.json 再 restart");
  }
  if (opts.Check) {
    (void)base::WriteAll(STDOUT_FILENO, buildScript(cfg, opts, lanIf, lanIP), "/dev/stdout");
    return;
  }

  // Everything the runtime starts ends with the stop context too.
  SiteRuntime runtime(stop, std::move(local), std::move(opts), lanIf, lanIP, std::move(runner), true);
  // Nothing is in force yet, so nothing is torn down first and the apply cannot fail.
  (void)runtime.apply(cfg, 0);

  stop.Wait();
  base::Logf("收到退出信号");
  runtime.stop();
}

}  // namespace agent
