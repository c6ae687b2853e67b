#include "openwrt/openwrt.h"
#include "relayhost/relayhost.h"
#include "target/firewall_include.h"
#include "target/hosts.h"

namespace target {

std::string OpenWrtTarget::ApplyScript(const sdwan::Config& cfg, std::string_view lanIf,
                                       std::string_view lanIP) const {
  return sdwan::Apply(cfg, lanIf, lanIP);
}

std::string OpenWrtTarget::TeardownScript(std::string_view ifName) const {
  sdwan::Config cfg;
  cfg.IfName = ifName;
  return sdwan::Teardown(ForHost(std::move(cfg)));
}

std::vector<Piece> OpenWrtTarget::Pieces(const sdwan::Config& cfg, std::string_view lanIf, std::string_view lanIP,
                                         bool, bool) const {
  std::vector<Piece> out{Piece::Device};
  if (cfg.role() != sdwan::SiteRole::Branch) out.push_back(Piece::Forwarding);
  switch (cfg.firewall()) {
    case sdwan::Firewall::Iptables:
      if (!sdwan::IptablesRules(cfg, lanIf, lanIP).empty()) out.push_back(Piece::MappingChains);
      break;
    case sdwan::Firewall::Nftables:
      if (!sdwan::NftRules(cfg, lanIf, lanIP).empty()) out.push_back(Piece::MappingTable);
      if (!sdwan::RelayNftRules(cfg).empty()) out.push_back(Piece::RelayTable);
      break;
  }
  return out;
}

void OpenWrtTarget::SyncFirewallInclude(const sdwan::Config& cfg, const std::string& stateDir,
                                        std::string_view lanIf, std::string_view lanIP, bool watchOn,
                                        ScriptRunner& runner) const {
  syncFirewallInclude(cfg, stateDir, lanIf, lanIP, watchOn, runner);
}

void OpenWrtTarget::RemoveFirewallInclude(const std::string& stateDir, ScriptRunner& runner) const {
  removeFirewallInclude(stateDir, runner);
}

}  // namespace target
