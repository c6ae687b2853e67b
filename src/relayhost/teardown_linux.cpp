#include <string>

#include "addr/addr_helpers.h"
#include "base/format.h"
#include "relayhost/names.h"
#include "relayhost/relayhost.h"

namespace relayhost {

// Undoes the plain Linux apply script. The wg-quick file and the sysctl
// drop-in stay, so that enabling the site again finds the host as it left it,
// and every step may fail so that a second run is harmless.
std::string TeardownLinux(const site::Config& c) {
  const std::string dev = c.IfName.empty() ? std::string(site::kDefaultIfName) : c.IfName;
  std::string out;
  out += "#!/bin/sh\n";
  out += "# 由 va-duvov 生成：拆除本中转站隧道（普通 Linux 后端）\n";
  out += "# 每一步都允许失败 —— 重复执行必须无害\n\n";
  out += "wg-quick down " + dev + " 2>/dev/null || true\n\n";
  out += "# 删掉 apply 插在 FORWARD 里的放行规则，有几条删几条\n";
  out += "i=0; while [ $i -lt " + addr::itoa(kForwardRuleDeletes) + " ] && iptables -D FORWARD -i " +
         dev + " -o " + dev + " -j ACCEPT 2>/dev/null; do i=$((i+1)); done\n\n";
  out += "# 中转规则表；wg-quick 配置和 sysctl 文件保留，重新启用时 apply 会覆盖\n";
  out += base::Sprintf("nft delete table ip %s 2>/dev/null || true\n", kRelayTable);
  return out;
}

}  // namespace relayhost
