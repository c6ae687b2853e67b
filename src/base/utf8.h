// UTF-8 decoding with Go's rules, shared by the formatter, the JSON code and
// white space trimming.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace base {

// The first rune of a non-empty s and its length in bytes. An invalid,
// overlong, surrogate or truncated sequence gives U+FFFD of length 1, so
// (0xFFFD, 1) tells an invalid byte from a real U+FFFD, which is 3 bytes long.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

}  // namespace base
