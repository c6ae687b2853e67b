#pragma once

#include <ctime>
#include <string>

namespace base {

// Local time as RFC 3339 to the second: "Z" at a zero offset, else "±hh:mm".
std::string RFC3339(std::time_t t);
std::string RFC3339Now();

}  // namespace base
