// Which peer's virtual net a text means (a peer name, a prefix of the same
// network, or an address inside one), answered from tables built once so that
// checking many relay forwarding entries against many peers stays linear.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "site/config.h"

namespace site {

// Refers into the Config it was built from, which must outlive it.
class PeerNets {
 public:
  explicit PeerNets(const Config& c);
  std::optional<std::string> Lookup(std::string_view text) const;

 private:
  struct Net {
    size_t index;  // configuration order: the first peer wins
    const std::string* virtualNet;
  };
  std::unordered_map<std::string_view, const Peer*> byName_;
  // Canonical text of each masked virtual net.
  std::unordered_map<std::string, Net> byNet_;
  // Prefix lengths in use, per family.
  std::array<bool, 33> lengths4_{};
  std::array<bool, 129> lengths6_{};
};

}  // namespace site
