#include "watch/wg_tool.h"

#include <chrono>
#include <string_view>

#include "base/format.h"
#include "base/process.h"
#include "watch/wg_dump.h"

namespace watch {

namespace {

// Far more than a dump of the largest configuration.
constexpr size_t kMaxDumpOutput = 4 << 20;
constexpr std::chrono::seconds kToolTimeout{10};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An address and port as wg prints them: "203.0.113.7:51820", "[2001:db8::1]:51820".
bool isEndpoint(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isHex(c) && c != '.' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

// Prefixes joined by commas: "10.66.0.0/16,10.66.4.0/24".
bool isPrefixList(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isHex(c) && c != '.' && c != ':' && c != '/' && c != ',') return false;
  return true;
}

base::Status checkArgs(const std::vector<std::string>& args) {
  bool inPeer = false;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& word = args[i];
    const bool known = word == "peer" || (inPeer && (word == "endpoint" || word == "allowed-ips"));
    if (!known || i + 1 == args.size()) return base::Fail(base::Errorf("wg set 的参数 %q 不合法", word));
    const std::string& value = args[i + 1];
    if (word == "peer") {
      if (!IsWgKey(value)) return base::Fail(base::Errorf("公钥 %q 不合法", value));
      inPeer = true;
    } else if (word == "endpoint" ? !isEndpoint(value) : !isPrefixList(value)) {
      return base::Fail(base::Errorf("地址 %q 不合法", value));
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> WgDump(const std::string& ifName) {
  base::RunResult r =
      base::Run({"wg", "show", ifName, "dump"}, {.keepLast = kMaxDumpOutput + 1, .timeout = kToolTimeout});
  if (r.err) return base::Fail(*r.err);
  if (r.total > kMaxDumpOutput) return base::Fail(base::Errorf("wg show dump 输出过长"));
  return std::move(r.output);
}

base::Status WgSet(const std::string& ifName, const std::vector<std::string>& args) {
  VA_TRY(checkArgs(args));
  std::vector<std::string> argv{"wg", "set", ifName};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunResult r = base::Run(argv, {.mergeStderr = true, .keepLast = 512, .timeout = kToolTimeout});
  if (r.err) return base::Fail(base::Errorf("%v：%s", *r.err, r.output));
  return {};
}

}  // namespace watch
