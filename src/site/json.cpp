/*
 * Parses and writes JSON over a Value tree, accepting Go's syntax and using its error texts. Parse
 * runs the Scanner state machine over every byte before Builder assembles the tree, since Builder
 * checks nothing; ParseFirst stops the scan at the end of the first value. Value, Builder and
 * Writer all walk with explicit stacks, so nesting up to the scanner's depth limit costs no call
 * stack. The detail helpers serve record decoding with type-error texts, bounded integer parsing
 * and case-folded key lookup.
 */
#include "site/json.h"

#include <algorithm>
#include <numeric>

#include "base/format.h"
#include "base/utf8.h"

namespace json {

namespace {

// Only the four JSON white-space bytes; a vertical tab or form feed between tokens is a syntax
// error.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Encodes a code point as UTF-8 in one to four bytes by range; for example 0xE9 gives 0xC3 0xA9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr char kHex[] = "0123456789abcdef";

// The character of a syntax error as Go quotes it: 'x', '\n', '\x01', 'ÿ'.
std::string QuoteChar(unsigned char c) {
  // Inside single quotes the single quote needs a backslash and the double quote does not.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string utf8;
  // The byte is taken as a code point, so 0xFF is shown as U+00FF rather than as an invalid byte.
  AppendRune(utf8, c);
  std::string q = base::Quote(utf8);
  // Keeps the inside of the quoted text, dropping its first and last characters, and wraps it in
  // single quotes.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// ---------------------------------------------------------------------------
// The syntax checker: a byte-at-a-time state machine that accepts exactly
// what Go's does and fails with the same texts at the same byte.

enum Op : uint8_t {
  kContinue,
  kBeginLiteral,
  kBeginObject,
  kObjectKey,
  kObjectValue,
  kEndObject,
  kBeginArray,
  kArrayValue,
  kEndArray,
  // Ops from here on mark a byte that belongs to no token; Raw drops every byte whose op is
  // kSkipSpace or later.
  kSkipSpace,
  kEnd,
  kError,
};

enum class St : uint8_t {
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

// What the innermost open container expects next; ps_ holds one per nesting level.
enum class Ps : uint8_t { ObjectKey, ObjectValue, ArrayValue };

// Push counts the new level before checking, so 10000 nested brackets pass and the 10001st fails
// with exceeded max depth.
constexpr size_t kMaxDepth = 10000;

class Scanner {
 public:
  // Feeds one byte and reports what it began or ended; once in the Error state every later byte
  // yields kError.
  Op Step(unsigned char c) {
    switch (st_) {
      case St::BeginValue: return BeginValue(c);
      case St::BeginValueOrEmpty:
        if (IsSpace(c)) return kSkipSpace;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case St::BeginStringOrEmpty:
        if (IsSpace(c)) return kSkipSpace;
        if (c == '}') {
          // Right after '{' a '}' must close the object, but EndValue accepts '}' only in
          // ObjectValue, so the level is relabelled first.
          ps_.back() = Ps::ObjectValue;
          return EndValue(c);
        }
        return BeginString(c);
      case St::BeginString: return BeginString(c);
      case St::EndValue: return EndValue(c);
      case St::EndTop: return EndTop(c);
      case St::InString:
        if (c == '"') return Next(St::EndValue);
        if (c == '\\') return Next(St::InStringEsc);
        // Raw control bytes below 0x20 are refused; bytes of 0x80 and above pass unchecked here,
        // and Unquote deals with invalid UTF-8 later.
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
      case St::EscU123: return Hex(c, St::InString);
      case St::Neg:
        if (c == '0') return Next(St::Zero);
        if (c >= '1' && c <= '9') return Next(St::One);
        return Fail(c, "in numeric literal");
      case St::One:
        if (c >= '0' && c <= '9') return kContinue;
        // Any non-digit is handled as after a lone zero: a dot, an exponent or the end of the
        // number.
        return Zero(c);
      // After a leading 0 a digit ends the number, so [01] fails with invalid character '1' after
      // array element.
      case St::Zero: return Zero(c);
      case St::Dot:
        if (c >= '0' && c <= '9') return Next(St::Dot0);
        return Fail(c, "after decimal point in numeric literal");
      case St::Dot0:
        if (c >= '0' && c <= '9') return kContinue;
        if (c == 'e' || c == 'E') return Next(St::E);
        // The byte that ends a number is also the separator or bracket after it, so EndValue
        // processes it.
        return EndValue(c);
      case St::E:
        if (c == '+' || c == '-') return Next(St::ESign);
        return ESign(c);
      case St::ESign: return ESign(c);
      case St::E0:
        if (c >= '0' && c <= '9') return kContinue;
        return EndValue(c);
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
      case St::Error: return kError;
    }
    return kError;
  }

  // The end of the input: a pending number is complete, anything else open is an error.
  Op Eof() {
    if (err_) return kError;
    if (endTop_) return kEnd;
    // A space completes a pending number: for the text 12 the scanner sits in One, and the space
    // goes through Zero and EndValue to EndTop, setting endTop_.
    Step(' ');
    if (endTop_) return kEnd;
    // Any other open construct, such as [1, or an unclosed string, fails here.
    if (!err_) err_ = "unexpected end of JSON input";
    return kError;
  }

  size_t Depth() const { return ps_.size(); }
  const std::string& Err() const { return *err_; }

 private:
  Op Next(St s) {
    st_ = s;
    return kContinue;
  }

  // Puts the scanner in the Error state for good; the text reads like invalid character 'x'
  // looking for beginning of value.
  Op Fail(unsigned char c, std::string_view context) {
    st_ = St::Error;
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return kError;
  }

  Op Push(unsigned char c, Ps p, Op success) {
    ps_.push_back(p);
    if (ps_.size() <= kMaxDepth) return success;
    return Fail(c, "exceeded max depth");
  }

  // Closing the outermost container marks the top-level value complete, which Eof relies on.
  void Pop() {
    ps_.pop_back();
    if (ps_.empty()) {
      st_ = St::EndTop;
      endTop_ = true;
    } else {
      st_ = St::EndValue;
    }
  }

  // The first byte of a value picks its kind: 1-9 starts One and 0 starts Zero.
  Op BeginValue(unsigned char c) {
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

  Op BeginString(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    if (c == '"') {
      st_ = St::InString;
      return kBeginLiteral;
    }
    return Fail(c, "looking for beginning of object key string");
  }

  // Handles the byte after a complete value; the op it returns names the separator found, such as
  // kObjectKey for the ':' after a key.
  Op EndValue(unsigned char c) {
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
  Op EndTop(unsigned char c) {
    // Fail moves to the Error state but kEnd is still returned, so ParseFirst stops at this byte
    // while Parse sees the error on the next byte or in Eof.
    if (!IsSpace(c)) Fail(c, "after top-level value");
    return kEnd;
  }

  Op Zero(unsigned char c) {
    if (c == '.') return Next(St::Dot);
    if (c == 'e' || c == 'E') return Next(St::E);
    return EndValue(c);
  }

  Op ESign(unsigned char c) {
    if (c >= '0' && c <= '9') return Next(St::E0);
    return Fail(c, "in exponent of numeric literal");
  }

  Op Hex(unsigned char c, St next) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return Next(next);
    return Fail(c, "in \\u hexadecimal character escape");
  }

  Op Lit(unsigned char c, char want, St next, std::string_view context) {
    if (c == static_cast<unsigned char>(want)) return Next(next);
    return Fail(c, context);
  }

  St st_ = St::BeginValue;
  std::vector<Ps> ps_;
  std::optional<std::string> err_;
  bool endTop_ = false;
};

// \uXXXX at the start of s, or -1.
int32_t GetU4(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int32_t r = 0;
  for (size_t i = 2; i < 6; ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    r = r * 16 + d;
  }
  return r;
}

// The content of a string literal (without its quotes) that the checker accepted.
std::string Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      char e = s[i + 1];
      switch (e) {
        case 'b': out += '\b'; i += 2; continue;
        case 'f': out += '\f'; i += 2; continue;
        case 'n': out += '\n'; i += 2; continue;
        case 'r': out += '\r'; i += 2; continue;
        case 't': out += '\t'; i += 2; continue;
        case 'u': break;
        // Only \\, \/ and \" reach here, each standing for its own character.
        default: out += e; i += 2; continue;
      }
      char32_t r = static_cast<char32_t>(GetU4(s.substr(i)));
      i += 6;
      if (r >= 0xD800 && r < 0xE000) {
        int32_t r2 = GetU4(s.substr(i));
        if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
          i += 6;
          AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00));
          continue;
        }
        r = 0xFFFD;
      }
      AppendRune(out, r);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // A result of 0xFFFD with length 1 marks an invalid byte, replaced by the UTF-8 of U+FFFD;
      // valid sequences are copied unchanged.
      auto [r, n] = base::DecodeRune(s.substr(i));
      if (r == 0xFFFD && n == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    }
  }
  return out;
}

}  // namespace

