// The checked loader of an nft rule set, shared by every apply script that
// loads one.
#include <string>

#include "base/format.h"
#include "relayhost/relayhost.h"

namespace sdwan {

void appendNftBlockHead(std::string& out, std::string_view path) {
  out += base::Sprintf("cat > %s <<'NFT'\n", path);
}

void appendNftBlockTail(std::string& out, std::string_view path, std::string_view table) {
  out += "NFT\n";
  out += base::Sprintf("sed 's/^table ip %s {/table ip %s_chk {/' %s > %s.chk\n", table, table, path, path);
  out += base::Sprintf("if nft -c -f %s.chk 2>%s.err; then\n", path, path);
  out += base::Sprintf("\tnft delete table ip %s 2>/dev/null || true\n", table);
  out += base::Sprintf("\tnft -f %s\n", path);
  out += "else\n";
  out += base::Sprintf(
      "\tlogger -t va-duvov '%s 预检失败，保留原有规则（详见 %s.err）' 2>/dev/null || echo '%s 预检失败，规则未更新' >&2\n",
      table, path, table);
  out += "fi\n";
}

std::string nftBlock(std::string_view path, std::string_view table, std::string_view rules) {
  std::string out;
  out.reserve(rules.size() + 1024);
  appendNftBlockHead(out, path);
  out += rules;
  appendNftBlockTail(out, path, table);
  return out;
}

}  // namespace sdwan
