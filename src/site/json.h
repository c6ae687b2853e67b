// JSON reading and writing with the exact behaviour the configuration files,
// the cloud answers and the cache depend on (the rules of Go's encoding/json):
//
//   * Parse: the whole input is one value, white space around it allowed.
//     ParseFirst: only the first value counts, whatever follows is ignored
//     (the cloud envelope); an empty body fails with "EOF", a body cut off
//     inside the value with "unexpected EOF".
//   * Syntax errors read "invalid character 'x' looking for beginning of
//     value", "unexpected end of JSON input", ...; nesting deeper than 10000
//     fails with "... exceeded max depth". Nothing here recurses on the input's
//     depth, so any nesting fails cleanly.
//   * Strings are decoded; invalid UTF-8 and lone surrogate escapes become
//     U+FFFD. Numbers keep their literal text. Objects keep every member in
//     input order, duplicates included.
//   * Writing escapes like Go's encoder: \" \\ \n \r \t \b \f, other controls
//     as \u00XX, < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid
//     UTF-8 as \ufffd. Indented output puts each member on its own line,
//     `"key": value`, and writes empty containers as {} and [].
//
// Records. A C++ record becomes a JSON object through a field table:
//
//   template <>
//   struct json::Record<sdwan::Peer> {
//     static constexpr std::string_view goName = "sdwan.Peer";  // used in errors
//     static constexpr auto fields = std::make_tuple(
//         json::Field("name", &sdwan::Peer::Name),
//         json::Field("endpoint", &sdwan::Peer::Endpoint, {.omitEmpty = true}),
//         json::Field("keepalive", &sdwan::Peer::Keepalive, {.omitEmpty = true}));
//   };
//
// and is then read with json::Unmarshal(text, record) (whole input) or
// json::DecodeFirst(text, record) (first value), and written with
// json::Marshal(record) or json::MarshalIndent(record).
//
// Member types: std::string, bool, int32_t/int64_t/uint64_t, lists (a
// std::vector with a `nonNil` flag, such as sdwan::List), std::optional<R>
// (null or absent is "none"), json::RawMessage (the value's bytes, undecoded)
// and other records. json::Embed("Config", &LocalConfig::Cfg) puts the keys
// of an embedded record at the top level of the outer object. A field whose
// scalar Go type has a name of its own (sdwan.Role) says so with {.goType = ...}.
//
// Reading: an exact key match wins, else the first field whose key matches
// without regard to case; unknown keys are ignored; null leaves a scalar or a
// record unchanged, makes a list nil and an optional none; a later duplicate
// wins, a repeated object merges into the record and a repeated array decodes
// its element i into the existing element i; integers only from integer
// literals inside the type's range; a wrong JSON type is an error
// ("json: cannot unmarshal string into Go struct field Config.listen_port of
// type int32"). The first such error is returned, but the rest of the input is
// still decoded; a syntax error is reported before any of them.
//
// Writing: fields in table order; an omit-if-empty field is left out when it
// is "", 0, false, an empty list or none; records are always written; a list
// without the mark is null when nil and [] when it exists though empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace json {

// ---------------------------------------------------------------------------
// Document model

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
  friend class Builder;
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

// The whole text is one value.
[[nodiscard]] base::Result<Value> Parse(std::string_view text);
// The first value of the text; what follows it is not looked at.
[[nodiscard]] base::Result<Value> ParseFirst(std::string_view text);

// Returned by ParseFirst and DecodeFirst themselves, compared by identity.
const base::Error& ErrEOF();            // "EOF": nothing but white space
const base::Error& ErrUnexpectedEOF();  // "unexpected EOF": cut off inside the value

// ---------------------------------------------------------------------------
// Writing

// Appends s as a JSON string literal, escaped as described above.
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

// ---------------------------------------------------------------------------
// Records

// The bytes of one JSON value, kept undecoded (empty when the key was absent).
struct RawMessage {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawMessage&) const = default;
};

struct FieldOptions {
  bool omitEmpty = false;
  // The Go type named in errors when it is not the one the member type gives.
  std::string_view goType = {};
};

