// Writing JSON as Go's encoder does: \" \\ \n \r \t \b \f, other controls
// as \u00XX, < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid
// UTF-8 as \ufffd. Indented output puts each member on its own line,
// `"key": value`, and writes empty containers as {} and [].
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_value.h"

namespace json {

// Appends s as a JSON string literal, escaped as above.
void AppendQuoted(std::string& out, std::string_view s);

// Streams one value; with an indent, members and elements go on lines of
// their own.
class Writer {
 public:
  explicit Writer(std::string_view indent = "") : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Bool(bool b);
  void Null();
  void Number(std::string_view literal);
  // A complete JSON text, written with its white space removed.
  void Raw(std::string_view json);
  void Write(const Value& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline(size_t depth);
  std::string out_;
  std::string indent_;
  // Items written so far in each open container.
  std::vector<size_t> counts_;
  bool afterKey_ = false;
};

std::string Marshal(const Value& v);
std::string MarshalIndent(const Value& v, std::string_view indent = "  ");

}  // namespace json