// Builds the document of a text that the checker accepted, without recursion.
class Builder {
 public:
  // s_ must be text the Scanner accepted: Builder indexes it without bounds or syntax checks.
  explicit Builder(std::string_view s) : s_(s) {}

  // open holds the containers still being filled, innermost last; each finished value goes into
  // open.back() or becomes root.
  Value Build() {
    std::vector<Value> open;
    Value root;
    // Places a finished value; true when it was the top-level one.
    auto place = [&](Value v) {
      if (open.empty()) {
        root = std::move(v);
        return true;
      }
      open.back().items_.push_back(std::move(v));
      return false;
    };
    for (;;) {
      SkipSpace();
      char c = s_[i_];
      bool done = false;
      if (c == '{' || c == '[') {
        Value v;
        v.kind_ = c == '{' ? Value::Kind::Object : Value::Kind::Array;
        // begin_ and end_ hold the value's byte offsets in the text, end_ one past its closing
        // bracket.
        v.begin_ = i_++;
        SkipSpace();
        // An empty container is finished at once; any other is opened, and for an object its first
        // key is read so the loop resumes at a value.
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          v.end_ = ++i_;
          done = place(std::move(v));
        } else {
          open.push_back(std::move(v));
          if (c == '{') ReadKey(open.back());
          continue;
        }
      } else {
        done = place(Literal());
      }
      if (done) return root;
      // After a value: commas and closing brackets until the next value starts.
      for (;;) {
        SkipSpace();
        // After a value comes either ',' or a closing bracket; which bracket is not checked, as
        // the scanner already matched them.
        if (s_[i_++] == ',') {
          if (open.back().IsObject()) ReadKey(open.back());
          break;
        }
        Value v = std::move(open.back());
        open.pop_back();
        v.end_ = i_;
        if (place(std::move(v))) return root;
      }
    }
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  std::string_view StringBody() {
    // Starts past the opening quote and steps over escapes two bytes at a time, so \" does not end
    // the body; i_ ends past the closing quote.
    size_t start = ++i_;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    return s_.substr(start, i_++ - start);
  }