template <class Owner, class M>
struct FieldSpec {
  std::string_view key;
  M Owner::*member;
  FieldOptions options;
};

template <class Owner, class Sub>
struct EmbedSpec {
  std::string_view name;  // the embedded Go field's name, shown in error paths
  Sub Owner::*member;
};

template <class Owner, class M>
constexpr FieldSpec<Owner, M> Field(std::string_view key, M Owner::*member, FieldOptions options = {}) {
  return {key, member, options};
}

template <class Owner, class Sub>
constexpr EmbedSpec<Owner, Sub> Embed(std::string_view name, Sub Owner::*member) {
  return {name, member};
}

// Specialised for every record type: goName and fields, as shown above.
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::goName;
  Record<T>::fields;
};

namespace detail {

// The state of one decoding run: where the decoder is, for error messages,
// and the first error met.
struct Ctx {
  std::string_view source;
  std::string_view structName;
  std::vector<std::string_view> fieldStack;
  std::optional<base::Error> first;
  // The Go type name of the field being decoded when it has a name of its own.
  std::string_view renamed;

  void TypeError(std::string_view what, const std::string& goType);
  // "string", "number", "bool", "array", "object" as Go names a JSON value.
  static std::string_view KindName(const Value& v);
};

template <class T>
struct Traits;

template <class L>
concept NilList = requires(L l) {
  typename L::value_type;
  l.nonNil;
  l.emplace_back();
  l.resize(0);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
std::string GoType() {
  return Traits<T>::GoType();
}

template <>
struct Traits<std::string> {
  static std::string GoType() { return "string"; }
  static void Decode(const Value& v, std::string& out, Ctx& ctx) {
    if (v.kind() == Value::Kind::String) {
      out = v.Text();
    } else if (!v.IsNull()) {
      ctx.TypeError(Ctx::KindName(v), GoType());
    }
  }
  static void Encode(Writer& w, const std::string& s) { w.String(s); }
  static bool Empty(const std::string& s) { return s.empty(); }
};

template <>
struct Traits<bool> {
  static std::string GoType() { return "bool"; }
  static void Decode(const Value& v, bool& out, Ctx& ctx) {
    if (v.kind() == Value::Kind::Bool) {
      out = v.AsBool();
    } else if (!v.IsNull()) {
      ctx.TypeError(Ctx::KindName(v), GoType());
    }
  }
  static void Encode(Writer& w, bool b) { w.Bool(b); }
  static bool Empty(bool b) { return !b; }
};

// Go's strconv.ParseInt(s, 10, 64) followed by the range check of the target.
std::optional<int64_t> ParseInt(std::string_view s, int64_t min, int64_t max);
std::optional<uint64_t> ParseUint(std::string_view s, uint64_t max);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Traits<I> {
  static std::string GoType() {
    std::string name = std::is_signed_v<I> ? "int" : "uint";
    return name + std::to_string(sizeof(I) * 8);
  }
  static void Decode(const Value& v, I& out, Ctx& ctx) {
    if (v.kind() == Value::Kind::Number) {
      if constexpr (std::is_signed_v<I>) {
        if (auto n = ParseInt(v.Text(), std::numeric_limits<I>::min(), std::numeric_limits<I>::max())) {
          out = static_cast<I>(*n);
          return;
        }
      } else {
        if (auto n = ParseUint(v.Text(), std::numeric_limits<I>::max())) {
          out = static_cast<I>(*n);
          return;
        }
      }
      ctx.TypeError("number " + v.Text(), GoType());
    } else if (!v.IsNull()) {
      ctx.TypeError(Ctx::KindName(v), GoType());
    }
  }
  static void Encode(Writer& w, I n) {
    if constexpr (std::is_signed_v<I>) {
      w.Int(n);
    } else {
      w.Uint(n);
    }
  }
  static bool Empty(I n) { return n == 0; }
};

template <>
struct Traits<RawMessage> {
  static std::string GoType() { return "json.RawMessage"; }
  static void Decode(const Value& v, RawMessage& out, Ctx& ctx) {
    out.text.assign(ctx.source.substr(v.Begin(), v.End() - v.Begin()));
  }
  static void Encode(Writer& w, const RawMessage& m) {
    if (m.empty()) {
      w.Null();
    } else {
      w.Raw(m.text);
    }
  }
  static bool Empty(const RawMessage& m) { return m.empty(); }
};

template <NilList L>
struct Traits<L> {
  using E = typename L::value_type;
  static std::string GoType() { return "[]" + Traits<E>::GoType(); }
  static void Decode(const Value& v, L& out, Ctx& ctx) {
    if (v.IsNull()) {
      out.clear();
      out.nonNil = false;
      return;
    }
    if (!v.IsArray()) {
      ctx.TypeError(Ctx::KindName(v), GoType());
      return;
    }
    // Elements already there are decoded into, as a repeated key does to a Go slice.
    ctx.renamed = {};
    size_t n = v.size();
    if (out.size() > n) out.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (i == out.size()) out.emplace_back();
      Traits<E>::Decode(v.at(i), out[i], ctx);
    }
    out.nonNil = true;
  }
  static void Encode(Writer& w, const L& l) {
    if (l.empty() && !l.nonNil) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : l) Traits<E>::Encode(w, e);
    w.EndArray();
  }
  static bool Empty(const L& l) { return l.empty(); }
};

