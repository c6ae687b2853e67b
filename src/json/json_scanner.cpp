/*
 * Checks JSON syntax one byte at a time. Step dispatches on the current State to handlers for
 * values, strings, numbers or the words true, false and null; each handler moves st_ on and
 * reports an Op for the byte. The stack ps_ records what each open object or array expects next.
 * Push and Pop maintain it, and when it empties the top-level value is complete and endTop_ is
 * set. Fail stores the error text in err_ and parks the machine in State::Error, so every later
 * byte is an error too. Callers feed every byte through Step and then call Eof once.
 */
#include "json/json_scanner.h"

#include "base/format.h"
#include "base/utf8.h"

namespace json::detail {

namespace {

// Push fails on the opening bracket that would make the stack deeper than this, for example the
// 10001st '[' in a row.
constexpr size_t kMaxDepth = 10000;

// The character of a syntax error as Go quotes it: 'x', '\n', '\x01', 'ÿ'.
std::string QuoteChar(unsigned char c) {
  // Quote marks get their own cases: inside single quotes the single quote is backslashed and the
  // double quote is not.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  // Any other byte is appended as a rune with that value and quoted by base::Quote. The first and
  // last characters of the quoted form are then cut off and replaced by single quotes.
  std::string utf8;
  base::AppendRune(utf8, c);
  std::string q = base::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

Op Scanner::Step(unsigned char c) {
  switch (st_) {
    case State::BeginValue: return BeginValue(c);
    // This state follows '['. A ']' goes straight to EndValue, which finds ArrayValue on the stack
    // and closes the empty array.
    case State::BeginValueOrEmpty:
      if (IsSpace(c)) return Op::SkipSpace;
      if (c == ']') return EndValue(c);
      return BeginValue(c);
    case State::BeginStringOrEmpty:
      if (IsSpace(c)) return Op::SkipSpace;
      // Right after '{' the stack says ObjectKey, and under ObjectKey EndValue rejects '}'.
      // Switching to ObjectValue first lets EndValue close the empty object.
      if (c == '}') {
        ps_.back() = Expect::ObjectValue;
        return EndValue(c);
      }
      return BeginString(c);
    case State::BeginString: return BeginString(c);
    case State::EndValue: return EndValue(c);
    case State::EndTop: return EndTop(c);
    case State::InString:
    case State::InStringEsc:
    case State::EscU:
    case State::EscU1:
    case State::EscU12:
    case State::EscU123: return StepString(c);
    case State::Neg:
    case State::One:
    case State::Zero:
    case State::Dot:
    case State::Dot0:
    case State::E:
    case State::ESign:
    case State::E0: return StepNumber(c);
    case State::Error: return Op::Error;
    default: return StepWord(c);
  }
}

// Feeding one space finishes a value that only a following byte can end, such as 12 in state One;
// EndValue then finds an empty stack and sets endTop_. Anything else still open fails. It keeps
// Fail's text when the space itself is rejected, as after tr or -, and otherwise gets the generic
// message.
Op Scanner::Eof() {
  // An error recorded earlier wins, including one that EndTop recorded while still returning End.
  if (err_) return Op::Error;
  if (endTop_) return Op::End;
  Step(' ');
  if (endTop_) return Op::End;
  if (!err_) err_ = "unexpected end of JSON input";
  return Op::Error;
}

Op Scanner::StepString(unsigned char c) {
  switch (st_) {
    case State::InString:
      if (c == '"') return Next(State::EndValue);
      if (c == '\\') return Next(State::InStringEsc);
      // Raw control bytes must be escaped. Bytes of 0x80 and above pass with no UTF-8 check here.
      if (c < 0x20) return Fail(c, "in string literal");
      return Op::Continue;
    case State::InStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          return Next(State::InString);
        case 'u': return Next(State::EscU);
        default: return Fail(c, "in string escape code");
      }
    case State::EscU: return Hex(c, State::EscU1);
    case State::EscU1: return Hex(c, State::EscU12);
    case State::EscU12: return Hex(c, State::EscU123);
    // In EscU123 the fourth hex digit completes the escape and returns to the string body.
    default: return Hex(c, State::InString);
  }
}

// A number has no end marker. The first byte that cannot extend it is passed to EndValue in the
// same call, so that byte both ends the number and is judged as the next token.
Op Scanner::StepNumber(unsigned char c) {
  switch (st_) {
    case State::Neg:
      if (c == '0') return Next(State::Zero);
      if (c >= '1' && c <= '9') return Next(State::One);
      return Fail(c, "in numeric literal");
    case State::One:
      if (c >= '0' && c <= '9') return Op::Continue;
      // Once its digits end, One continues exactly as Zero does.
      return Zero(c);
    // A digit after a leading 0 is not taken: it reaches EndValue and fails there, so [01] fails
    // with "after array element".
    case State::Zero: return Zero(c);
    case State::Dot:
      if (c >= '0' && c <= '9') return Next(State::Dot0);
      return Fail(c, "after decimal point in numeric literal");
    case State::Dot0:
      if (c >= '0' && c <= '9') return Op::Continue;
      if (c == 'e' || c == 'E') return Next(State::E);
      return EndValue(c);
    case State::E:
      // The sign is optional, but ESign still demands a digit, so 1e followed by ']' fails in the
      // exponent.
      if (c == '+' || c == '-') return Next(State::ESign);
      return ESign(c);
    case State::ESign: return ESign(c);
    default:
      if (c >= '0' && c <= '9') return Op::Continue;
      return EndValue(c);
  }
}

// Inside true, false or null.
Op Scanner::StepWord(unsigned char c) {
  switch (st_) {
    case State::T: return Lit(c, 'r', State::Tr, "in literal true (expecting 'r')");
    case State::Tr: return Lit(c, 'u', State::Tru, "in literal true (expecting 'u')");
    // The last letter moves to EndValue, so the byte after the word is judged by the enclosing
    // container.
    case State::Tru: return Lit(c, 'e', State::EndValue, "in literal true (expecting 'e')");
    case State::F: return Lit(c, 'a', State::Fa, "in literal false (expecting 'a')");
    case State::Fa: return Lit(c, 'l', State::Fal, "in literal false (expecting 'l')");
    case State::Fal: return Lit(c, 's', State::Fals, "in literal false (expecting 's')");
    case State::Fals: return Lit(c, 'e', State::EndValue, "in literal false (expecting 'e')");
    case State::N: return Lit(c, 'u', State::Nu, "in literal null (expecting 'u')");
    case State::Nu: return Lit(c, 'l', State::Nul, "in literal null (expecting 'l')");
    case State::Nul: return Lit(c, 'l', State::EndValue, "in literal null (expecting 'l')");
    default: return Op::Error;
  }
}

Op Scanner::Next(State s) {
  st_ = s;
  return Op::Continue;
}

Op Scanner::Fail(unsigned char c, std::string_view context) {
  st_ = State::Error;
  err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  return Op::Error;
}

// The entry is pushed before the check, so on failure the stack holds kMaxDepth+1 entries. The
// error state then rejects all further bytes.
Op Scanner::Push(unsigned char c, Expect p, Op success) {
  ps_.push_back(p);
  if (ps_.size() <= kMaxDepth) return success;
  return Fail(c, "exceeded max depth");
}

void Scanner::Pop() {
  ps_.pop_back();
  // An empty stack means this closing bracket finished the top-level value. Unlike in EndValue,
  // the byte is not also passed to EndTop.
  if (ps_.empty()) {
    st_ = State::EndTop;
    endTop_ = true;
  } else {
    st_ = State::EndValue;
  }
}

Op Scanner::BeginValue(unsigned char c) {
  if (IsSpace(c)) return Op::SkipSpace;
  switch (c) {
    // The state is set before Push, so a depth failure, which sets State::Error, overrides it.
    case '{':
      st_ = State::BeginStringOrEmpty;
      return Push(c, Expect::ObjectKey, Op::BeginObject);
    case '[':
      st_ = State::BeginValueOrEmpty;
      return Push(c, Expect::ArrayValue, Op::BeginArray);
    case '"': st_ = State::InString; return Op::BeginLiteral;
    // '-' and '0' get their own states because a minus needs a digit next and a leading zero may
    // not be followed by more digits.
    case '-': st_ = State::Neg; return Op::BeginLiteral;
    case '0': st_ = State::Zero; return Op::BeginLiteral;
    case 't': st_ = State::T; return Op::BeginLiteral;
    case 'f': st_ = State::F; return Op::BeginLiteral;
    case 'n': st_ = State::N; return Op::BeginLiteral;
    default: break;
  }
  if (c >= '1' && c <= '9') {
    st_ = State::One;
    return Op::BeginLiteral;
  }
  return Fail(c, "looking for beginning of value");
}

Op Scanner::BeginString(unsigned char c) {
  if (IsSpace(c)) return Op::SkipSpace;
  if (c == '"') {
    st_ = State::InString;
    return Op::BeginLiteral;
  }
  return Fail(c, "looking for beginning of object key string");
}

Op Scanner::EndValue(unsigned char c) {
  // With no open container, the value just ended was the top-level one. The byte that ended it,
  // such as the space after a top-level number, is judged by EndTop.
  if (ps_.empty()) {
    st_ = State::EndTop;
    endTop_ = true;
    return EndTop(c);
  }
  if (IsSpace(c)) {
    // Setting the state matters when the caller came from a number or word state; any further
    // spaces then stay here.
    st_ = State::EndValue;
    return Op::SkipSpace;
  }
  switch (ps_.back()) {
    case Expect::ObjectKey:
      if (c == ':') {
        ps_.back() = Expect::ObjectValue;
        st_ = State::BeginValue;
        return Op::ObjectKey;
      }
      return Fail(c, "after object key");
    case Expect::ObjectValue:
      if (c == ',') {
        ps_.back() = Expect::ObjectKey;
        // Only a key string may follow a comma in an object, so {"a":1,} fails at the closing
        // brace while looking for an object key.
        st_ = State::BeginString;
        return Op::ObjectValue;
      }
      if (c == '}') {
        Pop();
        return Op::EndObject;
      }
      return Fail(c, "after object key:value pair");
    case Expect::ArrayValue:
      if (c == ',') {
        // In the same way [1,] fails at ']', since BeginValue, unlike BeginValueOrEmpty, does not
        // accept it.
        st_ = State::BeginValue;
        return Op::ArrayValue;
      }
      if (c == ']') {
        Pop();
        return Op::EndArray;
      }
      return Fail(c, "after array element");
  }
  return Fail(c, "");
}

// Only white space may follow the top-level value; the complaint about
// anything else is kept for the next call.
Op Scanner::EndTop(unsigned char c) {
  // Fail sets State::Error, so the next Step returns Op::Error and Eof reports err_, even though
  // this byte returns End.
  if (!IsSpace(c)) Fail(c, "after top-level value");
  return Op::End;
}

Op Scanner::Zero(unsigned char c) {
  if (c == '.') return Next(State::Dot);
  if (c == 'e' || c == 'E') return Next(State::E);
  return EndValue(c);
}

Op Scanner::ESign(unsigned char c) {
  if (c >= '0' && c <= '9') return Next(State::E0);
  return Fail(c, "in exponent of numeric literal");
}

Op Scanner::Hex(unsigned char c, State next) {
  // Hex digits of either case are accepted.
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return Next(next);
  return Fail(c, "in \\u hexadecimal character escape");
}

Op Scanner::Lit(unsigned char c, char want, State next, std::string_view context) {
  if (c == static_cast<unsigned char>(want)) return Next(next);
  return Fail(c, context);
}

}  // namespace json::detail
