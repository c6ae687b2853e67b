/*
 * Turns prefix and endpoint texts into what the generators write. A tunnel address is the first
 * address after a masked network. An endpoint is split into host and port, with 51820 when the
 * port is missing. A port list becomes sorted ranges. Parse failures become empty optionals,
 * skipped entries or the raw text rather than aborting.
 */
#include "addr/addr_helpers.h"

#include <algorithm>

#include "base/format.h"

namespace addr {

base::Result<std::string> netipParsePrefixAddr(std::string_view prefix) {
  return VA_TRY(ParsePrefix(prefix)).Masked().addr().Next().String();
}

std::optional<std::string> virtualNetOf(std::string_view prefix) {
  auto p = ParsePrefix(prefix);
  if (!p) return std::nullopt;
  return p->Masked().String();
}

std::optional<std::array<uint8_t, 4>> tunnelAddr4Of(std::string_view prefix) {
  auto p = ParsePrefix(prefix);
  if (!p) return std::nullopt;
  const Addr a = p->Masked().addr().Next();
  // None for an IPv6 prefix, and also when Next runs past the last address and returns the invalid
  // address.
  if (!a.Is4()) return std::nullopt;
  return a.As4();
}

std::vector<Addr> parseAddrs(const std::vector<std::string>& texts) {
  std::vector<Addr> out;
  for (const auto& t : texts) {
    if (auto a = ParseAddr(t)) out.push_back(*a);
  }
  return out;
}

base::Result<HostPort> splitHostPort(std::string_view endpoint) {
  // Literal IP endpoints come back in canonical text. Any other text, such as "gw.lan:51820",
  // splits at its last colon with brackets trimmed from the host. The port text is not checked.
  if (auto ap = ParseAddrPort(endpoint)) {
    return HostPort{ap->addr.String(), itoa(ap->port)};
  }
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(base::Errorf("endpoint %q 缺端口", endpoint));
  std::string_view host = endpoint.substr(0, colon);
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!host.empty() && bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && bracket(host.back())) host.remove_suffix(1);
  return HostPort{std::string(host), std::string(endpoint.substr(colon + 1))};
}

std::string hostOf(std::string_view endpoint) {
  auto hp = splitHostPort(endpoint);
  // Without a colon the whole endpoint counts as the host.
  if (!hp) return std::string(endpoint);
  return hp->host;
}

std::string portOf(std::string_view endpoint) {
  auto hp = splitHostPort(endpoint);
  // "gw.lan:" has an empty port, so it also falls back to 51820.
  if (!hp || hp->port.empty()) return "51820";
  return hp->port;
}

std::vector<int32_t> UniquePorts(const std::vector<int32_t>& ports) {
  // Keeping the first of each value and then sorting gives the sorted distinct values.
  std::vector<int32_t> out(ports);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> PortElements(const std::vector<int32_t>& ports) {
  const std::vector<int32_t> sorted = UniquePorts(ports);
  std::vector<std::string> out;
  for (size_t i = 0; i < sorted.size();) {
    size_t last = i;
    while (last + 1 < sorted.size() && sorted[last + 1] == sorted[last] + 1) ++last;
    out.push_back(last == i ? itoa(sorted[i]) : itoa(sorted[i]) + "-" + itoa(sorted[last]));
    i = last + 1;
  }
  return out;
}

std::string joinPorts(const std::vector<int32_t>& ports) {
  std::string out;
  for (const std::string& e : PortElements(ports)) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

std::string itoa(int64_t n) { return std::to_string(n); }

}  // namespace addr
