/*
 * Formats Go-style verbs over type-erased arguments. FormatArgs walks the format once and takes
 * one argument per verb, handing each to FormatOne. FormatOne falls back to Go's
 * %!verb(type=value) marker when the verb does not suit the value, and missing or leftover
 * arguments get markers of their own. ErrorArgs reuses FormatArgs and makes the first %w error the
 * cause. Quote escapes text, and IsPrint decides which runes it shows as they are.
 */
#include "base/format.h"

#include <cstdio>

#include "base/utf8.h"

namespace base {
namespace {

// Go's unicode.IsPrint, approximated by the classes that matter in practice:
// controls, separators other than ASCII space, format characters, private use
// and non-characters are not printable.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x061C || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane; 0x1FFFE and 0x1FFFF, for example, both give
  // 0xFFFE after masking.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendHex(std::string& out, unsigned v, int digits) {
  static const char* kHex = "0123456789abcdef";
  // Writes the low digits*4 bits, most significant nibble first, and drops any higher bits; v=0x1F
  // with 2 digits gives 1f.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

std::string TypeName(const FmtArg& a) {
  // The case numbers are the variant's alternative indices, so they must follow any change to its
  // order.
  switch (a.v.index()) {
    case 0: return "string";
    case 1: return "int";
    case 2: return "uint";
    case 3: return "bool";
    case 4: return "*errors.errorString";
    case 5: return "[]string";
    default: return "[]int";
  }
}

std::string Plain(const FmtArg& a) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e.Text(); }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string out = "[";
      // Elements go inside brackets with one space between them, so {a, b} gives [a b].
      for (size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + l[i];
      return out + "]";
    }
    std::string operator()(const std::vector<int64_t>& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + std::to_string(l[i]);
      return out + "]";
    }
  };
  return std::visit(V{}, a.v);
}

std::string BadVerb(char verb, const FmtArg& a) {
  return std::string("%!") + verb + "(" + TypeName(a) + "=" + Plain(a) + ")";
}

std::string FormatOne(char verb, const FmtArg& a) {
  switch (verb) {
    case 'v':
      return Plain(a);
    case 's':
      // %s on a number, a flag or an integer list gives the bad-verb marker; 5 gives %!s(int=5).
      if (std::holds_alternative<int64_t>(a.v) || std::holds_alternative<uint64_t>(a.v) ||
          std::holds_alternative<bool>(a.v) || std::holds_alternative<std::vector<int64_t>>(a.v))
        return BadVerb(verb, a);
      return Plain(a);
    case 'd':
      if (std::holds_alternative<int64_t>(a.v) || std::holds_alternative<uint64_t>(a.v) ||
          std::holds_alternative<std::vector<int64_t>>(a.v))
        return Plain(a);
      return BadVerb(verb, a);
    case 'q':
      if (const auto* s = std::get_if<std::string>(&a.v)) return Quote(*s);
      if (const auto* e = std::get_if<Error>(&a.v)) return Quote(e->Text());
      if (const auto* l = std::get_if<std::vector<std::string>>(&a.v)) {
        std::string out = "[";
        for (size_t i = 0; i < l->size(); ++i) out += (i ? " " : "") + Quote((*l)[i]);
        return out + "]";
      }
      return BadVerb(verb, a);
    default:
      return BadVerb(verb, a);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    // A replacement rune one byte wide marks a byte that did not decode, so that byte is shown as
    // \xNN; a real U+FFFD is three bytes wide and is printed as it is.
    if (r == 0xFFFD && w == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, w));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(w);
  }
  return out + "\"";
}

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args, int* wrapped) {
  if (wrapped) *wrapped = -1;
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    // A trailing % consumes no argument, so any arguments left over are also reported as EXTRA
    // after this marker.
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A missing argument does not advance next, so every verb after it also reports MISSING.
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next];
    if (verb == 'w') {
      // Only the first %w whose argument is an Error splices in its text, and only when the caller
      // asks for the index. Sprintf and SprintfRuntime pass no pointer, so their %w always gives
      // the bad-verb marker.
      if (wrapped && *wrapped < 0 && std::holds_alternative<Error>(a.v)) {
        *wrapped = static_cast<int>(next);
        out += std::get<Error>(a.v).Text();
      } else {
        out += BadVerb(verb, a);
      }
    } else {
      out += FormatOne(verb, a);
    }
    // Every verb except %% consumes an argument, even when it is printed as a bad-verb marker.
    ++next;
  }
  // Format "a" with 1 and "x" gives a%!(EXTRA int=1, string=x).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next; i < args.size(); ++i) {
      if (i > next) out += ", ";
      out += TypeName(args[i]) + "=" + Plain(args[i]);
    }
    out += ")";
  }
  return out;
}

Error ErrorArgs(std::string_view fmt, std::span<const FmtArg> args) {
  int w = -1;
  std::string text = FormatArgs(fmt, args, &w);
  // FormatArgs sets w only for an argument that holds an Error, so this get cannot throw.
  if (w >= 0) return Error::Wrap(std::move(text), std::get<Error>(args[w].v));
  return Error::New(std::move(text));
}

}  // namespace base
