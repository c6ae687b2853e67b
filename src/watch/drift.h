// How each piece an apply leaves standing (target::Piece) is checked, since
// another program may take it away (a firewall restart, a netifd reload, an
// operator): in process where the kernel answers directly, one iptables-save
// for the pieces that only iptables knows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "site/config.h"
#include "target/target.h"

namespace watch {

// The pieces are the target's: it says which an apply makes.
using target::Piece;

// How a piece is named in the log.
std::string PieceName(Piece p, std::string_view ifName);

// The kernel and the tools, asked about the pieces.
class Probe {
 public:
  virtual ~Probe() = default;
  // The device's index, 0 when there is none.
  virtual unsigned DeviceIndex(const std::string& ifName) = 0;
  [[nodiscard]] virtual base::Result<bool> Forwarding() = 0;
  // Whether table ip <name> exists.
  [[nodiscard]] virtual base::Result<bool> NftTable(std::string_view name) = 0;
  [[nodiscard]] virtual base::Result<std::string> IptablesSave() = 0;
};

class SystemProbe final : public Probe {
 public:
  unsigned DeviceIndex(const std::string& ifName) override;
  [[nodiscard]] base::Result<bool> Forwarding() override;
  [[nodiscard]] base::Result<bool> NftTable(std::string_view name) override;
  [[nodiscard]] base::Result<std::string> IptablesSave() override;
};

// What iptables-save output says of our pieces.
struct IptablesView {
  bool mappingChains = false;  // the three chains and their jumps
  bool forwardRule = false;    // -A FORWARD -i <if> -o <if> -j ACCEPT
};
IptablesView ReadIptablesSave(std::string_view text, std::string_view ifName);

// The planned pieces that are missing now. A piece the probe cannot tell
// about counts as standing (nothing is repaired on a guess); with the device
// gone only the device is reported, as its repair brings back everything.
std::vector<Piece> MissingPieces(const std::vector<Piece>& plan, Probe& probe, const std::string& ifName);

}  // namespace watch
