// buildScript sits apart from runScript: it is the one place that pulls in
// every script generator.
#include "agent/script.h"
#include "base/format.h"
#include "openwrt/openwrt.h"
#include "relayhost/relayhost.h"

namespace agent {

base::Result<std::string> buildScript(sdwan::Config cfg, const agentOptions& opts,
                                      std::string_view lanIf, std::string_view lanIP) {
  cfg.FirewallBackend = opts.FileFirewallBackend;
  const auto backend = ParseScriptBackend(opts.Backend);
  if (!backend) {
    return base::Fail(base::Errorf("未知的 backend：%s（只能是 auto/openwrt/linux）", opts.Backend));
  }
  switch (*backend) {
    case ScriptBackend::Linux:
      return sdwan::ApplyLinux(cfg);
    case ScriptBackend::OpenWrt:
      return sdwan::Apply(cfg, lanIf, lanIP);
  }
  return base::Fail(base::Errorf("未知的 backend：%s（只能是 auto/openwrt/linux）", opts.Backend));
}

std::string buildTeardown(std::string_view ifName, const agentOptions& opts) {
  sdwan::Config cfg;
  cfg.IfName = ifName;
  cfg.FirewallBackend = opts.FileFirewallBackend;
  // A name that is neither gets the OpenWrt teardown, which fails harmlessly elsewhere.
  return ParseScriptBackend(opts.Backend) == ScriptBackend::Linux ? sdwan::TeardownLinux(cfg)
                                                                  : sdwan::Teardown(cfg);
}

}  // namespace agent
