// The two kinds of host behind Target; MakeTarget picks one.
#pragma once

#include <string>

#include "target/target.h"

namespace target {

// Both hosts take the firewall backend of their local file.
class HostBase : public Target {
 public:
  explicit HostBase(std::string fileFirewallBackend) : fileFirewallBackend_(std::move(fileFirewallBackend)) {}
  site::Config ForHost(site::Config cfg) const override;
  // A piece's rule block is the same on every host that makes it.
  std::string RepairScript(Piece p, const site::Config& cfg, std::string_view lanIf,
                           std::string_view lanIP) const override;

 protected:
  const std::string fileFirewallBackend_;
};

// An OpenWrt router: uci, its firewall (fw3 with iptables, fw4 with nftables), netifd.
class OpenWrtTarget final : public HostBase {
 public:
  using HostBase::HostBase;
  std::string ApplyScript(const site::Config& cfg, std::string_view lanIf, std::string_view lanIP) const override;
  std::string TeardownScript(std::string_view ifName) const override;
  std::vector<Piece> Pieces(const site::Config& cfg, std::string_view lanIf, std::string_view lanIP, bool haveNft,
                            bool haveIptables) const override;
  void SyncFirewallInclude(const site::Config& cfg, const std::string& stateDir, std::string_view lanIf,
                           std::string_view lanIP, bool watchOn, ScriptRunner& runner) const override;
  void RemoveFirewallInclude(const std::string& stateDir, ScriptRunner& runner) const override;
};

// A plain Linux relay host: wg-quick, sysctl, nft and iptables of its own.
class LinuxTarget final : public HostBase {
 public:
  using HostBase::HostBase;
  std::string ApplyScript(const site::Config& cfg, std::string_view lanIf, std::string_view lanIP) const override;
  std::string TeardownScript(std::string_view ifName) const override;
  std::vector<Piece> Pieces(const site::Config& cfg, std::string_view lanIf, std::string_view lanIP, bool haveNft,
                            bool haveIptables) const override;
  // A relay host has no firewall that reloads behind the agent's back.
  void SyncFirewallInclude(const site::Config&, const std::string&, std::string_view, std::string_view, bool,
                           ScriptRunner&) const override {}
  void RemoveFirewallInclude(const std::string&, ScriptRunner&) const override {}
};

}  // namespace target
