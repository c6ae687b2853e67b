#include "watch/repair.h"

#include <algorithm>

#include "openwrt/names.h"
#include "openwrt/openwrt.h"
#include "relayhost/names.h"
#include "relayhost/relayhost.h"

namespace watch {

Backoff::Verdict Backoff::Missing(int64_t now) {
  Verdict v;
  if (repairedLastCheck_) {
    delay_ = delay_ == 0 ? kFirstBackoffSec : std::min(delay_ * 2, kMaxBackoffSec);
    notBefore_ = now + delay_;
    repairedLastCheck_ = false;
    v.waitSec = delay_;
    return v;
  }
  if (now < notBefore_) return v;
  repairedLastCheck_ = true;
  v.repair = true;
  return v;
}

void Backoff::Standing() {
  repairedLastCheck_ = false;
  delay_ = 0;
  notBefore_ = 0;
}

std::string RepairScript(Piece p, const sdwan::Config& cfg, std::string_view lanIf, std::string_view lanIP) {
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

}  // namespace watch
