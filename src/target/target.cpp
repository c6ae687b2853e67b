#include "target/target.h"

#include "openwrt/names.h"
#include "openwrt/openwrt.h"
#include "relayhost/names.h"
#include "relayhost/relayhost.h"
#include "target/hosts.h"

namespace target {

std::optional<Backend> ParseBackend(std::string_view name) {
  if (name == "openwrt") return Backend::OpenWrt;
  if (name == "linux") return Backend::Linux;
  return std::nullopt;
}

std::shared_ptr<const Target> MakeTarget(Backend backend, std::string fileFirewallBackend) {
  switch (backend) {
    case Backend::OpenWrt:
      return std::make_shared<OpenWrtTarget>(std::move(fileFirewallBackend));
    case Backend::Linux:
      return std::make_shared<LinuxTarget>(std::move(fileFirewallBackend));
  }
  return std::make_shared<OpenWrtTarget>(std::move(fileFirewallBackend));
}

sdwan::Config HostBase::ForHost(sdwan::Config cfg) const {
  // The local file knows which firewall this host runs; a configuration from
  // elsewhere cannot.
  cfg.FirewallBackend = fileFirewallBackend_;
  return cfg;
}

std::string HostBase::RepairScript(Piece p, const sdwan::Config& cfg, std::string_view lanIf,
                                   std::string_view lanIP) const {
  std::string out = "#!/bin/sh\n";
  switch (p) {
    case Piece::Device:
    case Piece::Forwarding:
      return "";
    case Piece::MappingTable:
      sdwan::AppendRuntimeDirCheck(out);
      out += sdwan::nftBlock(sdwan::kNftRulesPath, sdwan::kMappingTable, sdwan::NftRules(cfg, lanIf, lanIP));
      return out;
    case Piece::MappingChains:
      sdwan::AppendRuntimeDirCheck(out);
      out += sdwan::iptBlock(sdwan::kIptRulesPath, sdwan::IptablesRules(cfg, lanIf, lanIP));
      return out;
    case Piece::RelayTable:
      sdwan::AppendRuntimeDirCheck(out);
      out += sdwan::nftBlock(sdwan::kRelayRulesPath, sdwan::kRelayTable, sdwan::RelayNftRules(cfg));
      return out;
    case Piece::ForwardRule:
      out += sdwan::ForwardAcceptBlock(cfg.IfName);
      return out;
  }
  return "";
}

}  // namespace target
