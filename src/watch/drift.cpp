/*
 * Checks which planned pieces still stand: the device by interface index, forwarding by reading
 * /proc, each nft table by one netlink request to the kernel, and the iptables pieces by parsing a
 * single iptables-save run. MissingPieces walks the plan through a Probe, so a test can answer in
 * place of SystemProbe, and a probe error leaves a piece counted as standing.
 */
#include "watch/drift.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/process.h"
#include "base/sys.h"
#include "openwrt/names.h"
#include "relayhost/names.h"

namespace watch {

namespace {

constexpr std::string_view kIpForward = "/proc/sys/net/ipv4/ip_forward";
// iptables-save of a busy router stays far below this; a longer output is
// not read as a verdict.
constexpr size_t kMaxSaveOutput = 8 << 20;

bool contains(const std::vector<Piece>& v, Piece p) { return std::find(v.begin(), v.end(), p) != v.end(); }

}  // namespace

// Log names; the forward rule names the interface twice because it matches traffic entering and
// leaving the same interface.
std::string PieceName(Piece p, std::string_view ifName) {
  switch (p) {
    case Piece::Device:
      return base::Sprintf("隧道接口 %s", ifName);
    case Piece::Forwarding:
      return "IPv4 转发开关";
    case Piece::MappingTable:
      return base::Sprintf("地址映射表 %s", openwrt::kMappingTable);
    case Piece::MappingChains:
      return base::Sprintf("地址映射链 %s/%s/%s", openwrt::kChainPre, openwrt::kChainPost, openwrt::kChainMss);
    case Piece::RelayTable:
      return base::Sprintf("中转转发表 %s", relayhost::kRelayTable);
    case Piece::ForwardRule:
      return base::Sprintf("FORWARD 放行规则（%s ↔ %s）", ifName, ifName);
  }
  return "";
}

// Chain declarations are matched as prefixes including the trailing space, so a chain whose name
// merely begins with ours does not count; jump and accept rules must equal the whole line, so one
// carrying extra matches does not count.
IptablesView ReadIptablesSave(std::string_view text, std::string_view ifName) {
  const std::string pre = base::Sprintf(":%s ", openwrt::kChainPre);
  const std::string post = base::Sprintf(":%s ", openwrt::kChainPost);
  const std::string mss = base::Sprintf(":%s ", openwrt::kChainMss);
  const std::string jumpPre = base::Sprintf("-A PREROUTING -j %s", openwrt::kChainPre);
  const std::string jumpPost = base::Sprintf("-A POSTROUTING -j %s", openwrt::kChainPost);
  const std::string jumpMss = base::Sprintf("-A FORWARD -j %s", openwrt::kChainMss);
  const std::string accept = base::Sprintf("-A FORWARD -i %s -o %s -j ACCEPT", ifName, ifName);
  enum { kPre, kPost, kMss, kJumpPre, kJumpPost, kJumpMss, kAccept, kN };
  bool seen[kN] = {};
  std::string_view table;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // A line such as "*nat" sets the table for the lines that follow until the next "*" line;
    // lines before any table line match nothing.
    if (line.starts_with('*')) {
      table = line.substr(1);
    } else if (table == "nat") {
      if (line.starts_with(pre)) seen[kPre] = true;
      if (line.starts_with(post)) seen[kPost] = true;
      if (line == jumpPre) seen[kJumpPre] = true;
      if (line == jumpPost) seen[kJumpPost] = true;
    } else if (table == "mangle") {
      if (line.starts_with(mss)) seen[kMss] = true;
      if (line == jumpMss) seen[kJumpMss] = true;
    } else if (table == "filter") {
      if (line == accept) seen[kAccept] = true;
    }
  }
  IptablesView v;
  // All six are required: chains declared in nat and mangle with the PREROUTING jump gone still
  // reports the mapping chains missing.
  v.mappingChains = seen[kPre] && seen[kPost] && seen[kMss] && seen[kJumpPre] && seen[kJumpPost] && seen[kJumpMss];
  v.forwardRule = seen[kAccept];
  return v;
}

std::vector<Piece> MissingPieces(const std::vector<Piece>& plan, Probe& probe, const std::string& ifName) {
  std::vector<Piece> missing;
  // A missing device returns at once with no other probe run, since its repair brings everything
  // back.
  if (contains(plan, Piece::Device) && probe.DeviceIndex(ifName) == 0) return {Piece::Device};
  std::optional<IptablesView> ipt;
  // iptables-save runs at most once per call, and only when an iptables piece is planned; if it
  // fails, ipt stays empty and both iptables pieces count as standing.
  if (contains(plan, Piece::MappingChains) || contains(plan, Piece::ForwardRule)) {
    if (auto text = probe.IptablesSave()) ipt = ReadIptablesSave(*text, ifName);
  }
  for (Piece p : plan) {
    switch (p) {
      case Piece::Device:
        break;
      case Piece::Forwarding:
        // A read error is skipped; only a readable "off" marks forwarding missing.
        if (auto on = probe.Forwarding(); on && !*on) missing.push_back(p);
        break;
      case Piece::MappingTable:
        if (auto t = probe.NftTable(openwrt::kMappingTable); t && !*t) missing.push_back(p);
        break;
      case Piece::RelayTable:
        if (auto t = probe.NftTable(relayhost::kRelayTable); t && !*t) missing.push_back(p);
        break;
      case Piece::MappingChains:
        if (ipt && !ipt->mappingChains) missing.push_back(p);
        break;
      case Piece::ForwardRule:
        if (ipt && !ipt->forwardRule) missing.push_back(p);
        break;
    }
  }
  return missing;
}

