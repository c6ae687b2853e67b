// The one-to-one mapping between the site's virtual net and its real LAN, in
// an nftables and an iptables rendering.
#include <string>

#include "addr/addr_helpers.h"
#include "addr/netaddr.h"
#include "base/format.h"
#include "openwrt/names.h"
#include "openwrt/openwrt.h"

namespace openwrt {

namespace {

std::string v4Text(uint32_t v) {
  return addr::Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)})
      .String();
}

// The LAN prefix of a usable mapping, or nothing when the pair cannot map.
std::optional<addr::Prefix> mappablePair(std::string_view virtualNet, std::string_view lanNet) {
  auto v = addr::ParsePrefix(virtualNet);
  if (!v || !v->addr().Is4()) return std::nullopt;
  auto l = addr::ParsePrefix(lanNet);
  if (!l || !l->addr().Is4()) return std::nullopt;
  if (l->Bits() != 32 && (v->Bits() != l->Bits() || l->Bits() == 0)) return std::nullopt;
  return *l;
}

// The tunnel address without its length, when the configured address parses.
std::optional<std::string> tunnelAddr(const std::string& address) {
  auto p = addr::ParsePrefix(address);
  if (!p) return std::nullopt;
  return p->addr().String();
}

// A chain of ours, emptied on every run, and its jump from the built-in chain,
// inserted first unless it is there already.
std::string iptChain(std::string_view table, std::string_view chain, std::string_view from) {
  return base::Sprintf(
      "$IPT -t %s -N %s 2>/dev/null; $IPT -t %s -F %s 2>/dev/null\n"
      "$IPT -t %s -C %s -j %s 2>/dev/null || $IPT -t %s -I %s 1 -j %s\n",
      table, chain, table, chain, table, from, chain, table, from, chain);
}

}  // namespace

std::optional<std::string> mapRule(std::string_view virtualNet, std::string_view lanNet) {
  auto l = mappablePair(virtualNet, lanNet);
  if (!l) return std::nullopt;
  if (l->Bits() == 32) return l->addr().String();
  const uint32_t host = 0xffffffffu >> l->Bits();
  return base::Sprintf("ip daddr & %s | %s", v4Text(host), l->Masked().addr().String());
}

std::optional<std::string> iptNetmapTarget(std::string_view virtualNet, std::string_view lanNet) {
  auto l = mappablePair(virtualNet, lanNet);
  if (!l) return std::nullopt;
  if (l->Bits() == 32) return l->addr().String() + "/32";
  return l->Masked().String();
}

std::vector<std::string> localLANNets(const site::Config& c) {
  if (c.LocalLANNet.empty() || !addr::ParsePrefix(c.LocalLANNet)) return {};
  return {c.LocalLANNet};
}

void AppendNftRules(std::string& out, const site::Config& c, std::string_view lanIf, std::string_view lanIP) {
  if (c.role() == site::SiteRole::Relay) return;
  const auto vnet = addr::virtualNetOf(c.Address);
  const auto tun = tunnelAddr(c.Address);
  out += base::Sprintf("table ip %s {\n", kMappingTable);
  out += "\tchain prerouting {\n";
  out += "\t\ttype nat hook prerouting priority dstnat; policy accept;\n";
  if (vnet && !c.LocalLANNet.empty()) {
    if (auto expr = mapRule(*vnet, c.LocalLANNet)) {
      out += base::Sprintf("\t\t# 本站：%s → %s（netmap，保留主机位）\n", *vnet, c.LocalLANNet);
      out += base::Sprintf("\t\tiifname %q ip daddr %s dnat to %s\n", c.IfName, *vnet, *expr);
    }
  }
  out += "\t}\n\n";
  out += "\tchain postrouting {\n";
  out += "\t\ttype nat hook postrouting priority srcnat; policy accept;\n";
  if (!lanIf.empty() && !lanIP.empty()) {
    out += "\t\t# 隧道源地址 → 本机 LAN 地址，保证回程经过 conntrack\n";
    out += base::Sprintf("\t\toifname %q ip saddr %s snat ip to %s\n", lanIf, site::kOverlayBlock, lanIP);
  }
  if (tun) {
    for (const auto& net : localLANNets(c)) {
      out += base::Sprintf("\t\toifname %q ip saddr %s ip daddr %s snat ip to %s\n", c.IfName, net,
                           site::kOverlayBlock, *tun);
    }
  }
  out += "\t}\n\n";
  out += "\tchain forward {\n";
  out += "\t\ttype filter hook forward priority -140; policy accept;\n";
  out += base::Sprintf("\t\toifname %q tcp flags syn tcp option maxseg size set rt mtu\n", c.IfName);
  out += "\t}\n";
  out += "}\n";
}

std::string NftRules(const site::Config& c, std::string_view lanIf, std::string_view lanIP) {
  std::string out;
  AppendNftRules(out, c, lanIf, lanIP);
  return out;
}

std::string IptablesRules(const site::Config& c, std::string_view lanIf, std::string_view lanIP) {
  if (c.role() == site::SiteRole::Relay) return "";
  const auto vnet = addr::virtualNetOf(c.Address);
  const auto tun = tunnelAddr(c.Address);
  std::string out;
  out += "IPT=/usr/sbin/iptables\n";
  out += "# 自定义链：每次 -F 重建，jump 用 -C 检测，fw3 reload 后自动补回\n";
  out += iptChain("nat", kChainPre, "PREROUTING");
  out += iptChain("nat", kChainPost, "POSTROUTING");
  if (vnet && !c.LocalLANNet.empty()) {
    if (auto target = iptNetmapTarget(*vnet, c.LocalLANNet)) {
      out += base::Sprintf("# 本站 %s → %s（保留主机位）\n", *vnet, *target);
      if (target->ends_with("/32")) {
        out += base::Sprintf(
            "$IPT -t nat -A %s -i %s -d %s -j DNAT --to-destination %s 2>/dev/null || true\n",
            kChainPre, c.IfName, *vnet, target->substr(0, target->size() - 3));
      } else {
        out += base::Sprintf("$IPT -t nat -A %s -i %s -d %s -j NETMAP --to %s 2>/dev/null || true\n",
                             kChainPre, c.IfName, *vnet, *target);
      }
    }
  }
  if (!lanIf.empty() && !lanIP.empty()) {
    out += base::Sprintf("$IPT -t nat -A %s -o %s -s %s -j SNAT --to-source %s\n", kChainPost, lanIf,
                         site::kOverlayBlock, lanIP);
  }
  if (tun) {
    for (const auto& net : localLANNets(c)) {
      out += base::Sprintf("$IPT -t nat -A %s -o %s -s %s -d %s -j SNAT --to-source %s\n", kChainPost,
                           c.IfName, net, site::kOverlayBlock, *tun);
    }
  }
  out += iptChain("mangle", kChainMss, "FORWARD");
  out += base::Sprintf(
      "$IPT -t mangle -A %s -o %s -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu 2>/dev/null || true\n",
      kChainMss, c.IfName);
  return out;
}

}  // namespace openwrt
