/*
 * Holds the non-template parts of record decoding: RawMessage's traits, error building in Ctx,
 * integer parsing with range limits, and key folding and lookup for field tables. Ctx keeps only
 * the first error, so later errors in the same run are dropped while decoding goes on.
 */
#include "json/json_record.h"

#include "base/format.h"
#include "base/utf8.h"

namespace json::detail {

std::string Traits<RawMessage>::GoType() { return "json.RawMessage"; }

void Traits<RawMessage>::Decode(const Node& v, RawMessage& out, Ctx&) {
  // Copies the value's exact bytes, from its first byte to the point where SkipValue ends it.
  out.text.assign(v.Source().substr(v.Begin(), v.End() - v.Begin()));
}

void Traits<RawMessage>::Encode(Writer& w, const RawMessage& m) {
  // An absent message is written as null, because empty text would not be valid JSON.
  if (m.empty()) {
    w.Null();
  } else {
    w.Raw(m.text);
  }
}

bool Traits<RawMessage>::Empty(const RawMessage& m) { return m.empty(); }

void Ctx::TypeError(std::string_view what, const std::string& goType) {
  // Only the first error is kept; any later one is dropped before its text is built.
  if (first) return;
  std::string type = renamed.empty() ? goType : std::string(renamed);
  std::string text = "json: cannot unmarshal " + std::string(what);
  // The path is the struct's short name followed by the field stack, e.g. "Config.listen_port" for
  // one field on the stack.
  if (!structName.empty() || !fieldStack.empty()) {
    text += " into Go struct field " + std::string(structName) + ".";
    for (size_t i = 0; i < fieldStack.size(); ++i) {
      if (i > 0) text += '.';
      text += fieldStack[i];
    }
  } else {
    text += " into Go value";
  }
  first = base::Error::New(text + " of type " + type);
}

void Ctx::TooMany(size_t n) {
  if (!first) first = base::Errorf("json: 数组有 %d 项，超过上限 %d", n, kMaxListItems);
}

std::string_view Ctx::KindName(const Node& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "";
}

std::optional<uint64_t> ParseUint(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: n*10+d fits within max exactly when n <= (max-d)/10. With max
    // 255 and d 6, n may be at most 24, giving 246.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<int64_t> ParseInt(std::string_view s, int64_t min, int64_t max) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative bound is |min| computed without overflow: for int8, -(-128+1)+1 = 128.
  uint64_t limit = neg ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  auto n = ParseUint(s, limit);
  if (!n) return std::nullopt;
  // Negated as -(n-1)-1 so that n = 2^63 yields the int64 minimum without overflowing.
  if (neg) return *n == 0 ? 0 : -static_cast<int64_t>(*n - 1) - 1;
  return static_cast<int64_t>(*n);
}

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(key.substr(i));
    // Under simple folding only ſ and the Kelvin sign join ASCII letters
    // (İ and ı fold to themselves). Table keys are ASCII, so no other rune
    // can match one and the rest are kept as they are.
    switch (r) {
      case 0x17F: out += 'S'; break;
      case 0x212A: out += 'K'; break;
      default: base::AppendRune(out, r);
    }
    i += n;
  }
  return out;
}

const FieldEntry* FindField(const std::vector<FieldEntry>& table, std::string_view key) {
  for (const FieldEntry& f : table) {
    if (f.key == key) return &f;
  }
  // Exact matches are tried over the whole table first, so they win even over an earlier field
  // that matches only by folding.
  std::string folded = FoldKey(key);
  for (const FieldEntry& f : table) {
    if (f.folded == folded) return &f;
  }
  return nullptr;
}

std::string_view ShortName(std::string_view goName) {
  size_t dot = goName.rfind('.');
  // Without a dot the whole name is kept.
  return dot == std::string_view::npos ? goName : goName.substr(dot + 1);
}

}  // namespace json::detail
