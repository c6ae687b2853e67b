/*
 * Parses command-line flags straight into the caller's variables. String and Bool write the
 * default through the pointer at once and record the flag in a map sorted by name. Parse walks the
 * arguments, looks each name up in that map, writes values through the stored pointers and keeps
 * whatever follows the flags. Usage prints the same sorted map, and fail adds an error line before
 * it, so flags must be registered before Parse is called.
 */
#include "agent/flags.h"

#include <optional>

#include "base/format.h"

namespace agent {

namespace {

// Only these spellings are accepted; any other value gives nothing, and Parse turns that into an
// error.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string* target, const std::string& name, const std::string& def,
                     const std::string& usage) {
  *target = def;
  // Registering a name again replaces its entry; the earlier target keeps the default it was
  // given.
  flags_[name] = Flag{.isBool = false, .str = target, .flag = nullptr, .def = def, .usage = usage};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{.isBool = true,
                      .str = nullptr,
                      .flag = target,
                      .def = def ? "true" : "false",
                      .usage = usage};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    // Each inserted "\n    \t" is six characters, so stepping p by 6 moves past it and the same
    // newline is never found twice.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6)
      usage.replace(p, 1, "\n    \t");
    line += usage;
    if (f.isBool) {
      // A switch shows its default only when it is true, and a text flag only when it is not
      // empty.
      if (f.def != "false") line += " (default " + f.def + ")";
    } else if (!f.def.empty()) {
      line += " (default " + base::Quote(f.def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::fail(const std::string& msg, std::string* out) const {
  *out += msg + "\n" + Usage();
  return Outcome::Error;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* out) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or a word without a leading dash ends the flags and stays in the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      // A bare "--" is consumed, so it does not appear in Args().
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + s, out);
    ++i;
    bool hasValue = false;
    std::string value;
    // "-c=/tmp/a.json" gives the name "c" and the value "/tmp/a.json"; the search starts at 1
    // because name[0] is already known not to be '='.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // "help" and "h" only ask for help when no flag of that name is registered.
      if (name == "help" || name == "h") {
        *out += Usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name, out);
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A switch never takes the next argument: "-check false" sets it true, and "false" then ends
      // parsing.
      if (!hasValue) {
        *f.flag = true;
        continue;
      }
      auto b = parseBool(value);
      if (!b) return fail(base::Sprintf("invalid boolean value %q for -%s: parse error", value, name), out);
      *f.flag = *b;
      continue;
    }
    // The next argument is taken even when it starts with a dash, so "-c -x" sets c to "-x".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name, out);
    *f.str = value;
  }
  // i counts the arguments consumed, including a terminating "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

}  // namespace agent
