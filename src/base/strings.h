// Text helpers with Unicode white space (as Go's strings.TrimSpace and Fields).
#pragma once

#include <string_view>
#include <vector>

namespace base {

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// The fields of s between runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace base
