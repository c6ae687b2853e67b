// The JSON syntax checker: a byte-at-a-time state machine that accepts exactly
// what Go's scanner accepts and fails with the same texts at the same byte.
// The parser runs it before building a document; the writer runs it to
// compact raw values. Internal to the JSON code: include "json/json.h".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json::detail {

constexpr bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What a byte did. The writer relies on the order: from Op::SkipSpace on, the
// byte is not part of any value.
enum class Op : uint8_t {
  Continue,
  BeginLiteral,
  BeginObject,
  ObjectKey,
  ObjectValue,
  EndObject,
  BeginArray,
  ArrayValue,
  EndArray,
  SkipSpace,
  End,
  Error,
};

class Scanner {
 public:
  Op Step(unsigned char c);
  // The end of the input: a pending number is complete, anything else open is an error.
  Op Eof();

  size_t Depth() const { return ps_.size(); }
  const std::string& Err() const { return *err_; }

 private:
  enum class State : uint8_t {
    BeginValue,
    BeginValueOrEmpty,
    BeginStringOrEmpty,
    BeginString,
    EndValue,
    EndTop,
    InString,
    InStringEsc,
    EscU,
    EscU1,
    EscU12,
    EscU123,
    Neg,
    One,
    Zero,
    Dot,
    Dot0,
    E,
    ESign,
    E0,
    T,
    Tr,
    Tru,
    F,
    Fa,
    Fal,
    Fals,
    N,
    Nu,
    Nul,
    Error,
  };
  // What the innermost open container expects next.
  enum class Expect : uint8_t { ObjectKey, ObjectValue, ArrayValue };

  Op StepString(unsigned char c);
  Op StepNumber(unsigned char c);
  Op StepWord(unsigned char c);
  Op Next(State s);
  Op Fail(unsigned char c, std::string_view context);
  Op Push(unsigned char c, Expect p, Op success);
  void Pop();
  Op BeginValue(unsigned char c);
  Op BeginString(unsigned char c);
  Op EndValue(unsigned char c);
  Op EndTop(unsigned char c);
  Op Zero(unsigned char c);
  Op ESign(unsigned char c);
  Op Hex(unsigned char c, State next);
  Op Lit(unsigned char c, char want, State next, std::string_view context);

  State st_ = State::BeginValue;
  std::vector<Expect> ps_;
  std::optional<std::string> err_;
  bool endTop_ = false;
};

}  // namespace json::detail
