/*
 * Parses the backend name, builds the matching host, and holds what both hosts share: forcing the
 * local file's firewall backend onto a configuration, and building the script that restores a
 * single piece.
 */
#include "target/target.h"

#include "openwrt/names.h"
#include "openwrt/openwrt.h"
#include "relayhost/names.h"
#include "relayhost/relayhost.h"
#include "target/hosts.h"

namespace target {

// Exact, case-sensitive match: "OpenWrt" or "linux " gives nullopt.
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
  // Reached only for a Backend value outside the enumerators; such a value gets an OpenWrt host.
  return std::make_shared<OpenWrtTarget>(std::move(fileFirewallBackend));
}

site::Config HostBase::ForHost(site::Config cfg) const {
  // The local file knows which firewall this host runs; a configuration from
  // elsewhere cannot.
  cfg.FirewallBackend = fileFirewallBackend_;
  return cfg;
}

// Each script starts with a shebang, but the pieces with no repair script return an empty string,
// not the bare shebang.
std::string HostBase::RepairScript(Piece p, const site::Config& cfg, std::string_view lanIf,
                                   std::string_view lanIP) const {
  std::string out = "#!/bin/sh\n";
  switch (p) {
    case Piece::Device:
    case Piece::Forwarding:
      return "";
    case Piece::MappingTable:
      // The rule-file pieces each get relayhost's runtime directory check before their block, the
      // same check the header says the apply uses.
      relayhost::AppendRuntimeDirCheck(out);
      out += relayhost::nftBlock(openwrt::kNftRulesPath, openwrt::kMappingTable, openwrt::NftRules(cfg, lanIf, lanIP));
      return out;
    case Piece::MappingChains:
      relayhost::AppendRuntimeDirCheck(out);
      out += openwrt::iptBlock(openwrt::kIptRulesPath, openwrt::IptablesRules(cfg, lanIf, lanIP));
      return out;
    case Piece::RelayTable:
      relayhost::AppendRuntimeDirCheck(out);
      out += relayhost::nftBlock(relayhost::kRelayRulesPath, relayhost::kRelayTable, relayhost::RelayNftRules(cfg));
      return out;
    case Piece::ForwardRule:
      // The accept rule is built from the interface name alone, with no rule file and no runtime
      // directory check.
      out += relayhost::ForwardAcceptBlock(cfg.IfName);
      return out;
  }
  return "";
}

}  // namespace target
