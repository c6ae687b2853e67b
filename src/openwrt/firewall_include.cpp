// The firewall include of an OpenWrt site: fw3 and fw4 run it after every
// reload and restart (and at boot), so the address mapping that a firewall
// restart flushed is back at once instead of at the next watch cycle.
#include <string>

#include "base/format.h"
#include "openwrt/names.h"
#include "openwrt/openwrt.h"
#include "relayhost/names.h"
#include "relayhost/relayhost.h"

namespace openwrt {

namespace {

// Creating the table first (a no-op when it stands) lets the same transaction
// delete it and define it anew: the table is swapped whole, and a rule set
// that does not load leaves the one in force untouched.
void appendNftTable(std::string& out, std::string_view table, std::string_view rules) {
  if (rules.empty()) return;
  out += base::Sprintf("nft -f - <<'NFT' || logger -t va-duvov '防火墙 include：%s 未能补回' 2>/dev/null || true\n",
                       table);
  out += base::Sprintf("table ip %s\ndelete table ip %s\n", table, table);
  out += rules;
  out += "NFT\n";
}

}  // namespace

bool IncludePathOk(std::string_view path) {
  if (path.size() < 2 || path.size() > 200 || path.front() != '/') return false;
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  for (char ch : path) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '/' || ch == '.' || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return path.back() != '/';
}

std::string FirewallIncludeScript(const site::Config& c, std::string_view lanIf, std::string_view lanIP) {
  std::string body;
  switch (c.firewall()) {
    case site::Firewall::Iptables:
      // The chains are created if missing, flushed and refilled, and each jump
      // inserted only when absent: running it after any reload is harmless.
      body = IptablesRules(c, lanIf, lanIP);
      break;
    case site::Firewall::Nftables:
      appendNftTable(body, kMappingTable, NftRules(c, lanIf, lanIP));
      appendNftTable(body, relayhost::kRelayTable, relayhost::RelayNftRules(c));
      break;
  }
  if (body.empty()) return "";
  std::string out;
  out += "#!/bin/sh\n";
  out += "# 由 va-duvov 生成：防火墙每次重载、重启后补回地址映射，请勿手工编辑——下次应用配置会被覆盖\n";
  out += body;
  out += "exit 0\n";
  return out;
}

std::string RegisterIncludeScript(std::string_view scriptPath, site::Firewall fw) {
  const std::string s = base::Sprintf("firewall.%s", kIncludeSection);
  // fw3 runs a script include at a reload only when asked to; fw4 runs it
  // after every start and reload anyway and warns about the option each time.
  const bool fw3 = fw == site::Firewall::Iptables;
  std::string out;
  out += "#!/bin/sh\n";
  out += "# 由 va-duvov 生成：登记防火墙 include；段已一致时不写闪存\n";
  out += base::Sprintf(
      "if [ \"$(uci -q get %s)\" = include ] && [ \"$(uci -q get %s.type)\" = script ] && "
      "[ \"$(uci -q get %s.path)\" = '%s' ] && [ \"$(uci -q get %s.reload)\" = %s ] && "
      "[ \"$(uci -q get %s.fw4_compatible)\" = 1 ]; then exit 0; fi\n",
      s, s, s, scriptPath, s, fw3 ? "1" : "''", s);
  out += "uci -q batch <<'UCI'\n";
  out += base::Sprintf("delete %s\n", s);
  out += base::Sprintf("set %s=include\n", s);
  out += base::Sprintf("set %s.type='script'\n", s);
  out += base::Sprintf("set %s.path='%s'\n", s, scriptPath);
  if (fw3) out += base::Sprintf("set %s.reload='1'\n", s);
  out += base::Sprintf("set %s.fw4_compatible='1'\n", s);
  out += "commit firewall\nUCI\n";
  out += base::Sprintf("[ \"$(uci -q get %s.path)\" = '%s' ] || { echo 'uci 没有建成 %s' >&2; exit 1; }\n", s,
                       scriptPath, s);
  return out;
}

std::string RemoveIncludeScript() {
  const std::string s = base::Sprintf("firewall.%s", kIncludeSection);
  std::string out;
  out += "#!/bin/sh\n";
  out += "# 由 va-duvov 生成：撤销防火墙 include；没有登记时不写闪存\n";
  out += base::Sprintf("uci -q get %s >/dev/null 2>&1 || exit 0\n", s);
  out += base::Sprintf("uci -q delete %s\n", s);
  out += "uci -q commit firewall\n";
  return out;
}

}  // namespace openwrt
