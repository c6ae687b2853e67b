/*
 * Implements copying, moving, destruction and building of the Value tree without recursing over
 * its depth. Copying and teardown each work through an explicit list, while moves hand over the
 * vectors and leave the source without items. Add pushes to keys_ and items_ together, so Key(i)
 * names at(i), which Find and SortKeys rely on.
 */
#include "json/json_value.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace json {

// Each work entry copies one node's children shallowly and queues them. dst->items_ is reserved to
// its final size first, so the pointers queued to its elements stay valid while deeper levels are
// filled.
Value::Value(const Value& other) : Value(other.ShallowCopy()) {
  // Copies level by level so that depth costs no stack.
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->items_.reserve(src->items_.size());
    for (const Value& c : src->items_) dst->items_.push_back(c.ShallowCopy());
    for (size_t i = 0; i < src->items_.size(); ++i) work.emplace_back(&src->items_[i], &dst->items_[i]);
  }
}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      items_(std::move(other.items_)),
      keys_(std::move(other.keys_)),
      begin_(other.begin_),
      end_(other.end_) {
  // Clearing ensures the source owns no items, so its Release returns at once.
  other.items_.clear();
}

Value& Value::operator=(const Value& other) {
  // The copy is made first and then move-assigned, so *this is untouched if the copy throws.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old children go through Release's loop before the new ones arrive.
    Release();
    kind_ = other.kind_;
    bool_ = other.bool_;
    text_ = std::move(other.text_);
    items_ = std::move(other.items_);
    other.items_.clear();
    keys_ = std::move(other.keys_);
    begin_ = other.begin_;
    end_ = other.end_;
  }
  return *this;
}

Value::~Value() { Release(); }

Value Value::ShallowCopy() const {
  Value v;
  v.kind_ = kind_;
  v.bool_ = bool_;
  v.text_ = text_;
  v.keys_ = keys_;
  v.begin_ = begin_;
  v.end_ = end_;
  return v;
}

// Tears the tree down without recursion, so that any depth can be freed.
void Value::Release() noexcept {
  if (items_.empty()) return;
  std::vector<Value> pending = std::move(items_);
  items_.clear();
  while (!pending.empty()) {
    // Each popped node gives up its children before it is destroyed at the end of the iteration,
    // so its own destructor finds items_ empty.
    Value v = std::move(pending.back());
    pending.pop_back();
    for (Value& c : v.items_) pending.push_back(std::move(c));
    v.items_.clear();
  }
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Int(int64_t n) { return Number(std::to_string(n)); }
Value Value::Uint(uint64_t n) { return Number(std::to_string(n)); }

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

const Value* Value::Find(std::string_view key) const {
  // Scanning from the back makes the last duplicate key win.
  for (size_t i = keys_.size(); i > 0; --i) {
    if (keys_[i - 1] == key) return &items_[i - 1];
  }
  return nullptr;
}

Value& Value::Append(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

Value& Value::Add(std::string key, Value v) {
  keys_.push_back(std::move(key));
  items_.push_back(std::move(v));
  return items_.back();
}

void Value::SortKeys() {
  std::vector<size_t> order(keys_.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting indices keeps keys and items paired, and stable_sort leaves duplicate keys in their
  // input order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys_[a] < keys_[b]; });
  std::vector<std::string> keys;
  std::vector<Value> items;
  keys.reserve(order.size());
  items.reserve(order.size());
  for (size_t i : order) {
    keys.push_back(std::move(keys_[i]));
    items.push_back(std::move(items_[i]));
  }
  keys_ = std::move(keys);
  items_ = std::move(items);
}

}  // namespace json
