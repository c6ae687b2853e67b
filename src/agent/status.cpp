#include "agent/status.h"

#include "base/safe_file.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "json/json.h"

namespace agent {

namespace {

void writeFile(const std::string& path, const std::string& data) {
  // Readers see the last whole record; a failed write waits for the next tick.
  (void)base::WriteFileSafely(path, data, {.mode = 0644});
}

}  // namespace

std::string statusJSON(const site::Config& cfg, const broadcast::Statser* stats) {
  json::Value j = json::Value::Object();
  j.Add("version", json::Value::String(std::string(base::agentVersion)));
  j.Add("ts", json::Value::String(base::RFC3339Now()));
  j.Add("role", json::Value::String(cfg.Role));
  j.Add("if_name", json::Value::String(cfg.IfName));
  j.Add("peers", json::Value::Uint(cfg.Peers.size()));
  j.Add("transit", json::Value::Bool(cfg.Transit.Enable));
  if (!cfg.Address.empty()) j.Add("address", json::Value::String(cfg.Address));
  if (cfg.role() == site::SiteRole::Relay) {
    j.Add("relay_forwards", json::Value::Uint(cfg.Relay.Forwards.size()));
    j.Add("relay_strict", json::Value::Bool(cfg.Relay.Strict));
  }
  if (stats != nullptr) {
    broadcast::Counters c = stats->Stats();
    j.Add("bcast_recv", json::Value::Uint(c.recv));
    j.Add("bcast_sent", json::Value::Uint(c.sent));
    j.Add("bcast_drop", json::Value::Uint(c.drop));
  }
  j.SortKeys();
  return json::Marshal(j);
}

void writeStatus(const base::Context& ctx, std::string path, site::Config cfg,
                 std::shared_ptr<broadcast::Statser> stats, std::chrono::milliseconds interval) {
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
