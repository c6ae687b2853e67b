// The service's base URL, judged by the agent before libcurl sees it: the
// device token must never travel in clear to another host.
#pragma once

#include <string_view>

#include "base/error.h"

namespace sdwan {

// Refuses a base URL without a scheme (libcurl would guess http) and an
// http:// one whose host is not this machine (localhost, 127.0.0.0/8, [::1]).
// Other schemes are left to the transfer's protocol restriction.
[[nodiscard]] base::Status CheckBaseURL(std::string_view base);

}  // namespace sdwan
