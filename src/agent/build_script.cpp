/*
 * Checks the backend option before asking the target for the apply script, and logs a hint when a
 * strict relay without compact mode has many peers.
 */
#include "agent/script.h"
#include "base/format.h"
#include "base/log.h"

namespace agent {

base::Status checkBackend(const AgentOptions& opts) {
  if (target::ParseBackend(opts.Backend)) return {};
  return base::Fail(base::Errorf("未知的 backend：%s（只能是 auto/openwrt/linux）", opts.Backend));
}

base::Result<std::string> buildScript(site::Config cfg, const AgentOptions& opts, std::string_view lanIf,
                                      std::string_view lanIP) {
  // An unknown backend fails here, before any script is built.
  VA_TRY(checkBackend(opts));
  return opts.Target->ApplyScript(opts.Target->ForHost(std::move(cfg)), lanIf, lanIP);
}

void hintCompactRelay(const site::Config& cfg) {
  if (cfg.role() != site::SiteRole::Relay || !cfg.Relay.Strict || cfg.Relay.Compact) return;
  // The hint is shown only above kCompactHintPeers peers.
  if (cfg.Peers.size() <= kCompactHintPeers) return;
  base::Logf("relay.strict 有 %d 个 peers，逐对拦截规则随站点数平方增长，加载慢且占内存；建议设 relay.compact=true（按集合拦截，随站点数线性增长）",
             cfg.Peers.size());
}

}  // namespace agent
