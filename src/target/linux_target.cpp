/*
 * Builds a plain Linux relay host's apply and teardown scripts and its piece list from the
 * relayhost generators; the LAN interface and address play no part here.
 */
#include "relayhost/relayhost.h"
#include "target/hosts.h"

namespace target {

std::string LinuxTarget::ApplyScript(const site::Config& cfg, std::string_view, std::string_view) const {
  return relayhost::ApplyLinux(cfg);
}

std::string LinuxTarget::TeardownScript(std::string_view ifName) const {
  site::Config cfg;
  cfg.IfName = ifName;
  return relayhost::TeardownLinux(ForHost(std::move(cfg)));
}

// For a relay, Device and Forwarding are always planned; ForwardRule only when iptables is
// present, RelayTable only when nft is present and there are relay rules to load.
std::vector<Piece> LinuxTarget::Pieces(const site::Config& cfg, std::string_view, std::string_view, bool haveNft,
                                       bool haveIptables) const {
  // The Linux apply refuses any other role and makes nothing.
  if (cfg.role() != site::SiteRole::Relay) return {};
  std::vector<Piece> out{Piece::Device, Piece::Forwarding};
  if (haveIptables) out.push_back(Piece::ForwardRule);
  if (haveNft && !relayhost::RelayNftRules(cfg).empty()) out.push_back(Piece::RelayTable);
  return out;
}

}  // namespace target
