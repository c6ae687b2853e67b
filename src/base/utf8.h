// UTF-8 decoding with Go's rules, shared by the formatter, the JSON code and
// white space trimming, and the encoding the JSON code needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The first rune of a non-empty s and its length in bytes. An invalid,
// overlong, surrogate or truncated sequence gives U+FFFD of length 1, so
// (0xFFFD, 1) tells an invalid byte from a real U+FFFD, which is 3 bytes long.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends r, a valid rune, in UTF-8.
void AppendRune(std::string& out, char32_t r);

}  // namespace base
