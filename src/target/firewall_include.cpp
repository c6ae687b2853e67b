#include "target/firewall_include.h"

#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/safe_file.h"
#include "base/sys.h"
#include "openwrt/names.h"
#include "openwrt/openwrt.h"

namespace target {

namespace {

base::Status install(const std::string& stateDir, const std::string& includeScript, site::Firewall fw,
                     ScriptRunner& runner) {
  const std::string path = base::Join(stateDir, openwrt::kIncludeScriptName);
  if (!openwrt::IncludePathOk(path)) return base::Fail(base::Errorf("路径 %q 只能由字母、数字和 /._- 组成", path));
  VA_TRY(base::MkdirAll(stateDir, 0700));
  VA_TRY(checkRootOnlyDir(stateDir));
  VA_TRY(writeIfChanged(path, includeScript));
  return runner.runScript(openwrt::RegisterIncludeScript(path, fw), kIncludeRunPath, kScriptTimeout);
}

}  // namespace

base::Status checkRootOnlyDir(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return base::Fail(base::Errorf("%s 不是绝对路径", dir));
  std::string d = dir;
  for (int depth = 0; depth < 64; ++depth) {
    VA_TRY(base::CheckRootOnlyDir(d));
    if (d == "/") return {};
    d = base::Dir(d);
  }
  return base::Fail(base::Errorf("%s 层级过深", dir));
}

base::Result<bool> writeIfChanged(const std::string& path, std::string_view text) {
  return base::WriteFileSafely(path, text, {.mode = 0700, .exactMode = true, .skipUnchanged = true});
}

void syncFirewallInclude(const site::Config& cfg, const std::string& stateDir, std::string_view lanIf,
                         std::string_view lanIP, bool watchOn, ScriptRunner& runner) {
  const std::string script = openwrt::FirewallIncludeScript(cfg, lanIf, lanIP);
  if (!watchOn || script.empty()) {
    removeFirewallInclude(stateDir, runner);
    return;
  }
  if (auto r = install(stateDir, script, cfg.firewall(), runner); !r)
    base::Logf("防火墙 include 未登记：%v", r.error());
}

void removeFirewallInclude(const std::string& stateDir, ScriptRunner& runner) {
  if (auto r = runner.runScript(openwrt::RemoveIncludeScript(), kIncludeRunPath, kScriptTimeout); !r) {
    base::Logf("防火墙 include 未撤销：%v", r.error());
    return;
  }
  // The section is gone, so nothing runs the script any more.
  const std::string path = base::Join(stateDir, openwrt::kIncludeScriptName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    base::Logf("防火墙 include 未撤销：%v", base::PathError("unlink", path, errno));
}

}  // namespace target
