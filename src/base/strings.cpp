/*
 * Trims and splits UTF-8 text on Unicode white space. Each position is decoded with DecodeRune,
 * and it counts as space only when the decoded rune is in isSpaceRune's set, which spaceAt reports
 * as that rune's byte length.
 */
#include "base/strings.h"

#include <cstdint>

#include "base/utf8.h"

namespace base {

namespace {

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range U+2000 to U+200A is covered here rather than case by case.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length in bytes of the white space rune at s[i], or 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
  auto [r, n] = DecodeRune(s.substr(i));
  return isSpaceRune(r) ? n : 0;
}

// Length of the white space rune that ends at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // UTF-8 cannot be decoded backwards, so this tries a rune starting 1, 2, then 3 bytes before end
  // and accepts it only if it ends exactly at end. Three is enough because every rune in the set
  // encodes in at most 3 bytes.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  size_t j = s.size();
  while (j > i) {
    size_t n = spaceBefore(s, j);
    if (n == 0) break;
    j -= n;
  }
  return s.substr(i, j - i);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // A non-space byte moves on by one byte, so a field can end only where a space rune starts.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace base
