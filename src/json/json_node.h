// One value of a JSON text whose syntax was already checked, read in place:
// records are decoded straight from the text, so decoding costs no document
// (a value tree of a 4 MiB text of small items would take ~100 times its
// size). Skipping a value walks its bytes with a counter, never recursion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace json::detail {

// The decoded content of a string literal without its quotes, as the scanner
// accepted it: invalid UTF-8 and lone surrogate escapes become U+FFFD.
std::string Unquote(std::string_view s);

// The first byte at or after pos that is not white space.
size_t SkipSpace(std::string_view text, size_t pos);
// The byte just after the value that starts at pos.
size_t SkipValue(std::string_view text, size_t pos);

class Node {
 public:
  // text is checked JSON; pos is the first byte of one of its values.
  Node(std::string_view text, size_t pos) : text_(text), pos_(pos) {}

  Value::Kind kind() const;
  bool IsNull() const { return kind() == Value::Kind::Null; }
  bool IsObject() const { return kind() == Value::Kind::Object; }
  bool IsArray() const { return kind() == Value::Kind::Array; }
  bool AsBool() const { return text_[pos_] == 't'; }
  // The decoded text of a string, the literal of a number.
  std::string Text() const;
  size_t Begin() const { return pos_; }
  size_t End() const { return SkipValue(text_, pos_); }
  std::string_view Source() const { return text_; }

  // The number of elements of an array.
  size_t Count() const;
  // fn(Node) for each element of an array, in order.
  template <class F>
  void ForEachElement(F fn) const {
    for (size_t p = First(); p != kNone; p = Next(p)) fn(Node(text_, p));
  }
  // fn(key, Node) for each member of an object, in order, duplicates included.
  template <class F>
  void ForEachMember(F fn) const {
    for (size_t p = First(); p != kNone; p = Next(p)) {
      size_t keyEnd = SkipValue(text_, p);
      size_t colon = SkipSpace(text_, keyEnd);
      fn(Unquote(text_.substr(p + 1, keyEnd - p - 2)), Node(text_, SkipSpace(text_, colon + 1)));
    }
  }

 private:
  static constexpr size_t kNone = std::string_view::npos;
  // The first element (or key) of a container, kNone when it is empty.
  size_t First() const;
  // The element (or key) after the one at p, kNone after the last.
  size_t Next(size_t p) const;

  std::string_view text_;
  size_t pos_;
};

}  // namespace json::detail
