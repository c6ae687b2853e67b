/*
 * Produces JSON text from calls made in document order, or from a whole Value through Write, which
 * drives the same calls. Every value method begins with BeforeValue, which uses the per-container
 * counts_ and the afterKey_ flag to decide on a comma and, when an indent is set, a line break.
 * Strings are escaped by AppendQuoted. Raw copies a JSON text through the scanner, dropping each
 * byte the scanner reports as outside any value.
 */
#include "json/json_writer.h"

#include "base/utf8.h"
#include "json/json_scanner.h"

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A run of bytes needing no escape is tracked by start and appended whole when an escape or
      // the end is reached.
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

void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  // Post-increment gives the first item no comma and every later one a comma.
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
  // An empty container stays {} or [] with no line break. Otherwise the closing bracket goes on
  // its own line at the parent's depth.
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
  // The value that follows skips BeforeValue's comma and newline, so it stays on the key's line.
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

void Writer::Raw(std::string_view json) {
  BeforeValue();
  // Compacted, with the same HTML-safe escapes inside strings as the encoder's.
  detail::Scanner sc;
  size_t start = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    if (c == '<' || c == '>' || c == '&') {
      out_.append(json.substr(start, i - start));
      out_ += "\\u00";
      out_ += kHex[c >> 4];
      out_ += kHex[c & 0xF];
      start = i + 1;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. Masking the low bit matches
    // both, and the third byte's low nibble supplies the final 8 or 9.
    if (c == 0xE2 && i + 2 < json.size() && static_cast<unsigned char>(json[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(json[i + 2]) & ~1u) == 0xA8) {
      out_.append(json.substr(start, i - start));
      out_ += "\\u202";
      out_ += kHex[json[i + 2] & 0xF];
      start = i + 3;
    }
    // SkipSpace, End and Error all drop the byte: the run before it is flushed and start moves
    // past it.
    if (sc.Step(c) >= detail::Op::SkipSpace) {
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
    // f refers into open, which emit may grow. next is advanced before emit runs, so f is never
    // used after a reallocation.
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

}  // namespace json
