/*
 * Reads values of a syntax-checked JSON text in place. SkipValue finds where a value ends by
 * counting brackets. Node tells a value's kind by its first byte, extracts its text, and walks a
 * container's children through First and Next. Strings and containers are scanned without bounds
 * checks, so every position must come from text the scanner accepted.
 */
#include "json/json_node.h"

#include "json/json_scanner.h"

namespace json::detail {

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

size_t SkipValue(std::string_view text, size_t pos) {
  // Brackets opened but not yet closed; a scalar leaves it at zero and ends the loop after one
  // pass.
  size_t depth = 0;
  do {
    char c = text[pos];
    if (c == '"') {
      ++pos;
      while (text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
      ++pos;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos;
    } else if (depth > 0) {
      ++pos;  // separators, white space and literals inside the container
    } else {
      while (pos < text.size() &&
             std::string_view("0123456789.eE+-truefalsn").find(text[pos]) != std::string_view::npos)
        ++pos;
    }
  } while (depth > 0);
  return pos;
}

Value::Kind Node::kind() const {
  switch (text_[pos_]) {
    case 'n': return Value::Kind::Null;
    case 't':
    case 'f': return Value::Kind::Bool;
    case '"': return Value::Kind::String;
    case '[': return Value::Kind::Array;
    case '{': return Value::Kind::Object;
    default: return Value::Kind::Number;
  }
}

std::string Node::Text() const {
  size_t end = End();
  // The span includes both quotes, hence pos_ + 1 and a length two bytes shorter.
  if (text_[pos_] == '"') return Unquote(text_.substr(pos_ + 1, end - pos_ - 2));
  return std::string(text_.substr(pos_, end - pos_));
}

size_t Node::First() const {
  size_t p = SkipSpace(text_, pos_ + 1);
  return text_[p] == ']' || text_[p] == '}' ? kNone : p;
}

size_t Node::Next(size_t p) const {
  p = SkipSpace(text_, SkipValue(text_, p));
  // In an object p was at a key, so the colon and the member's value are skipped as well before
  // looking for the separator.
  if (text_[pos_] == '{') p = SkipSpace(text_, SkipValue(text_, SkipSpace(text_, p + 1)));  // ':' value
  return text_[p] == ',' ? SkipSpace(text_, p + 1) : kNone;
}

size_t Node::Count() const {
  size_t n = 0;
  for (size_t p = First(); p != kNone; p = Next(p)) ++n;
  return n;
}

}  // namespace json::detail
