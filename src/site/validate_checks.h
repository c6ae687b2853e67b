// The checks of Config::Validate kept in files of their own, by concern; each
// returns the first problem it finds, in the order Validate runs them.
#pragma once

#include "base/error.h"
#include "site/config.h"

namespace site::detail {

// validate_relay.cpp. The peer and forward counts against their limits.
[[nodiscard]] base::Status checkSizes(const Config& c, SiteRole role);
// A relay's forwarding entries: both ends name a peer's virtual net, ports in range.
[[nodiscard]] base::Status checkForwards(const Config& c);
// What a relay.compact table needs of the peers: distinct names, IPv4 nets that do not overlap.
[[nodiscard]] base::Status checkCompact(const Config& c);

// validate_nets.cpp. No address or net in a reserved range, nor the tunnel
// address on its net's broadcast address.
[[nodiscard]] base::Status checkNetKinds(const Config& c);

}  // namespace site::detail
