#include "relayhost/relayhost.h"
#include "target/hosts.h"

namespace target {

std::string LinuxTarget::ApplyScript(const sdwan::Config& cfg, std::string_view, std::string_view) const {
  return sdwan::ApplyLinux(cfg);
}

std::string LinuxTarget::TeardownScript(std::string_view ifName) const {
  sdwan::Config cfg;
  cfg.IfName = ifName;
  return sdwan::TeardownLinux(ForHost(std::move(cfg)));
}

std::vector<Piece> LinuxTarget::Pieces(const sdwan::Config& cfg, std::string_view, std::string_view, bool haveNft,
                                       bool haveIptables) const {
  // The Linux apply refuses any other role and makes nothing.
  if (cfg.role() != sdwan::SiteRole::Relay) return {};
  std::vector<Piece> out{Piece::Device, Piece::Forwarding};
  if (haveIptables) out.push_back(Piece::ForwardRule);
  if (haveNft && !sdwan::RelayNftRules(cfg).empty()) out.push_back(Piece::RelayTable);
  return out;
}

}  // namespace target
