// The checked loader of an nft rule set, shared by every apply script that
// loads one.
#include <string>

#include "base/format.h"
#include "relayhost/names.h"
#include "relayhost/relayhost.h"

namespace relayhost {

// Opens a quoted heredoc that writes the rules to path; appendNftBlockTail must follow with the
// matching NFT line.
void appendNftBlockHead(std::string& out, std::string_view path) {
  out += base::Sprintf("cat > %s <<'NFT'\n", path);
}

void appendNftBlockTail(std::string& out, std::string_view path, std::string_view table) {
  out += "NFT\n";
  // sed renames only a line that begins exactly with "table ip <table> {", and the dry run reads
  // this copy, not path.
  out += base::Sprintf("sed 's/^table ip %s {/table ip %s_chk {/' %s > %s.chk\n", table, table, path, path);
  // The old table is deleted and the new file loaded only when the dry run passes, so a failed
  // check leaves the rules in force unchanged. The delete tolerates the table not existing yet.
  out += base::Sprintf("if nft -c -f %s.chk 2>%s.err; then\n", path, path);
  out += base::Sprintf("\tnft delete table ip %s 2>/dev/null || true\n", table);
  out += base::Sprintf("\tnft -f %s\n", path);
  out += "else\n";
  out += base::Sprintf(
      "\tlogger -t va-duvov '%s 预检失败，保留原有规则（详见 %s.err）' 2>/dev/null || echo '%s 预检失败，规则未更新' >&2\n",
      table, path, table);
  out += "fi\n";
}

void AppendRuntimeDirCheck(std::string& out) {
  out += base::Sprintf("# 0. 运行目录 %s：规则文件写在这里，只用 root 自己的 0700 目录\n", kRuntimeDir);
  // [ -e ] follows links, so the [ -L ] test also catches a dangling link. mkdir runs only when
  // nothing is at the path, and its failure is left for the next check.
  out += base::Sprintf("[ -e %s ] || [ -L %s ] || mkdir -m 700 %s 2>/dev/null || true\n", kRuntimeDir, kRuntimeDir,
                       kRuntimeDir);
  // find prints the path only for a real directory owned by uid 0 with mode exactly 700; a link or
  // empty output stops the script.
  out += base::Sprintf(
      "if [ -L %s ] || [ -z \"$(find %s -maxdepth 0 -type d -user 0 -perm 700 2>/dev/null)\" ]; then\n",
      kRuntimeDir, kRuntimeDir);
  out += base::Sprintf("\techo 'va-duvov：%s 不是 root 自己的 0700 目录（链接、文件、属主或权限不对），什么都没改' >&2\n",
                       kRuntimeDir);
  out += "\texit 1\n";
  out += "fi\n\n";
}

std::string nftBlock(std::string_view path, std::string_view table, std::string_view rules) {
  std::string out;
  // The extra 1024 bytes cover the head and tail text around the rules.
  out.reserve(rules.size() + 1024);
  appendNftBlockHead(out, path);
  out += rules;
  appendNftBlockTail(out, path, table);
  return out;
}

}  // namespace relayhost
