#include "json/json_scanner.h"

#include "base/format.h"
#include "base/utf8.h"

namespace json::detail {

namespace {

constexpr size_t kMaxDepth = 10000;

// The character of a syntax error as Go quotes it: 'x', '\n', '\x01', 'ÿ'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string utf8;
  base::AppendRune(utf8, c);
  std::string q = base::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

Op Scanner::Step(unsigned char c) {
  switch (st_) {
    case St::BeginValue: return BeginValue(c);
    case St::BeginValueOrEmpty:
      if (IsSpace(c)) return kSkipSpace;
      if (c == ']') return EndValue(c);
      return BeginValue(c);
    case St::BeginStringOrEmpty:
      if (IsSpace(c)) return kSkipSpace;
      if (c == '}') {
        ps_.back() = Ps::ObjectValue;
        return EndValue(c);
      }
      return BeginString(c);
    case St::BeginString: return BeginString(c);
    case St::EndValue: return EndValue(c);
    case St::EndTop: return EndTop(c);
    case St::InString:
    case St::InStringEsc:
    case St::EscU:
    case St::EscU1:
    case St::EscU12:
    case St::EscU123: return StepString(c);
    case St::Neg:
    case St::One:
    case St::Zero:
    case St::Dot:
    case St::Dot0:
    case St::E:
    case St::ESign:
    case St::E0: return StepNumber(c);
    case St::Error: return kError;
    default: return StepWord(c);
  }
}

Op Scanner::Eof() {
  if (err_) return kError;
  if (endTop_) return kEnd;
  Step(' ');
  if (endTop_) return kEnd;
  if (!err_) err_ = "unexpected end of JSON input";
  return kError;
}

Op Scanner::StepString(unsigned char c) {
  switch (st_) {
    case St::InString:
      if (c == '"') return Next(St::EndValue);
      if (c == '\\') return Next(St::InStringEsc);
      if (c < 0x20) return Fail(c, "in string literal");
      return kContinue;
    case St::InStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          return Next(St::InString);
        case 'u': return Next(St::EscU);
        default: return Fail(c, "in string escape code");
      }
    case St::EscU: return Hex(c, St::EscU1);
    case St::EscU1: return Hex(c, St::EscU12);
    case St::EscU12: return Hex(c, St::EscU123);
    default: return Hex(c, St::InString);
  }
}

Op Scanner::StepNumber(unsigned char c) {
  switch (st_) {
    case St::Neg:
      if (c == '0') return Next(St::Zero);
      if (c >= '1' && c <= '9') return Next(St::One);
      return Fail(c, "in numeric literal");
    case St::One:
      if (c >= '0' && c <= '9') return kContinue;
      return Zero(c);
    case St::Zero: return Zero(c);
    case St::Dot:
      if (c >= '0' && c <= '9') return Next(St::Dot0);
      return Fail(c, "after decimal point in numeric literal");
    case St::Dot0:
      if (c >= '0' && c <= '9') return kContinue;
      if (c == 'e' || c == 'E') return Next(St::E);
      return EndValue(c);
    case St::E:
      if (c == '+' || c == '-') return Next(St::ESign);
      return ESign(c);
    case St::ESign: return ESign(c);
    default:
      if (c >= '0' && c <= '9') return kContinue;
      return EndValue(c);
  }
}

// Inside true, false or null.
Op Scanner::StepWord(unsigned char c) {
  switch (st_) {
    case St::T: return Lit(c, 'r', St::Tr, "in literal true (expecting 'r')");
    case St::Tr: return Lit(c, 'u', St::Tru, "in literal true (expecting 'u')");
    case St::Tru: return Lit(c, 'e', St::EndValue, "in literal true (expecting 'e')");
    case St::F: return Lit(c, 'a', St::Fa, "in literal false (expecting 'a')");
    case St::Fa: return Lit(c, 'l', St::Fal, "in literal false (expecting 'l')");
    case St::Fal: return Lit(c, 's', St::Fals, "in literal false (expecting 's')");
    case St::Fals: return Lit(c, 'e', St::EndValue, "in literal false (expecting 'e')");
    case St::N: return Lit(c, 'u', St::Nu, "in literal null (expecting 'u')");
    case St::Nu: return Lit(c, 'l', St::Nul, "in literal null (expecting 'l')");
    case St::Nul: return Lit(c, 'l', St::EndValue, "in literal null (expecting 'l')");
    default: return kError;
  }
}

Op Scanner::Next(St s) {
  st_ = s;
  return kContinue;
}

Op Scanner::Fail(unsigned char c, std::string_view context) {
  st_ = St::Error;
  err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  return kError;
}

Op Scanner::Push(unsigned char c, Ps p, Op success) {
  ps_.push_back(p);
  if (ps_.size() <= kMaxDepth) return success;
  return Fail(c, "exceeded max depth");
}

void Scanner::Pop() {
  ps_.pop_back();
  if (ps_.empty()) {
    st_ = St::EndTop;
    endTop_ = true;
  } else {
    st_ = St::EndValue;
  }
}

Op Scanner::BeginValue(unsigned char c) {
  if (IsSpace(c)) return kSkipSpace;
  switch (c) {
    case '{':
      st_ = St::BeginStringOrEmpty;
      return Push(c, Ps::ObjectKey, kBeginObject);
    case '[':
      st_ = St::BeginValueOrEmpty;
      return Push(c, Ps::ArrayValue, kBeginArray);
    case '"': st_ = St::InString; return kBeginLiteral;
    case '-': st_ = St::Neg; return kBeginLiteral;
    case '0': st_ = St::Zero; return kBeginLiteral;
    case 't': st_ = St::T; return kBeginLiteral;
    case 'f': st_ = St::F; return kBeginLiteral;
    case 'n': st_ = St::N; return kBeginLiteral;
    default: break;
  }
  if (c >= '1' && c <= '9') {
    st_ = St::One;
    return kBeginLiteral;
  }
  return Fail(c, "looking for beginning of value");
}

Op Scanner::BeginString(unsigned char c) {
  if (IsSpace(c)) return kSkipSpace;
  if (c == '"') {
    st_ = St::InString;
    return kBeginLiteral;
  }
  return Fail(c, "looking for beginning of object key string");
}

Op Scanner::EndValue(unsigned char c) {
  if (ps_.empty()) {
    st_ = St::EndTop;
    endTop_ = true;
    return EndTop(c);
  }
  if (IsSpace(c)) {
    st_ = St::EndValue;
    return kSkipSpace;
  }
  switch (ps_.back()) {
    case Ps::ObjectKey:
      if (c == ':') {
        ps_.back() = Ps::ObjectValue;
        st_ = St::BeginValue;
        return kObjectKey;
      }
      return Fail(c, "after object key");
    case Ps::ObjectValue:
      if (c == ',') {
        ps_.back() = Ps::ObjectKey;
        st_ = St::BeginString;
        return kObjectValue;
      }
      if (c == '}') {
        Pop();
        return kEndObject;
      }
      return Fail(c, "after object key:value pair");
    case Ps::ArrayValue:
      if (c == ',') {
        st_ = St::BeginValue;
        return kArrayValue;
      }
      if (c == ']') {
        Pop();
        return kEndArray;
      }
      return Fail(c, "after array element");
  }
  return Fail(c, "");
}

// Only white space may follow the top-level value; the complaint about
// anything else is kept for the next call.
Op Scanner::EndTop(unsigned char c) {
  if (!IsSpace(c)) Fail(c, "after top-level value");
  return kEnd;
}

Op Scanner::Zero(unsigned char c) {
  if (c == '.') return Next(St::Dot);
  if (c == 'e' || c == 'E') return Next(St::E);
  return EndValue(c);
}

Op Scanner::ESign(unsigned char c) {
  if (c >= '0' && c <= '9') return Next(St::E0);
  return Fail(c, "in exponent of numeric literal");
}

Op Scanner::Hex(unsigned char c, St next) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return Next(next);
  return Fail(c, "in \\u hexadecimal character escape");
}

Op Scanner::Lit(unsigned char c, char want, St next, std::string_view context) {
  if (c == static_cast<unsigned char>(want)) return Next(next);
  return Fail(c, context);
}

}  // namespace json::detail