template <class R>
struct Traits<std::optional<R>> {
  static std::string GoType() { return Traits<R>::GoType(); }
  static void Decode(const Value& v, std::optional<R>& out, Ctx& ctx) {
    if (v.IsNull()) {
      out.reset();
      return;
    }
    // Like a Go pointer: allocated before the value is looked at.
    if (!out) out.emplace();
    Traits<R>::Decode(v, *out, ctx);
  }
  static void Encode(Writer& w, const std::optional<R>& o) {
    if (o) {
      Traits<R>::Encode(w, *o);
    } else {
      w.Null();
    }
  }
  static bool Empty(const std::optional<R>& o) { return !o.has_value(); }
};

// One key of a record, with everything type-specific behind plain function pointers.
struct FieldEntry {
  std::string_view key;
  std::string folded;
  bool omitEmpty = false;
  // Set for keys promoted from an embedded record.
  std::string_view embedName;
  void* (*embedded)(void* owner) = nullptr;
  const void* (*cembedded)(const void* owner) = nullptr;
  void* (*locate)(void* owner) = nullptr;
  const void* (*clocate)(const void* owner) = nullptr;
  void (*decode)(const Value& v, void* member, Ctx& ctx) = nullptr;
  void (*encode)(Writer& w, const void* member) = nullptr;
  bool (*empty)(const void* member) = nullptr;
  std::string_view goType;  // empty: the member type's own

  void* Member(void* owner) const { return locate(embedded ? embedded(owner) : owner); }
  const void* Member(const void* owner) const { return clocate(cembedded ? cembedded(owner) : owner); }
};

// Go's case folding of keys (bytes.EqualFold), as a comparable text.
std::string FoldKey(std::string_view key);
// The field a key selects: exact match first, then the first case-insensitive one.
const FieldEntry* FindField(const std::vector<FieldEntry>& table, std::string_view key);

template <class Owner, size_t I>
void AddEntry(std::vector<FieldEntry>& table);

template <class T>
const std::vector<FieldEntry>& Table() {
  static const std::vector<FieldEntry> table = [] {
    std::vector<FieldEntry> t;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (AddEntry<T, I>(t), ...);
    }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>>());
    for (auto& e : t) e.folded = FoldKey(e.key);
    return t;
  }();
  return table;
}

