#include "agent/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/sys.h"
#include "base/timefmt.h"
#include "base/version.h"

namespace agent {

namespace {

// Characters that HTML would read as markup, and the two line separators
// that break JavaScript, go out as \u escapes; they can only stand inside
// strings, so replacing them in the encoded text is safe.
std::string escapeForHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void writeFile(const std::string& path, const std::string& data) {
  // In place and never through a symlink: one planted at the path is removed.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  base::Fd fd(open(path.c_str(), flags, 0644));
  if (!fd.valid() && errno == ELOOP && unlink(path.c_str()) == 0)
    fd = base::Fd(open(path.c_str(), flags | O_EXCL, 0644));
  if (!fd.valid()) return;
  (void)base::WriteAll(fd.get(), data, path);
}

}  // namespace

std::string statusJSON(const sdwan::Config& cfg, const sdwan::Statser* stats) {
  nlohmann::json j = nlohmann::json::object();
  j["version"] = std::string(base::agentVersion);
  j["ts"] = base::RFC3339Now();
  j["role"] = cfg.Role;
  j["if_name"] = cfg.IfName;
  j["peers"] = cfg.Peers.size();
  j["transit"] = cfg.Transit.Enable;
  if (!cfg.Address.empty()) j["address"] = cfg.Address;
  if (cfg.Role == "relay") {
    j["relay_forwards"] = cfg.Relay.Forwards.size();
    j["relay_strict"] = cfg.Relay.Strict;
  }
  if (stats != nullptr) {
    sdwan::Counters c = stats->Stats();
    j["bcast_recv"] = c.recv;
    j["bcast_sent"] = c.sent;
    j["bcast_drop"] = c.drop;
  }
  return escapeForHTML(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void writeStatus(const base::Context& ctx, std::string path, sdwan::Config cfg,
                 std::shared_ptr<sdwan::Statser> stats, std::chrono::milliseconds interval) {
  // Ticks keep their rhythm whatever a write costs; missed ticks are dropped.
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    writeFile(path, statusJSON(cfg, stats.get()));
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;
    if (ctx.WaitFor(std::chrono::ceil<std::chrono::milliseconds>(next - now))) return;
  }
}

}  // namespace agent
