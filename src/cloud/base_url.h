// The service's base URL, judged by the agent before libcurl sees it: the
// device token must never travel in clear to another host.
#pragma once

#include <string_view>

#include "base/error.h"

namespace cloud {

// Accepts only https:// to a named host, and http:// to this machine
// (localhost, 127.0.0.0/8, [::1]); the scheme is the letters at the very
// start before "://", in any letter case. Anything else is refused, since
// libcurl would guess a scheme for it or read a host out of the path.
[[nodiscard]] base::Status CheckBaseURL(std::string_view base);

}  // namespace cloud
