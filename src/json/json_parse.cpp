/*
 * Turns JSON text into a Value document in two passes. The scanner first checks the syntax byte by
 * byte: Check covers the whole text, CheckFirst only the first value. Builder then walks the
 * accepted bytes once, using an explicit stack of open containers instead of recursion, and does
 * no error checking of its own. ParseFirst hands it only the prefix that ends with the first
 * value. Unquote decodes string bodies for both the builder and the in-place Node reader.
 */
#include "json/json_parse.h"

#include <algorithm>

#include "base/utf8.h"
#include "json/json_node.h"
#include "json/json_scanner.h"

namespace json {

namespace {

// \uXXXX at the start of s, or -1.
int32_t GetU4(std::string_view s) {
  // Returning -1 instead of failing lets Unquote treat a missing or malformed low surrogate as out
  // of range.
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

}  // namespace

namespace detail {

std::string Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // Checked text guarantees a byte after the backslash; the default case covers the escapes
      // that stand for themselves, such as quote, backslash and slash.
      char e = s[i + 1];
      switch (e) {
        case 'b': out += '\b'; i += 2; continue;
        case 'f': out += '\f'; i += 2; continue;
        case 'n': out += '\n'; i += 2; continue;
        case 'r': out += '\r'; i += 2; continue;
        case 't': out += '\t'; i += 2; continue;
        case 'u': break;
        default: out += e; i += 2; continue;
      }
      char32_t r = static_cast<char32_t>(GetU4(s.substr(i)));
      i += 6;
      if (r >= 0xD800 && r < 0xE000) {
        int32_t r2 = GetU4(s.substr(i));
        if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
          i += 6;
          base::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00));
          continue;
        }
        r = 0xFFFD;
      }
      base::AppendRune(out, r);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      auto [r, n] = base::DecodeRune(s.substr(i));
      // An invalid byte decodes as U+FFFD of width one; a real U+FFFD in the input is three bytes
      // wide and is copied through unchanged.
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

// Builds the document of a text that the checker accepted, without recursion.
class Builder {
 public:
  explicit Builder(std::string_view s) : s_(s) {}

  Value Build() {
    // Containers being filled, innermost last; each finished value goes into its parent's items_,
    // or becomes root when nothing is open.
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
        v.begin_ = i_++;
        SkipSpace();
        // An empty container is finished at once. Otherwise it is pushed, and for an object its
        // first key and colon are consumed so that the loop next reads a value.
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
        // Within a container a value is followed by a comma or a closing bracket. A bracket
        // finishes the innermost container, and the loop repeats because that may also close its
        // parent.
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
    size_t start = ++i_;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    // Leaves i_ just past the closing quote; the returned body excludes both quotes.
    return s_.substr(start, i_++ - start);
  }

  void ReadKey(Value& obj) {
    SkipSpace();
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
      // The scanner already checked the literal, so only its first letter is looked at: true takes
      // 4 bytes, false 5.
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

}  // namespace detail

const base::Error& ErrEOF() {
  // One static instance, so callers can compare the returned error by identity.
  static const base::Error err = base::Error::New("EOF");
  return err;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error err = base::Error::New("unexpected EOF");
  return err;
}

base::Status Check(std::string_view text) {
  detail::Scanner sc;
  for (unsigned char c : text) {
    if (sc.Step(c) == detail::Op::Error) return base::Fail(base::Error::New(sc.Err()));
  }
  // Eof reports a value cut off at the end of the text, or a text with no value at all.
  if (sc.Eof() == detail::Op::Error) return base::Fail(base::Error::New(sc.Err()));
  return {};
}

base::Result<size_t> CheckFirst(std::string_view text) {
  detail::Scanner sc;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (sc.Step(static_cast<unsigned char>(text[i]))) {
      case detail::Op::End:
        // Seen only at the byte after a literal.
        return i;
      case detail::Op::EndObject:
      case detail::Op::EndArray:
        // A closing bracket ends the first value only when it brings depth back to zero.
        if (sc.Depth() == 0) return i + 1;
        break;
      case detail::Op::Error: return base::Fail(base::Error::New(sc.Err()));
      default: break;
    }
  }
  // One extra space ends a pending top-level literal, since a number at the very end has no byte
  // after it. Anything other than End means the value is absent or incomplete; an all-white-space
  // text tells the two apart.
  if (sc.Step(' ') != detail::Op::End) {
    bool blank =
        std::all_of(text.begin(), text.end(), [](char c) { return detail::IsSpace(static_cast<unsigned char>(c)); });
    return base::Fail(blank ? ErrEOF() : ErrUnexpectedEOF());
  }
  return text.size();
}

base::Result<Value> Parse(std::string_view text) {
  VA_TRY(Check(text));
  return detail::Builder(text).Build();
}

base::Result<Value> ParseFirst(std::string_view text) {
  size_t end = VA_TRY(CheckFirst(text));
  // Only bytes up to the first value's end reach the builder, so trailing text is never parsed.
  return detail::Builder(text.substr(0, end)).Build();
}

}  // namespace json
