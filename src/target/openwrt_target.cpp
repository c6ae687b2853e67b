/*
 * Builds an OpenWrt router's scripts and piece list from the openwrt generators, adding the
 * relayhost nft rules on an nftables router, and hands the firewall include work to
 * syncFirewallInclude and removeFirewallInclude.
 */
#include "openwrt/openwrt.h"
#include "relayhost/relayhost.h"
#include "target/firewall_include.h"
#include "target/hosts.h"

namespace target {

std::string OpenWrtTarget::ApplyScript(const site::Config& cfg, std::string_view lanIf,
                                       std::string_view lanIP) const {
  return openwrt::Apply(cfg, lanIf, lanIP);
}

// Only the interface name is known at teardown; ForHost adds the local file's firewall backend, as
// for every other configuration a method takes.
std::string OpenWrtTarget::TeardownScript(std::string_view ifName) const {
  site::Config cfg;
  cfg.IfName = ifName;
  return openwrt::Teardown(ForHost(std::move(cfg)));
}

// The two tool flags are unnamed, so which rule pieces are planned rests on cfg.firewall() alone,
// and each is planned only when its generator yields rules. A Branch site plans no Forwarding
// piece.
std::vector<Piece> OpenWrtTarget::Pieces(const site::Config& cfg, std::string_view lanIf, std::string_view lanIP,
                                         bool, bool) const {
  std::vector<Piece> out{Piece::Device};
  if (cfg.role() != site::SiteRole::Branch) out.push_back(Piece::Forwarding);
  switch (cfg.firewall()) {
    case site::Firewall::Iptables:
      if (!openwrt::IptablesRules(cfg, lanIf, lanIP).empty()) out.push_back(Piece::MappingChains);
      break;
    case site::Firewall::Nftables:
      if (!openwrt::NftRules(cfg, lanIf, lanIP).empty()) out.push_back(Piece::MappingTable);
      // The relay table is planned only on an nftables router; under iptables it never appears.
      if (!relayhost::RelayNftRules(cfg).empty()) out.push_back(Piece::RelayTable);
      break;
  }
  return out;
}

void OpenWrtTarget::SyncFirewallInclude(const site::Config& cfg, const std::string& stateDir,
                                        std::string_view lanIf, std::string_view lanIP, bool watchOn,
                                        ScriptRunner& runner) const {
  syncFirewallInclude(cfg, stateDir, lanIf, lanIP, watchOn, runner);
}

void OpenWrtTarget::RemoveFirewallInclude(const std::string& stateDir, ScriptRunner& runner) const {
  removeFirewallInclude(stateDir, runner);
}

}  // namespace target
