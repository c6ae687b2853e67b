// Reading a JSON text into a document, with Go's rules: the same syntax
// errors at the same byte, strings decoded with invalid UTF-8 and lone
// surrogate escapes as U+FFFD, numbers kept as their literal text.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json/json_value.h"

namespace json {

// The syntax check alone: the whole text is one value.
[[nodiscard]] base::Status Check(std::string_view text);
// The syntax check of the first value: the byte just after it.
[[nodiscard]] base::Result<size_t> CheckFirst(std::string_view text);

// The whole text is one value.
[[nodiscard]] base::Result<Value> Parse(std::string_view text);
// The first value of the text; what follows it is not looked at.
[[nodiscard]] base::Result<Value> ParseFirst(std::string_view text);

// Returned by ParseFirst and DecodeFirst themselves, compared by identity.
const base::Error& ErrEOF();            // "EOF": nothing but white space
const base::Error& ErrUnexpectedEOF();  // "unexpected EOF": cut off inside the value

}  // namespace json