  void ReadKey(Value& obj) {
    SkipSpace();
    // keys_ grows in step with items_, so key i belongs to item i.
    obj.keys_.push_back(Unquote(StringBody()));
    SkipSpace();
    ++i_;  // ':'
  }

  Value Literal() {
    Value v;
    v.begin_ = i_;
    char c = s_[i_];
    if (c == '"') {
      v.kind_ = Value::Kind::String;
      v.text_ = Unquote(StringBody());
    } else if (c == 't' || c == 'f') {
      v.kind_ = Value::Kind::Bool;
      v.bool_ = c == 't';
      i_ += c == 't' ? 4 : 5;
    } else if (c == 'n') {
      i_ += 4;
    } else {
      size_t start = i_;
      while (i_ < s_.size() && std::string_view("0123456789.eE+-").find(s_[i_]) != std::string_view::npos) ++i_;
      v.kind_ = Value::Kind::Number;
      v.text_ = s_.substr(start, i_ - start);
    }
    v.end_ = i_;
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---------------------------------------------------------------------------
// Value

Value::Value(const Value& other) : Value(other.ShallowCopy()) {
  // Copies level by level so that depth costs no stack.
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  // Each source node is paired with its copy; children are copied shallowly, then queued. The
  // pointers into dst->items_ stay valid because that vector is not touched again after its own
  // pass.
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
  // A moved-from vector is valid but not surely empty; clearing it keeps the source's destructor
  // from walking children it no longer owns.
  other.items_.clear();
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Frees the current tree iteratively before taking over the other's children.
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
    // Each popped node's children move into pending and its own list is emptied, so its destructor
    // finds nothing to free and never recurses.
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

// The literal is stored as given, without a check that it is a valid number.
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

// Searches from the last key, so for {"a":1,"a":2} the result is the value 2; null when the key is
// absent.
const Value* Value::Find(std::string_view key) const {
  for (size_t i = keys_.size(); i > 0; --i) {
    if (keys_[i - 1] == key) return &items_[i - 1];
  }
  return nullptr;
}

Value& Value::Append(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

// Keys are not checked for duplicates; Find then sees the last one added.
Value& Value::Add(std::string key, Value v) {
  keys_.push_back(std::move(key));
  items_.push_back(std::move(v));
  return items_.back();
}

void Value::SortKeys() {
  std::vector<size_t> order(keys_.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so equal keys keep their order and Find still returns the last; nested objects are not
  // sorted.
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

// ---------------------------------------------------------------------------
// Parsing

const base::Error& ErrEOF() {
  // One shared error, returned for input that is empty or white space only.
  static const base::Error err = base::Error::New("EOF");
  return err;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error err = base::Error::New("unexpected EOF");
  return err;
}

// The whole text is checked before Builder runs, since Builder assumes a valid document; trailing
// non-space text fails here.
base::Result<Value> Parse(std::string_view text) {
  Scanner sc;
  for (unsigned char c : text) {
    if (sc.Step(c) == kError) return base::Fail(base::Error::New(sc.Err()));
  }
  if (sc.Eof() == kError) return base::Fail(base::Error::New(sc.Err()));
  return Builder(text).Build();
}

// Reads the first value of the text and ignores whatever follows it: for 12 x the value ends at
// the space and Builder sees only 12.
base::Result<Value> ParseFirst(std::string_view text) {
  Scanner sc;
  size_t end = text.size();
  bool complete = false;
  for (size_t i = 0; i < text.size() && !complete; ++i) {
    switch (sc.Step(static_cast<unsigned char>(text[i]))) {
      case kEnd:
        // Seen only at the byte after a literal.
        end = i;
        complete = true;
        break;
      case kEndObject:
      case kEndArray:
        // The outermost container closes at byte i, so the value ends one past it.
        if (sc.Depth() == 0) {
          end = i + 1;
          complete = true;
        }
        break;
      case kError: return base::Fail(base::Error::New(sc.Err()));
      default: break;
    }
  }
  // Out of bytes before the value ended: one more space completes a trailing number or keyword;
  // otherwise blank text gives EOF and cut-off text such as [1, gives unexpected EOF.
  if (!complete && sc.Step(' ') != kEnd) {
    bool blank = std::all_of(text.begin(), text.end(), [](char c) { return IsSpace(static_cast<unsigned char>(c)); });
    return base::Fail(blank ? ErrEOF() : ErrUnexpectedEOF());
  }
  return Builder(text.substr(0, end)).Build();
}

// ---------------------------------------------------------------------------
// Writing

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // start marks the first byte not yet copied, so runs of plain bytes go out in one append.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (r == 0xFFFD && n == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped, r & 0xF giving their last digit, since JavaScript treats them
    // as line breaks.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r & 0xF];
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

void Writer::Newline(size_t depth) {
  out_ += '\n';
  for (size_t d = 0; d < depth; ++d) out_ += indent_;
}

// counts_ holds one element count per open container: a comma goes before all but the first
// element, and indented output starts each element on a new line; right after a key nothing is
// added.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (!indent_.empty()) Newline(counts_.size());
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  counts_.push_back(0);
}

void Writer::EndObject() {
  size_t n = counts_.back();
  counts_.pop_back();
  // A non-empty container closes on its own line at the parent's depth; an empty one stays {} or
  // [].
  if (n > 0 && !indent_.empty()) Newline(counts_.size());
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void Writer::EndArray() {
  size_t n = counts_.back();
  counts_.pop_back();
  if (n > 0 && !indent_.empty()) Newline(counts_.size());
  out_ += ']';
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
}

void Writer::Uint(uint64_t n) {
  BeforeValue();
  out_ += std::to_string(n);
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Number(std::string_view literal) {
  BeforeValue();
  out_ += literal;
}

// Inserts already-encoded JSON: the Scanner's ops tell white space outside strings, which is
// dropped, from bytes inside tokens, which are kept.
void Writer::Raw(std::string_view json) {
  BeforeValue();
  // Compacted, with the same HTML-safe escapes inside strings as the encoder's.
  Scanner sc;
  size_t start = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    // These bytes can occur only inside strings in valid JSON, so escaping them keeps the text
    // valid.
    if (c == '<' || c == '>' || c == '&') {
      out_.append(json.substr(start, i - start));
      out_ += "\\u00";
      out_ += kHex[c >> 4];
      out_ += kHex[c & 0xF];
      start = i + 1;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 of U+2028 and U+2029; masking bit 0 matches both, and
    // the last byte's low digit, 8 or 9, completes the escape.
    if (c == 0xE2 && i + 2 < json.size() && static_cast<unsigned char>(json[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(json[i + 2]) & ~1u) == 0xA8) {
      out_.append(json.substr(start, i - start));
      out_ += "\\u202";
      out_ += kHex[json[i + 2] & 0xF];
      start = i + 3;
    }
    Op op = sc.Step(c);
    // kSkipSpace, kEnd and kError: the run before the byte is flushed and start moves past it,
    // leaving the byte out.
    if (op >= kSkipSpace) {
      if (start < i) out_.append(json.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < json.size()) out_.append(json.substr(start));
}

void Writer::Write(const Value& v) {
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> open;
  auto emit = [&](const Value& x) {
    switch (x.kind()) {
      case Value::Kind::Null: Null(); break;
      case Value::Kind::Bool: Bool(x.AsBool()); break;
      case Value::Kind::Number: Number(x.Text()); break;
      case Value::Kind::String: String(x.Text()); break;
      case Value::Kind::Array:
        BeginArray();
        open.push_back({&x, 0});
        break;
      case Value::Kind::Object:
        BeginObject();
        open.push_back({&x, 0});
        break;
    }
  };
  emit(v);
  while (!open.empty()) {
    // f refers into open, which emit may grow, so f.next is advanced and x saved before emit runs.
    Frame& f = open.back();
    const Value* x = f.v;
    if (f.next == x->size()) {
      if (x->IsObject()) {
        EndObject();
      } else {
        EndArray();
      }
      open.pop_back();
      continue;
    }
    size_t i = f.next++;
    if (x->IsObject()) Key(x->Key(i));
    emit(x->at(i));
  }
}

std::string Marshal(const Value& v) {
  Writer w;
  w.Write(v);
  return w.Take();
}

std::string MarshalIndent(const Value& v, std::string_view indent) {
  Writer w(indent);
  w.Write(v);
  return w.Take();
}

// ---------------------------------------------------------------------------
// Records

namespace detail {

void Ctx::TypeError(std::string_view what, const std::string& goType) {
  // Keeps only the first type error; later ones are ignored.
  if (first) return;
  std::string type = renamed.empty() ? goType : std::string(renamed);
  std::string text = "json: cannot unmarshal " + std::string(what);
  if (!structName.empty() || !fieldStack.empty()) {
    // With structName Config and fieldStack {transit, probe_ms} the text reads into Go struct
    // field Config.transit.probe_ms of type followed by the type.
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

std::string_view Ctx::KindName(const Value& v) {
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

// Decimal digits only, no sign or space; an empty string fails, leading zeros are allowed.
std::optional<uint64_t> ParseUint(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks n*10+d > max without overflow: with max 255, 256 fails at n 25 because (255-6)/10 is
    // 24, while 255 passes as (255-5)/10 is 25.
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
  // The magnitude of min, computed without overflow: for INT64_MIN, -(min+1) is INT64_MAX and
  // adding 1 gives 2^63 in unsigned arithmetic.
  uint64_t limit = neg ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  auto n = ParseUint(s, limit);
  if (!n) return std::nullopt;
  // Negates via -(n-1)-1 so that 2^63 becomes INT64_MIN without overflowing; -0 gives 0.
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
    // The only runes that fold onto ASCII letters: İ ı ſ and the Kelvin sign.
    switch (r) {
      case 0x130:
      case 0x131: out += 'I'; break;
      case 0x17F: out += 'S'; break;
      case 0x212A: out += 'K'; break;
      default: AppendRune(out, r);
    }
    i += n;
  }
  return out;
}

// An exact key match wins; only then is the folded key compared, the first field in table order
// taking it, so Public_Key finds public_key.
const FieldEntry* FindField(const std::vector<FieldEntry>& table, std::string_view key) {
  for (const FieldEntry& f : table) {
    if (f.key == key) return &f;
  }
  std::string folded = FoldKey(key);
  for (const FieldEntry& f : table) {
    if (f.folded == folded) return &f;
  }
  return nullptr;
}

std::string_view ShortName(std::string_view goName) {
  size_t dot = goName.rfind('.');
  return dot == std::string_view::npos ? goName : goName.substr(dot + 1);
}

}  // namespace detail

}  // namespace json
