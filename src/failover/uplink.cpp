/*
 * Determines the uplink by parsing the text of /proc/net/route for the lowest-metric default
 * route, then adds that device's IPv4 addresses from getifaddrs. Text renders the result for the
 * log and for comparison. UplinkEvents opens a netlink route socket subscribed to link, IPv4
 * address and IPv4 route groups. Its Drain only reports that something arrived, leaving ReadUplink
 * to show what changed.
 */
#include "failover/uplink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/strings.h"

namespace failover {

namespace {

// /proc/net/route is one short line per IPv4 route of the main table; a
// router's is a few KiB. More than this is not read.
constexpr size_t kMaxRouteTable = 256 * 1024;
// Cap on the addresses collected for the uplink device.
constexpr size_t kMaxAddresses = 16;

// Splits on runs of spaces and tabs, keeping at most 12 non-empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size() && out.size() < 12) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string readRouteTable() {
  // The calling thread's namespace: /proc/net follows the process's first thread.
  auto fd = base::Open("/proc/thread-self/net/route", O_RDONLY);
  // Falls back to the process-wide file when the per-thread path cannot be opened. With neither,
  // the empty text means no default route.
  if (!fd) fd = base::Open("/proc/net/route", O_RDONLY);
  if (!fd) return {};
  std::string out;
  std::array<char, 4096> buf;
  // The cap is checked before each read, so the text can exceed it by up to one 4096-byte chunk.
  while (out.size() < kMaxRouteTable) {
    const ssize_t n = read(fd->get(), buf.data(), buf.size());
    // An interrupted read is retried, while an error or end of file stops with what was read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string Uplink::Text() const {
  // Addresses are sorted by ReadUplink, so the same set always gives the same text.
  if (device.empty()) return "无默认路由";
  std::string out = device;
  for (const std::string& a : addresses) out += " " + a;
  return out;
}

Uplink DefaultRouteOf(std::string_view table) {
  Uplink best;
  long bestMetric = -1;
  // The first line is the column header.
  bool header = true;
  while (!table.empty()) {
    const size_t nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    // A last line without a newline is still parsed, and the loop then ends.
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    const auto f = fields(line);
    // A default route has destination and mask both zero, in the hex the file prints.
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    // Flags are hex, and only routes with the up bit set count.
    const unsigned long flags = std::strtoul(std::string(f[3]).c_str(), nullptr, 16);
    if ((flags & 0x1) == 0) continue;  // RTF_UP
    const long metric = std::strtol(std::string(f[6]).c_str(), nullptr, 10);
    // Only a strictly lower metric replaces the best, so ties keep the first line. Metrics 10, 5,
    // 5 pick the second line.
    if (bestMetric >= 0 && metric >= bestMetric) continue;
    bestMetric = metric;
    best.device = std::string(f[0]);
    best.gateway = std::string(f[2]);
  }
  return best;
}

Uplink ReadUplink() {
  Uplink u = DefaultRouteOf(readRouteTable());
  if (u.device.empty()) return u;
  ifaddrs* list = nullptr;
  // If the address list cannot be read, the route is returned without addresses.
  if (getifaddrs(&list) != 0) return u;
  for (ifaddrs* a = list; a != nullptr && u.addresses.size() < kMaxAddresses; a = a->ifa_next) {
    // Only IPv4 entries whose interface name equals the route's device are kept.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || u.device != a->ifa_name) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) != nullptr) u.addresses.emplace_back(text.data());
  }
  freeifaddrs(list);
  // Sorting keeps getifaddrs order from looking like a change to operator==.
  std::sort(u.addresses.begin(), u.addresses.end());
  return u;
}

base::Result<UplinkEvents> UplinkEvents::Open() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return base::Fail(base::SyscallError("socket netlink", errno));
  base::Fd sock(fd);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::SyscallError("bind netlink", errno));
  }
  return UplinkEvents(std::move(sock));
}

bool UplinkEvents::Drain() const {
  bool any = false;
  // Bounded: a flood of events is read a burst at a time between looks.
  for (int i = 0; i < 64; ++i) {
    std::array<char, 8192> buf;
    const ssize_t n = recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    // An empty socket ends the drain. ENOBUFS means the kernel dropped events, so a change may
    // have gone unseen and true is returned.
    if (n < 0) return any || errno == ENOBUFS;
    any = true;
  }
  return any;
}

}  // namespace failover
