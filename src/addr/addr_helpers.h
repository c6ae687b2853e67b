// Address, endpoint and port helpers built on the parser in netaddr.h: the
// texts the generators write for tunnel addresses, endpoints and port lists.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addr/netaddr.h"
#include "base/error.h"

namespace addr {

// The address after the masked network of a prefix text: a virtual net's tunnel address.
base::Result<std::string> netipParsePrefixAddr(std::string_view prefix);
std::optional<std::string> virtualNetOf(std::string_view prefix);
// The same tunnel address as IPv4 bytes; none when the prefix is not IPv4.
std::optional<std::array<uint8_t, 4>> tunnelAddr4Of(std::string_view prefix);
// The texts that parse as IP addresses, in order; the others are skipped.
std::vector<Addr> parseAddrs(const std::vector<std::string>& texts);

struct HostPort {
  std::string host;
  std::string port;
};
base::Result<HostPort> splitHostPort(std::string_view endpoint);
std::string hostOf(std::string_view endpoint);
std::string portOf(std::string_view endpoint);

std::vector<int32_t> UniquePorts(const std::vector<int32_t>& ports);
// The distinct ports as nft set elements, ascending: a run of consecutive
// ports is one interval "first-last", which nft keeps as one element.
std::vector<std::string> PortElements(const std::vector<int32_t>& ports);
// The elements joined by ", ".
std::string joinPorts(const std::vector<int32_t>& ports);
std::string itoa(int64_t n);

}  // namespace addr
