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
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

struct FmtArg {
  std::variant<std::string, int64_t, uint64_t, bool, Error, std::vector<std::string>,
               std::vector<int64_t>>
      v;
};

template <class T>
FmtArg ToFmtArg(const T& x) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return FmtArg{x};
  } else if constexpr (std::is_same_v<U, Error>) {
    return FmtArg{x};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return FmtArg{static_cast<int64_t>(x)};
  } else if constexpr (std::is_integral_v<U>) {
    return FmtArg{static_cast<uint64_t>(x)};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return FmtArg{std::string(std::string_view(x))};
  } else if constexpr (requires { typename U::value_type; x.begin(); }) {
    using E = std::remove_cvref_t<typename U::value_type>;
    if constexpr (std::is_integral_v<E>) {
      std::vector<int64_t> out;
      for (const auto& e : x) out.push_back(static_cast<int64_t>(e));
      return FmtArg{std::move(out)};
    } else if constexpr (requires(const E& e) { e.String(); }) {
      std::vector<std::string> out;
      for (const auto& e : x) out.push_back(e.String());
      return FmtArg{std::move(out)};
    } else {
      std::vector<std::string> out;
      for (const auto& e : x) out.emplace_back(std::string_view(e));
      return FmtArg{std::move(out)};
    }
  } else if constexpr (requires { x.String(); }) {
    return FmtArg{std::string(x.String())};
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the formatter");
  }
}

// Formats args; *wrapped receives the index of the %w argument, or -1.
std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args, int* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  std::array<FmtArg, sizeof...(A)> args{ToFmtArg(a)...};
  return FormatArgs(fmt, args);
}

// An error whose text is the formatted message; a %w argument becomes its cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... a) {
  std::array<FmtArg, sizeof...(A)> args{ToFmtArg(a)...};
  int w = -1;
  std::string text = FormatArgs(fmt, args, &w);
  if (w >= 0) return Error::Wrap(std::move(text), std::get<Error>(args[w].v));
  return Error::New(std::move(text));
}

// Go's strconv.Quote.
std::string Quote(std::string_view s);

}  // namespace base
