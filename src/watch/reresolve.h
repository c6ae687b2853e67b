// Following a peer whose endpoint is a host name to its new address: once it
// has been silent for stale_sec after the apply, its name is resolved again
// and, when the answers do not hold the endpoint in force, the next answer in
// turn is set on the tunnel in place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "watch/peer_state.h"
#include "watch/resolver.h"

namespace watch {

// At most one attempt per peer in this many seconds.
inline constexpr int64_t kReresolveEverySec = 30;
// At most one attempt per peer in this many seconds on a changed uplink,
// however often the uplink changes; after an attempt that got no answer (the
// uplink was going down) the next one may come sooner, as the uplink that
// comes back is the one that matters.
inline constexpr int64_t kUplinkReresolveEverySec = 10;
inline constexpr int64_t kUplinkRetrySec = 2;

struct NamedEndpoint {
  std::string host;
  std::string port;
};
// The host and port of a configured endpoint whose host is a name (not an
// address) with a valid port; nothing otherwise.
std::optional<NamedEndpoint> NamedEndpointOf(std::string_view endpoint);

// "addr:port", with the address in brackets for IPv6.
std::string JoinEndpoint(std::string_view addr, std::string_view port);

// Sets a peer's endpoint on the tunnel, leaving everything else as it is.
using SetEndpointFunc = std::function<base::Status(const std::string& key, const std::string& endpoint)>;

class Reresolver {
 public:
  Reresolver(Resolver& resolver, SetEndpointFunc set, base::LogFunc log)
      : resolver_(resolver), set_(std::move(set)), log_(std::move(log)) {}

  struct PeerView {
    const std::string& name;
    const std::string& key;
    const std::string& configured;  // the configured endpoint
    PeerState state;
    const std::string& inForce;  // the tunnel's endpoint, "" when none
  };
  // One cycle for one peer: monoNow and since (when the watch started, after
  // the apply) in seconds of a clock that never jumps. uplinkChanged: the
  // name is resolved now, whatever the peer's state, as an address may have
  // moved while the uplink was away. True when the endpoint was changed.
  bool Step(const base::Context& ctx, const PeerView& p, int64_t monoNow, int64_t since, int64_t staleSec,
            bool uplinkChanged = false);

 private:
  struct Track {
    bool silent = false;
    int64_t silentSince = 0;
    bool tried = false;
    int64_t lastAttempt = 0;
    bool triedOnUplink = false;
    bool uplinkFailed = false;
    int64_t lastUplinkAttempt = 0;
    size_t next = 0;
    std::string lastErr;
  };
  // True the first time an error text comes up in a row.
  bool firstTime(Track& t, const std::string& text);
  template <class... A>
  void logf(base::FormatString<A...> fmt, const A&... a) {
    log_(base::Sprintf(fmt, a...));
  }

  Resolver& resolver_;
  SetEndpointFunc set_;
  base::LogFunc log_;
  std::map<std::string, Track> peers_;
};

}  // namespace watch