unsigned SystemProbe::DeviceIndex(const std::string& ifName) { return if_nametoindex(ifName.c_str()); }

base::Result<bool> SystemProbe::Forwarding() {
  auto text = base::ReadFile(std::string(kIpForward));
  if (!text) return base::Fail(text.error());
  // Only a first character of '1' reads as on; an empty file reads as off.
  return !text->empty() && (*text)[0] == '1';
}

base::Result<bool> SystemProbe::NftTable(std::string_view name) {
  base::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd.valid()) return base::Fail(base::SyscallError("socket", errno));
  // The kernel answers at once; the limit only guards against a wedged socket.
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  alignas(nlmsghdr) char req[256] = {};
  // The name plus its terminating zero must fit in 64 bytes; a longer name reports the table as
  // absent without asking the kernel.
  if (name.size() + 1 > 64) return false;
  auto* nh = reinterpret_cast<nlmsghdr*>(req);
  nh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
  nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nh->nlmsg_seq = 1;
  auto* nf = reinterpret_cast<nfgenmsg*>(NLMSG_DATA(nh));
  nf->nfgen_family = NFPROTO_IPV4;
  nf->version = NFNETLINK_V0;
  // Layout: a 16-byte netlink header, a 4-byte nfgenmsg, then the name attribute. A 5-byte name
  // gives nla_len 4+5+1 = 10, aligned to 12, so the request is 20+12 = 32 bytes.
  size_t len = NLMSG_LENGTH(sizeof(nfgenmsg));
  auto* attr = reinterpret_cast<nlattr*>(req + NLMSG_ALIGN(len));
  attr->nla_type = NFTA_TABLE_NAME;
  attr->nla_len = static_cast<uint16_t>(NLA_HDRLEN + name.size() + 1);
  // The name's terminating zero comes from req being zero-filled.
  std::memcpy(reinterpret_cast<char*>(attr) + NLA_HDRLEN, name.data(), name.size());
  len = NLMSG_ALIGN(len) + NLA_ALIGN(attr->nla_len);
  nh->nlmsg_len = static_cast<uint32_t>(len);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), req, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return base::Fail(base::SyscallError("sendto", errno));

  // With NLM_F_ACK the kernel sends a NEWTABLE message when the table exists, then an error
  // message whose code 0 is the acknowledgement; ENOENT means no such table.
  bool found = false;
  alignas(nlmsghdr) char buf[8192];
  // A table reply and the acknowledgement: a few messages at most.
  for (int round = 0; round < 8; ++round) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SyscallError("recv", errno));
    }
    const size_t got = static_cast<size_t>(n);
    // Each message's length is checked against the bytes received before it is read; a bad length
    // stops parsing this buffer and the next receive follows.
    for (size_t off = 0; off + sizeof(nlmsghdr) <= got;) {
      auto* m = reinterpret_cast<nlmsghdr*>(buf + off);
      if (m->nlmsg_len < sizeof(nlmsghdr) || m->nlmsg_len > got - off) break;
      off += NLMSG_ALIGN(m->nlmsg_len);
      if (m->nlmsg_type == NLMSG_ERROR) {
        if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return base::Fail(base::Errorf("netlink: short error"));
        // nlmsgerr carries a negative errno; it is negated so that 0 is the acknowledgement.
        const int err = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
        if (err == 0) return found;
        if (err == ENOENT) return false;
        return base::Fail(base::SyscallError("nft get table", err));
      }
      if (m->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE)) found = true;
      if (m->nlmsg_type == NLMSG_DONE) return found;
    }
  }
  // Reached after eight receives with neither an acknowledgement nor DONE; a NEWTABLE seen so far
  // still counts.
  return found;
}

base::Result<std::string> SystemProbe::IptablesSave() {
  // Keeping one byte beyond the limit lets total reveal an overlong output, which is refused
  // rather than parsed, since a cut output could lack our rules and report pieces missing.
  base::RunResult r = base::Run({"iptables-save"}, {.keepLast = kMaxSaveOutput + 1, .timeout = std::chrono::seconds(10)});
  if (r.err) return base::Fail(*r.err);
  if (r.total > kMaxSaveOutput) return base::Fail(base::Errorf("iptables-save 输出过长"));
  return std::move(r.output);
}

}  // namespace watch
