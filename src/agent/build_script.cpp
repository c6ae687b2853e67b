// buildScript sits apart from runScript: it is the one place that pulls in
// every script generator.
#include "agent/script.h"
#include "base/format.h"
#include "base/log.h"
#include "openwrt/openwrt.h"
#include "relayhost/relayhost.h"

namespace agent {

base::Result<std::string> buildScript(site::Config cfg, const AgentOptions& opts,
                                      std::string_view lanIf, std::string_view lanIP) {
  cfg.FirewallBackend = opts.FileFirewallBackend;
  const auto backend = ParseScriptBackend(opts.Backend);
  if (!backend) {
    return base::Fail(base::Errorf("未知的 backend：%s（只能是 auto/openwrt/linux）", opts.Backend));
  }
  switch (*backend) {
    case ScriptBackend::Linux:
      return relayhost::ApplyLinux(cfg);
    case ScriptBackend::OpenWrt:
      return openwrt::Apply(cfg, lanIf, lanIP);
  }
  return base::Fail(base::Errorf("未知的 backend：%s（只能是 auto/openwrt/linux）", opts.Backend));
}

void hintCompactRelay(const site::Config& cfg) {
  if (cfg.role() != site::SiteRole::Relay || !cfg.Relay.Strict || cfg.Relay.Compact) return;
  if (cfg.Peers.size() <= kCompactHintPeers) return;
  base::Logf("relay.strict 有 %d 个 peers，逐对拦截规则随站点数平方增长，加载慢且占内存；建议设 relay.compact=true（按集合拦截，随站点数线性增长）",
             cfg.Peers.size());
}

std::string buildTeardown(std::string_view ifName, const AgentOptions& opts) {
  site::Config cfg;
  cfg.IfName = ifName;
  cfg.FirewallBackend = opts.FileFirewallBackend;
  // A name that is neither gets the OpenWrt teardown, which fails harmlessly elsewhere.
  return ParseScriptBackend(opts.Backend) == ScriptBackend::Linux ? relayhost::TeardownLinux(cfg)
                                                                  : openwrt::Teardown(cfg);
}

}  // namespace agent
