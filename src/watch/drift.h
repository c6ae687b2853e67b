// What an apply leaves standing that another program may take away (a
// firewall restart, a netifd reload, an operator), and how each piece is
// checked: in process where the kernel answers directly, one iptables-save
// for the pieces that only iptables knows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "site/config.h"

namespace watch {

// Which kind of apply script made the system: OpenWrt's or a plain Linux relay host's.
enum class Target { OpenWrt, Linux };

enum class Piece {
  Device,         // the tunnel device
  Forwarding,     // IPv4 forwarding
  MappingTable,   // the nft address-mapping table
  MappingChains,  // the iptables mapping chains with their jumps
  RelayTable,     // the nft relay forwarding table
  ForwardRule,    // a relay host's FORWARD accept rule
};

// How a piece is named in the log.
std::string PieceName(Piece p, std::string_view ifName);

// The pieces the apply of cfg makes on target, device first. haveNft and
// haveIptables say whether the Linux apply could load its rules at all.
std::vector<Piece> PlanDrift(const site::Config& cfg, Target target, std::string_view lanIf, std::string_view lanIP,
                             bool haveNft, bool haveIptables);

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
