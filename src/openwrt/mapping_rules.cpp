// The one-to-one mapping between the site's virtual net and its real LAN, in
// an nftables and an iptables rendering.
#include <string>

#include "base/format.h"
#include "site/config.h"
#include "site/netaddr.h"

namespace sdwan {

namespace {

std::string v4Text(uint32_t v) {
  return netaddr::Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)})
      .String();
}

// The LAN prefix of a usable mapping, or nothing when the pair cannot map.
std::optional<netaddr::Prefix> mappablePair(std::string_view virtualNet, std::string_view lanNet) {
  auto v = netaddr::ParsePrefix(virtualNet);
  if (!v || !v->addr().Is4()) return std::nullopt;
  auto l = netaddr::ParsePrefix(lanNet);
  if (!l || !l->addr().Is4()) return std::nullopt;
  if (l->Bits() != 32 && (v->Bits() != l->Bits() || l->Bits() == 0)) return std::nullopt;
  return *l;
}

// The tunnel address without its length, when the configured address parses.
std::optional<std::string> tunnelAddr(const std::string& address) {
  auto p = netaddr::ParsePrefix(address);
  if (!p) return std::nullopt;
  return p->addr().String();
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

std::vector<std::string> Config::localLANNets() const {
  if (LocalLANNet.empty() || !netaddr::ParsePrefix(LocalLANNet)) return {};
  return {LocalLANNet};
}

std::string Config::NftRules(std::string_view lanIf, std::string_view lanIP) const {
  if (Role == "relay") return "";
  const auto vnet = virtualNetOf(Address);
  const auto tun = tunnelAddr(Address);
  std::string out;
  out += "table ip qv_sdwan {\n";
  out += "\tchain prerouting {\n";
  out += "\t\ttype nat hook prerouting priority dstnat; policy accept;\n";
  if (vnet && !LocalLANNet.empty()) {
    if (auto expr = mapRule(*vnet, LocalLANNet)) {
      out += base::Sprintf("\t\t# 本站：%s → %s（netmap，保留主机位）\n", *vnet, LocalLANNet);
      out += base::Sprintf("\t\tiifname %q ip daddr %s dnat to %s\n", IfName, *vnet, *expr);
    }
  }
  out += "\t}\n\n";
  out += "\tchain postrouting {\n";
  out += "\t\ttype nat hook postrouting priority srcnat; policy accept;\n";
  if (!lanIf.empty() && !lanIP.empty()) {
    out += "\t\t# 隧道源地址 → 本机 LAN 地址，保证回程经过 conntrack\n";
    out += base::Sprintf("\t\toifname %q ip saddr %s snat ip to %s\n", lanIf, kOverlayBlock, lanIP);
  }
  if (tun) {
    for (const auto& net : localLANNets()) {
      out += base::Sprintf("\t\toifname %q ip saddr %s ip daddr %s snat ip to %s\n", IfName, net,
                           kOverlayBlock, *tun);
    }
  }
  out += "\t}\n\n";
  out += "\tchain forward {\n";
  out += "\t\ttype filter hook forward priority -140; policy accept;\n";
  out += base::Sprintf("\t\toifname %q tcp flags syn tcp option maxseg size set rt mtu\n", IfName);
  out += "\t}\n";
  out += "}\n";
  return out;
}

std::string Config::IptablesRules(std::string_view lanIf, std::string_view lanIP) const {
  if (Role == "relay") return "";
  const auto vnet = virtualNetOf(Address);
  const auto tun = tunnelAddr(Address);
  std::string out;
  out += "IPT=/usr/sbin/iptables\n";
  out += "# 自定义链：每次 -F 重建，jump 用 -C 检测，fw3 reload 后自动补回\n";
  out += "$IPT -t nat -N qv_sdwan_pre 2>/dev/null; $IPT -t nat -F qv_sdwan_pre 2>/dev/null\n";
  out += "$IPT -t nat -C PREROUTING -j qv_sdwan_pre 2>/dev/null || $IPT -t nat -I PREROUTING 1 -j qv_sdwan_pre\n";
  out += "$IPT -t nat -N qv_sdwan_post 2>/dev/null; $IPT -t nat -F qv_sdwan_post 2>/dev/null\n";
  out += "$IPT -t nat -C POSTROUTING -j qv_sdwan_post 2>/dev/null || $IPT -t nat -I POSTROUTING 1 -j qv_sdwan_post\n";
  if (vnet && !LocalLANNet.empty()) {
    if (auto target = iptNetmapTarget(*vnet, LocalLANNet)) {
      out += base::Sprintf("# 本站 %s → %s（保留主机位）\n", *vnet, *target);
      if (target->ends_with("/32")) {
        out += base::Sprintf(
            "$IPT -t nat -A qv_sdwan_pre -i %s -d %s -j DNAT --to-destination %s 2>/dev/null || true\n",
            IfName, *vnet, target->substr(0, target->size() - 3));
      } else {
        out += base::Sprintf("$IPT -t nat -A qv_sdwan_pre -i %s -d %s -j NETMAP --to %s 2>/dev/null || true\n",
                             IfName, *vnet, *target);
      }
    }
  }
  if (!lanIf.empty() && !lanIP.empty()) {
    out += base::Sprintf("$IPT -t nat -A qv_sdwan_post -o %s -s %s -j SNAT --to-source %s\n", lanIf,
                         kOverlayBlock, lanIP);
  }
  if (tun) {
    for (const auto& net : localLANNets()) {
      out += base::Sprintf("$IPT -t nat -A qv_sdwan_post -o %s -s %s -d %s -j SNAT --to-source %s\n",
                           IfName, net, kOverlayBlock, *tun);
    }
  }
  out += "$IPT -t mangle -N qv_sdwan_mss 2>/dev/null; $IPT -t mangle -F qv_sdwan_mss 2>/dev/null\n";
  out += "$IPT -t mangle -C FORWARD -j qv_sdwan_mss 2>/dev/null || $IPT -t mangle -I FORWARD 1 -j qv_sdwan_mss\n";
  out += base::Sprintf(
      "$IPT -t mangle -A qv_sdwan_mss -o %s -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu 2>/dev/null || true\n",
      IfName);
  return out;
}

}  // namespace sdwan
