// The machinery behind json::Record tables: how each member type is read,
// written and tested for emptiness, and the per-record key tables built from
// the field lists. Internal to the JSON code: include "json/json.h".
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
#include "json/json_node.h"
#include "json/json_value.h"
#include "json/json_writer.h"

namespace json {

template <class T>
struct Record;
struct RawMessage;

namespace detail {

template <class T>
concept IsRecord = requires {
  Record<T>::goName;
  Record<T>::fields;
};

// The state of one decoding run: where the decoder is, for error messages,
// and the first error met.
struct Ctx {
  std::string_view structName;
  std::vector<std::string_view> fieldStack;
  std::optional<base::Error> first;
  // The Go type name of the field being decoded when it has a name of its own.
  std::string_view renamed;

  void TypeError(std::string_view what, const std::string& goType);
  void TooMany(size_t n);
  // "string", "number", "bool", "array", "object" as Go names a JSON value.
  static std::string_view KindName(const Node& v);
};

template <class T>
struct Traits;

// The most elements a list is read with; far more than any record holds.
inline constexpr size_t kMaxListItems = 65536;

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
  static void Decode(const Node& v, std::string& out, Ctx& ctx) {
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
  static void Decode(const Node& v, bool& out, Ctx& ctx) {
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
  static void Decode(const Node& v, I& out, Ctx& ctx) {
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

// Defined with the record code: RawMessage is only declared here.
template <>
struct Traits<RawMessage> {
  static std::string GoType();
  static void Decode(const Node& v, RawMessage& out, Ctx& ctx);
  static void Encode(Writer& w, const RawMessage& m);
  static bool Empty(const RawMessage& m);
};

template <NilList L>
struct Traits<L> {
  using E = typename L::value_type;
  static std::string GoType() { return "[]" + Traits<E>::GoType(); }
  static void Decode(const Node& v, L& out, Ctx& ctx) {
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
    // Counted first, so that the list takes exactly its room, and bounded:
    // a short text of tiny items would grow many times its size.
    size_t n = v.Count();
    if (n > kMaxListItems) {
      ctx.TooMany(n);
      return;
    }
    if (out.size() > n) out.resize(n);
    out.reserve(n);
    size_t i = 0;
    v.ForEachElement([&](const Node& e) {
      if (i == out.size()) out.emplace_back();
      Traits<E>::Decode(e, out[i++], ctx);
    });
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
  static void Decode(const Node& v, std::optional<R>& out, Ctx& ctx) {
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
  void (*decode)(const Node& v, void* member, Ctx& ctx) = nullptr;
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
    e.decode = [](const Node& v, void* m, Ctx& ctx) { Traits<M>::Decode(v, *static_cast<M*>(m), ctx); };
    // A type that is only read (json::RawSpan) has no writing.
    if constexpr (requires(Writer& w, const M& m) { Traits<M>::Encode(w, m); }) {
      e.encode = [](Writer& w, const void* m) { Traits<M>::Encode(w, *static_cast<const M*>(m)); };
      e.empty = [](const void* m) { return Traits<M>::Empty(*static_cast<const M*>(m)); };
    }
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
  static void Decode(const Node& v, T& out, Ctx& ctx) {
    if (v.IsNull()) return;
    if (!v.IsObject()) {
      ctx.TypeError(Ctx::KindName(v), GoType());
      return;
    }
    const auto& table = Table<T>();
    ctx.renamed = {};
    std::string_view savedStruct = ctx.structName;
    size_t savedDepth = ctx.fieldStack.size();
    v.ForEachMember([&](const std::string& key, const Node& member) {
      const FieldEntry* f = FindField(table, key);
      if (f == nullptr) return;
      ctx.structName = ShortName(Record<T>::goName);
      if (!f->embedName.empty()) ctx.fieldStack.push_back(f->embedName);
      ctx.fieldStack.push_back(f->key);
      ctx.renamed = f->goType;
      f->decode(member, f->Member(&out), ctx);
      ctx.renamed = {};
      ctx.fieldStack.resize(savedDepth);
      ctx.structName = savedStruct;
    });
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
base::Status DecodeValue(const Node& v, T& out) {
  Ctx ctx;
  Traits<T>::Decode(v, out, ctx);
  if (ctx.first) return base::Fail(*ctx.first);
  return {};
}

}  // namespace detail

}  // namespace json
