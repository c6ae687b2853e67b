// The agent's side of the cloud configuration service: one GET per poll that
// reports what the agent runs and returns the service's plan.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/plan.h"

namespace cloud {

// The path of the unbound marker that other software on the device watches.
inline constexpr std::string_view kUnboundMarker = "/tmp/qv-unbound.flag";
// The most of an answer's body that is read; a longer body fails as not JSON.
inline constexpr size_t kMaxBody = 4 << 20;

// The device is no longer bound to an account. Returned by Fetch itself, never wrapped.
const base::Error& ErrUnbound();
// The binding waits for the account holder's confirmation. Returned by Fetch itself.
const base::Error& ErrBindPending();

struct CloudClient {
  std::string Base;  // used unchanged: the request path is appended to it
  std::string Token;
  std::string AgentVer;
  // The limit of one whole exchange, body included.
  std::chrono::milliseconds Timeout{20000};
  // The last synchronisation error, set by the caller before each Fetch.
  std::string LastErr;
  // Where an unbound answer leaves its marker.
  std::string MarkerPath{kUnboundMarker};

  // One exchange with the service. Cancelling ctx aborts it at once. Redirects
  // are not followed, so the token never reaches another host. answered, when
  // given, tells whether the service answered with an envelope (a refusal
  // included): proof that the path to it works.
  [[nodiscard]] base::Result<CloudPlan> Fetch(const base::Context& ctx, int32_t ver,
                                              std::string_view lan, std::string_view pub,
                                              bool* answered = nullptr) const;
  // The query of one request, keys in byte order, form-encoded.
  std::string query(int32_t ver, std::string_view lan, std::string_view pub) const;
};

CloudClient NewCloudClient(std::string base, std::string token, std::string agentVer);

// Writes the current local time to the marker, creating it 0644; never through
// a symlink. Errors are ignored: the marker is only a hint to others.
void MarkUnbound(const std::string& path = std::string(kUnboundMarker));

// application/x-www-form-urlencoded escaping, upper-case hex, blank as "+".
std::string formEscape(std::string_view s);

// Judges one answer body (any status) by its envelope; answered as for Fetch.
[[nodiscard]] base::Result<CloudPlan> decodeAnswer(long status, std::string_view body,
                                                   const std::string& markerPath,
                                                   bool* answered = nullptr);

}  // namespace cloud
