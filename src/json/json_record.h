// Records. A C++ record becomes a JSON object through a field table:
//
//   template <>
//   struct json::Record<site::Peer> {
//     static constexpr std::string_view goName = "sdwan.Peer";  // used in errors
//     static constexpr auto fields = std::make_tuple(
//         json::Field("name", &site::Peer::Name),
//         json::Field("endpoint", &site::Peer::Endpoint, {.omitEmpty = true}),
//         json::Field("keepalive", &site::Peer::Keepalive, {.omitEmpty = true}));
//   };
//
// and is then read with json::Unmarshal(text, record) (whole input) or
// json::DecodeFirst(text, record) (first value), and written with
// json::Marshal(record) or json::MarshalIndent(record).
//
// Member types: std::string, bool, int32_t/int64_t/uint64_t, lists (a
// std::vector with a `nonNil` flag, such as site::List), std::optional<R>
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

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json_parse.h"
#include "json/json_record_detail.h"
#include "json/json_writer.h"

namespace json {

// The bytes of one JSON value, kept undecoded (empty when the key was absent).
struct RawMessage {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawMessage&) const = default;
};

// Where one value stands in the text being decoded, left undecoded for a
// later DecodeChecked on the same text (empty when the key was absent). It is
// only read, never written.
struct RawSpan {
  size_t begin = 0;
  size_t end = 0;
  bool empty() const { return begin == end; }
  bool operator==(const RawSpan&) const = default;
};

namespace detail {
template <>
struct Traits<RawSpan> {
  static std::string GoType() { return "json.RawMessage"; }
  static void Decode(const Node& v, RawSpan& out, Ctx&) { out = {v.Begin(), v.End()}; }
};
}  // namespace detail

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

// Decodes the whole text, one JSON value, into out.
// The text is checked once and then decoded in place, without a document.
template <class T>
[[nodiscard]] base::Status Unmarshal(std::string_view text, T& out) {
  VA_TRY(Check(text));
  return detail::DecodeValue(detail::Node(text, detail::SkipSpace(text, 0)), out);
}

// Decodes the first JSON value of text into out; the rest is ignored.
template <class T>
[[nodiscard]] base::Status DecodeFirst(std::string_view text, T& out) {
  VA_TRY(CheckFirst(text));
  return detail::DecodeValue(detail::Node(text, detail::SkipSpace(text, 0)), out);
}

// Decodes the value that starts at byte begin of a text that Unmarshal or
// DecodeFirst already checked (a RawSpan of it), without checking it again.
template <class T>
[[nodiscard]] base::Status DecodeChecked(std::string_view checked, size_t begin, T& out) {
  return detail::DecodeValue(detail::Node(checked, begin), out);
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
