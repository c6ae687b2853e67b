// The document a JSON text parses into: every value with its kind, its
// decoded text and, for containers, its items in input order (an object keeps
// duplicate keys). Copying and destroying never recurse, so any depth is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

namespace detail {
class Builder;
}  // namespace detail

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // A number from its literal text, which must be a valid JSON number.
  static Value Number(std::string literal);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsObject() const { return kind_ == Kind::Object; }
  bool IsArray() const { return kind_ == Kind::Array; }
  // The flag of a Bool.
  bool AsBool() const { return bool_; }
  // The decoded text of a String, the literal of a Number.
  const std::string& Text() const { return text_; }

  // Elements of an Array, member values of an Object (in input order).
  size_t size() const { return items_.size(); }
  const Value& at(size_t i) const { return items_[i]; }
  Value& at(size_t i) { return items_[i]; }
  // Key of member i of an Object.
  const std::string& Key(size_t i) const { return keys_[i]; }
  // The last member with exactly this key, as a map would keep it; nullptr if none.
  const Value* Find(std::string_view key) const;

  // Building.
  Value& Append(Value v);
  Value& Add(std::string key, Value v);
  // Orders the members of this object by key bytes (stable), as a map is written.
  void SortKeys();

  // Where the value stood in the text it was parsed from: [Begin, End).
  size_t Begin() const { return begin_; }
  size_t End() const { return end_; }

 private:
  friend class detail::Builder;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::string> keys_;
  size_t begin_ = 0;
  size_t end_ = 0;

  Value ShallowCopy() const;
  void Release() noexcept;
};

}  // namespace json
