// The kind of host the agent runs on, and everything the agent writes to it:
// the apply and teardown scripts, the pieces an apply leaves standing and the
// script that restores each, the firewall include. The generators in openwrt/
// and relayhost/ stay pure; a target composes them.
//
// Usage:
//
//   auto backend = target::ParseBackend("openwrt");       // once, at start-up
//   auto host = target::MakeTarget(*backend, local.Cfg.FirewallBackend);
//   site::Config cfg = host->ForHost(planned);           // once per configuration
//   base::Status st = runner.runScript(host->ApplyScript(cfg, lanIf, lanIP),
//                                      target::kApplyScriptPath, target::kScriptTimeout);
//   for (target::Piece p : host->Pieces(cfg, lanIf, lanIP, haveNft, haveIptables)) ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "site/config.h"
#include "target/script_runner.h"

namespace target {

enum class Backend { OpenWrt, Linux };
// "openwrt" or "linux"; nothing for any other name.
std::optional<Backend> ParseBackend(std::string_view name);

// What an apply leaves standing that another program may take away.
enum class Piece {
  Device,         // the tunnel device
  Forwarding,     // IPv4 forwarding
  MappingTable,   // the nft address-mapping table
  MappingChains,  // the iptables mapping chains with their jumps
  RelayTable,     // the nft relay forwarding table
  ForwardRule,    // a relay host's FORWARD accept rule
};

class Target {
 public:
  virtual ~Target() = default;

  // cfg with what the host's own local file decides over any configuration
  // (the firewall backend). Every other method takes a configuration made so.
  virtual site::Config ForHost(site::Config cfg) const = 0;

  virtual std::string ApplyScript(const site::Config& cfg, std::string_view lanIf,
                                  std::string_view lanIP) const = 0;
  // The teardown of the tunnel ifName (the default tunnel when empty).
  virtual std::string TeardownScript(std::string_view ifName) const = 0;
  // The pieces the apply of cfg makes, device first. haveNft and haveIptables
  // say whether the host's tools could load the rules at all.
  virtual std::vector<Piece> Pieces(const site::Config& cfg, std::string_view lanIf, std::string_view lanIP,
                                    bool haveNft, bool haveIptables) const = 0;
  // The script that restores piece p alone: the same rule block the apply
  // script loads, checked the same way. Empty for the pieces restored
  // otherwise (the device by a full apply, forwarding in process).
  virtual std::string RepairScript(Piece p, const site::Config& cfg, std::string_view lanIf,
                                   std::string_view lanIP) const = 0;

  // After an apply that ran: with the watch on, the include script goes into
  // stateDir (only when its text changed) and is registered with the
  // firewall; with the watch off, or no rules to restore, it is taken away.
  // Failures are logged: the apply itself stands either way. Nothing on a
  // host without such a firewall.
  virtual void SyncFirewallInclude(const site::Config& cfg, const std::string& stateDir, std::string_view lanIf,
                                   std::string_view lanIP, bool watchOn, ScriptRunner& runner) const = 0;
  // After a teardown: the registration and the script go.
  virtual void RemoveFirewallInclude(const std::string& stateDir, ScriptRunner& runner) const = 0;
};

// The target of backend, with the local file's firewall backend.
std::shared_ptr<const Target> MakeTarget(Backend backend, std::string fileFirewallBackend);

}  // namespace target
