#include "watch/reresolve.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "addr/addr_helpers.h"
#include "addr/netaddr.h"
#include "base/format.h"
#include "site/config.h"

namespace watch {

std::optional<NamedEndpoint> NamedEndpointOf(std::string_view endpoint) {
  auto hp = addr::splitHostPort(endpoint);
  if (!hp || hp->host.empty()) return std::nullopt;
  if (addr::ParseAddr(hp->host)) return std::nullopt;
  if (!PlainHostName(hp->host)) return std::nullopt;
  int port = 0;
  const std::string& ps = hp->port;
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || ec != std::errc() || p != ps.data() + ps.size() || port < 1 || port > 65535) return std::nullopt;
  return NamedEndpoint{hp->host, std::to_string(port)};
}

std::string JoinEndpoint(std::string_view addr, std::string_view port) {
  if (addr.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%s", addr, port);
  return base::Sprintf("%s:%s", addr, port);
}

bool Reresolver::firstTime(Track& t, const std::string& text) {
  if (text == t.lastErr) return false;
  t.lastErr = text;
  return true;
}

bool Reresolver::Step(const base::Context& ctx, const PeerView& p, int64_t monoNow, int64_t since,
                      int64_t staleSec, bool uplinkChanged) {
  auto named = NamedEndpointOf(p.configured);
  if (!named) return false;
  Track& t = peers_[p.key];
  const bool silent = p.state == PeerState::Stale || p.state == PeerState::Never;
  if (!silent) {
    t.silent = false;
  } else if (!t.silent) {
    t.silent = true;
    t.silentSince = monoNow;
  }
  const int64_t uplinkEvery = t.uplinkFailed ? kUplinkRetrySec : kUplinkReresolveEverySec;
  const bool onUplink = uplinkChanged && (!t.triedOnUplink || monoNow - t.lastUplinkAttempt >= uplinkEvery);
  if (onUplink) {
    t.triedOnUplink = true;
    t.lastUplinkAttempt = monoNow;
  } else {
    if (!silent) return false;
    if (monoNow - std::max(t.silentSince, since) < staleSec) return false;
    if (t.tried && monoNow - t.lastAttempt < kReresolveEverySec) return false;
  }
  t.tried = true;
  t.lastAttempt = monoNow;

  auto answers = resolver_.Lookup(ctx, p.key, named->host);
  if (onUplink) t.uplinkFailed = !answers;
  if (!answers) {
    if (firstTime(t, answers.error().Text())) logf("重新解析对端 %s 的地址失败：%v", p.name, answers.error());
    return false;
  }
  std::vector<std::string> endpoints;
  for (const auto& a : *answers) endpoints.push_back(JoinEndpoint(a, named->port));
  if (endpoints.empty() || std::find(endpoints.begin(), endpoints.end(), p.inForce) != endpoints.end()) return false;
  const std::string& pick = endpoints[t.next++ % endpoints.size()];
  if (auto r = set_(p.key, pick); !r) {
    if (firstTime(t, r.error().Text())) logf("更新对端 %s 的地址失败：%v", p.name, r.error());
    return false;
  }
  t.lastErr.clear();
  logf("对端 %s 的地址已重新解析：%s → %s", p.name, p.inForce.empty() ? "（无）" : p.inForce, pick);
  return true;
}

}  // namespace watch
