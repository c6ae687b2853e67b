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

std::string RepairScript(Piece p, const site::Config& cfg, std::string_view lanIf, std::string_view lanIP) {
  std::string out = "#!/bin/sh\n";
  switch (p) {
    case Piece::Device:
    case Piece::Forwarding:
      return "";
    case Piece::MappingTable:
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
      out += relayhost::ForwardAcceptBlock(cfg.IfName);
      return out;
  }
  return "";
}

}  // namespace watch
