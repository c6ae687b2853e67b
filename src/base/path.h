// Lexical path operations on the text alone.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Removes duplicate slashes and resolves "." and ".." elements ("" gives ".").
std::string Clean(std::string_view path);
// Everything but the last element, cleaned ("." when there is no directory part).
std::string Dir(std::string_view path);
// a + "/" + b, cleaned.
std::string Join(std::string_view a, std::string_view b);

}  // namespace base
