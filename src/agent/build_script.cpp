// buildScript sits apart from runScript: it is the one place that pulls in
// every script generator.
#include "agent/script.h"

#include "base/format.h"

namespace agent {

std::string fileFirewallBackend;

base::Result<std::string> buildScript(sdwan::Config cfg, std::string_view backend,
                                      std::string_view lanIf, std::string_view lanIP) {
  cfg.FirewallBackend = fileFirewallBackend;
  if (backend == "linux") return cfg.ApplyLinux();
  if (backend == "openwrt") return cfg.Apply(lanIf, lanIP, "lan", "wan");
  return base::Fail(base::Errorf("未知的 backend：%s（只能是 auto/openwrt/linux）", backend));
}

}  // namespace agent