template <class Owner, size_t I>
void AddEntry(std::vector<FieldEntry>& table) {
  constexpr auto def = std::get<I>(Record<Owner>::fields);
  if constexpr (requires { def.key; }) {
    using M = std::remove_cvref_t<decltype(std::declval<Owner&>().*(def.member))>;
    FieldEntry e;
    e.key = def.key;
    e.omitEmpty = def.options.omitEmpty;
    e.goType = def.options.goType;
    e.locate = [](void* o) -> void* { return &(static_cast<Owner*>(o)->*(std::get<I>(Record<Owner>::fields).member)); };
    e.clocate = [](const void* o) -> const void* {
      return &(static_cast<const Owner*>(o)->*(std::get<I>(Record<Owner>::fields).member));
    };
    e.decode = [](const Value& v, void* m, Ctx& ctx) { Traits<M>::Decode(v, *static_cast<M*>(m), ctx); };
    e.encode = [](Writer& w, const void* m) { Traits<M>::Encode(w, *static_cast<const M*>(m)); };
    e.empty = [](const void* m) { return Traits<M>::Empty(*static_cast<const M*>(m)); };
    table.push_back(std::move(e));
  } else {
    static_assert(requires { def.name; }, "a record's fields are json::Field or json::Embed");
    using Sub = std::remove_cvref_t<decltype(std::declval<Owner&>().*(def.member))>;
    for (const FieldEntry& sub : Table<Sub>()) {
      FieldEntry e = sub;
      e.embedName = def.name;
      e.embedded = [](void* o) -> void* { return &(static_cast<Owner*>(o)->*(std::get<I>(Record<Owner>::fields).member)); };
      e.cembedded = [](const void* o) -> const void* {
        return &(static_cast<const Owner*>(o)->*(std::get<I>(Record<Owner>::fields).member));
      };
      table.push_back(std::move(e));
    }
  }
}

// The part of a Go type name after the package: "Peer" for "sdwan.Peer".
std::string_view ShortName(std::string_view goName);

template <class T>
  requires IsRecord<T>
struct Traits<T> {
  static std::string GoType() { return std::string(Record<T>::goName); }
  static void Decode(const Value& v, T& out, Ctx& ctx) {
    if (v.IsNull()) return;
    if (!v.IsObject()) {
      ctx.TypeError(Ctx::KindName(v), GoType());
      return;
    }
    const auto& table = Table<T>();
    ctx.renamed = {};
    std::string_view savedStruct = ctx.structName;
    size_t savedDepth = ctx.fieldStack.size();
    for (size_t i = 0; i < v.size(); ++i) {
      const FieldEntry* f = FindField(table, v.Key(i));
      if (f == nullptr) continue;
      ctx.structName = ShortName(Record<T>::goName);
      if (!f->embedName.empty()) ctx.fieldStack.push_back(f->embedName);
      ctx.fieldStack.push_back(f->key);
      ctx.renamed = f->goType;
      f->decode(v.at(i), f->Member(&out), ctx);
      ctx.renamed = {};
      ctx.fieldStack.resize(savedDepth);
      ctx.structName = savedStruct;
    }
  }
  static void Encode(Writer& w, const T& r) {
    w.BeginObject();
    for (const FieldEntry& f : Table<T>()) {
      const void* m = f.Member(&r);
      if (f.omitEmpty && f.empty(m)) continue;
      w.Key(f.key);
      f.encode(w, m);
    }
    w.EndObject();
  }
  static bool Empty(const T&) { return false; }
};

template <class T>
base::Status DecodeValue(const Value& v, std::string_view source, T& out) {
  Ctx ctx;
  ctx.source = source;
  Traits<T>::Decode(v, out, ctx);
  if (ctx.first) return base::Fail(*ctx.first);
  return {};
}

}  // namespace detail

// Decodes the whole text, one JSON value, into out.
template <class T>
[[nodiscard]] base::Status Unmarshal(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return base::Fail(v.error());
  return detail::DecodeValue(*v, text, out);
}

// Decodes the first JSON value of text into out; the rest is ignored.
template <class T>
[[nodiscard]] base::Status DecodeFirst(std::string_view text, T& out) {
  auto v = ParseFirst(text);
  if (!v) return base::Fail(v.error());
  return detail::DecodeValue(*v, text, out);
}

template <class T>
std::string Marshal(const T& record) {
  Writer w;
  detail::Traits<T>::Encode(w, record);
  return w.Take();
}

template <class T>
std::string MarshalIndent(const T& record, std::string_view indent = "  ") {
  Writer w(indent);
  detail::Traits<T>::Encode(w, record);
  return w.Take();
}

}  // namespace json
