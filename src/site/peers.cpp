#include <algorithm>

#include "addr/addr_helpers.h"
#include "addr/netaddr.h"
#include "base/strings.h"
#include "site/config.h"
#include "site/peer_nets.h"

namespace site {

std::string Config::transitVia() const { return Transit.Via.empty() ? "hub" : Transit.Via; }

const Peer* Config::peerByName(std::string_view name) const {
  for (const Peer& p : Peers) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

bool Config::isTransitVia(const Peer& p) const {
  return Transit.Enable && p.Name == transitVia();
}

std::vector<std::string> Config::allowedIPsFor(const Peer& p) const {
  // With standbys the preferred hub also holds its own net, which it keeps
  // when the overlay moves to a standby.
  if (isTransitVia(p) && !Transit.Standby.empty()) return {std::string(kOverlayBlock), p.VirtualNet};
  if (isTransitVia(p)) return {std::string(kOverlayBlock)};
  if (!p.VirtualNet.empty()) return {p.VirtualNet};
  if (!p.LANNet.empty()) return {p.LANNet};
  return {};
}

std::vector<Peer> Config::activePeers() const {
  if (Transit.Enable) {
    std::vector<Peer> out;
    if (const Peer* p = peerByName(transitVia())) out.push_back(*p);
    for (const std::string& name : Transit.Standby) {
      if (const Peer* p = peerByName(name)) out.push_back(*p);
    }
    return out;
  }
  return Peers;
}

std::optional<FailoverGroup> Config::failoverGroup() const {
  if (!Transit.Enable || Transit.Standby.empty()) return std::nullopt;
  FailoverGroup g;
  g.hubs = activePeers();
  if (Transit.ProbeMS != 0) g.probeMS = Transit.ProbeMS;
  if (Transit.ProbeMisses != 0) g.probeMisses = Transit.ProbeMisses;
  if (Transit.HolddownSec != 0) g.holddownSec = Transit.HolddownSec;
  return g;
}

std::vector<Peer> Config::sortedPeers() const {
  std::vector<Peer> out = Peers;
  std::sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) { return a.Name < b.Name; });
  return out;
}

std::vector<std::string> Config::PeerIPs() const {
  std::vector<std::string> out;
  if (Transit.Enable) {
    const Peer* p = peerByName(transitVia());
    if (p == nullptr || p->VirtualNet.empty()) return out;
    if (auto ip = addr::netipParsePrefixAddr(p->VirtualNet)) out.push_back(std::move(*ip));
    return out;
  }
  for (const Peer& p : Peers) {
    if (p.VirtualNet.empty()) continue;
    if (auto ip = addr::netipParsePrefixAddr(p.VirtualNet)) out.push_back(std::move(*ip));
  }
  return out;
}

int32_t Config::keepaliveFor(const Peer& p) const {
  if (p.Keepalive != 0) return p.Keepalive;
  switch (role()) {
    case SiteRole::Branch:
    case SiteRole::Relay:
      return kDefaultKeepalive;
    case SiteRole::Hub:
      return 0;
  }
  return 0;
}

PeerNets::PeerNets(const Config& c) {
  for (size_t i = 0; i < c.Peers.size(); ++i) {
    const Peer& p = c.Peers[i];
    byName_.try_emplace(p.Name, &p);
    auto vn = addr::ParsePrefix(p.VirtualNet);
    if (!vn) continue;
    byNet_.try_emplace(vn->Masked().String(), Net{i, &p.VirtualNet});
    (vn->addr().Is4() ? lengths4_.data() : lengths6_.data())[vn->Bits()] = true;
  }
}

std::optional<std::string> PeerNets::Lookup(std::string_view text) const {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  if (auto it = byName_.find(text); it != byName_.end() && !it->second->VirtualNet.empty()) {
    return it->second->VirtualNet;
  }
  if (auto want = addr::ParsePrefix(text)) {
    if (auto it = byNet_.find(want->Masked().String()); it != byNet_.end()) {
      return *it->second.virtualNet;
    }
    return std::nullopt;
  }
  auto addr = addr::ParseAddr(text);
  if (!addr || !addr->Zone().empty()) return std::nullopt;
  // The first peer, in configuration order, whose net holds the address.
  const Net* best = nullptr;
  const bool* lengths = addr->Is4() ? lengths4_.data() : lengths6_.data();
  for (int bits = 0; bits <= addr->BitLen(); ++bits) {
    if (!lengths[bits]) continue;
    auto it = byNet_.find(addr::Prefix(*addr, bits).Masked().String());
    if (it != byNet_.end() && (best == nullptr || it->second.index < best->index)) {
      best = &it->second;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best->virtualNet;
}

}  // namespace site
