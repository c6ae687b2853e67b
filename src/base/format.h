// The one message formatter: Go verbs %s %d %v %q %w %%, so every text of the
// system appears in the code exactly as it is printed.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

struct FmtArg {
  std::variant<std::string, int64_t, uint64_t, bool, Error, std::vector<std::string>,
               std::vector<int64_t>>
      v;
};

// The one value an argument is formatted from: text, a signed or unsigned
// integer, a flag, an error, or a list of texts or integers.
template <class T>
auto ToFmtValue(const T& x) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return bool{x};
  } else if constexpr (std::is_same_v<U, Error>) {
    return x;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return static_cast<int64_t>(x);
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<uint64_t>(x);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(x));
  } else if constexpr (requires { typename U::value_type; x.begin(); }) {
    using E = std::remove_cvref_t<typename U::value_type>;
    if constexpr (std::is_integral_v<E>) {
      std::vector<int64_t> out;
      for (const auto& e : x) out.push_back(static_cast<int64_t>(e));
      return out;
    } else if constexpr (requires(const E& e) { e.String(); }) {
      std::vector<std::string> out;
      for (const auto& e : x) out.push_back(e.String());
      return out;
    } else {
      std::vector<std::string> out;
      for (const auto& e : x) out.emplace_back(std::string_view(e));
      return out;
    }
  } else if constexpr (requires { x.String(); }) {
    return std::string(x.String());
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the formatter");
  }
}

template <class T>
FmtArg ToFmtArg(const T& x) {
  return FmtArg{ToFmtValue(x)};
}

// Formats args; *wrapped receives the index of the %w argument, or -1.
std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args, int* wrapped = nullptr);
// An error whose text is the formatted message; a %w argument becomes its cause.
Error ErrorArgs(std::string_view fmt, std::span<const FmtArg> args);

// Compile-time checking of a format against its arguments. A failed check
// calls one of these functions, never defined and not constexpr, so the build
// stops with the name of the mistake in its message.
namespace format_check {
void format_placeholder_count_does_not_match_arguments();
void format_verb_d_needs_an_integer();
void format_verb_s_or_q_needs_text_or_error();
void format_verb_w_needs_an_error();
void format_verb_w_only_in_errorf();
void format_has_more_than_one_w();
void format_verb_is_not_one_of_s_d_v_q_w();
void format_ends_in_a_lone_percent();

enum class Kind { Text, Integer, Flag, Error };

template <class T>
consteval Kind KindOf() {
  using V = decltype(ToFmtValue(std::declval<const T&>()));
  if constexpr (std::is_same_v<V, bool>) return Kind::Flag;
  else if constexpr (std::is_same_v<V, base::Error>) return Kind::Error;
  else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::vector<std::string>>)
    return Kind::Text;
  else return Kind::Integer;
}

consteval void CheckVerb(char verb, Kind k, bool wrapAllowed) {
  switch (verb) {
    case 'v': return;
    case 'd':
      if (k != Kind::Integer) format_verb_d_needs_an_integer();
      return;
    case 's':
    case 'q':
      if (k != Kind::Text && k != Kind::Error) format_verb_s_or_q_needs_text_or_error();
      return;
    case 'w':
      if (!wrapAllowed) format_verb_w_only_in_errorf();
      if (k != Kind::Error) format_verb_w_needs_an_error();
      return;
    default: format_verb_is_not_one_of_s_d_v_q_w();
  }
}

// Placeholders other than %%.
consteval size_t CountPlaceholders(std::string_view fmt) {
  size_t n = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (i + 1 == fmt.size()) format_ends_in_a_lone_percent();
    if (fmt[++i] != '%') ++n;
  }
  return n;
}

// The count first: a missing or extra argument would otherwise be reported
// as the wrong kind for the placeholders after it.
consteval void Check(std::string_view fmt, std::span<const Kind> args, bool wrapAllowed) {
  if (CountPlaceholders(fmt) != args.size())
    format_placeholder_count_does_not_match_arguments();
  size_t next = 0;
  int wraps = 0;
  for (size_t i = 0; i + 1 < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    char verb = fmt[++i];
    if (verb == '%') continue;
    CheckVerb(verb, args[next++], wrapAllowed);
    if (verb == 'w' && ++wraps > 1) format_has_more_than_one_w();
  }
}

// A format text checked when it is built from a literal; Wrap allows %w.
template <bool Wrap, class... A>
class Checked {
 public:
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval Checked(const S& text) : text_(text) {
    const std::array<Kind, sizeof...(A)> kinds{KindOf<A>()...};
    Check(text_, kinds, Wrap);
  }
  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace format_check

// The format of Sprintf and the log calls, and of Errorf (which alone takes %w):
// the placeholders %s %d %v %q %w (%% is a literal percent) must match the
// arguments in number and kind.
template <class... A>
using FormatString = format_check::Checked<false, std::type_identity_t<A>...>;
template <class... A>
using ErrorFormat = format_check::Checked<true, std::type_identity_t<A>...>;

template <class... A>
std::string Sprintf(FormatString<A...> fmt, const A&... a) {
  std::array<FmtArg, sizeof...(A)> args{ToFmtArg(a)...};
  return FormatArgs(fmt.get(), args);
}

// An error whose text is the formatted message; a %w argument becomes its cause.
template <class... A>
Error Errorf(ErrorFormat<A...> fmt, const A&... a) {
  std::array<FmtArg, sizeof...(A)> args{ToFmtArg(a)...};
  return ErrorArgs(fmt.get(), args);
}

// Unchecked forms, for a format that only exists at run time (the fuzz target,
// tests of malformed formats): a mismatch prints Go's %!verb markers.
template <class... A>
std::string SprintfRuntime(std::string_view fmt, const A&... a) {
  std::array<FmtArg, sizeof...(A)> args{ToFmtArg(a)...};
  return FormatArgs(fmt, args);
}

template <class... A>
Error ErrorfRuntime(std::string_view fmt, const A&... a) {
  std::array<FmtArg, sizeof...(A)> args{ToFmtArg(a)...};
  return ErrorArgs(fmt, args);
}

// Go's strconv.Quote.
std::string Quote(std::string_view s);

}  // namespace base
