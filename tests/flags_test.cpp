/*
 * Drives agent::FlagSet through a table of argument lists and checks the outcome, the text written
 * to out, both flag values and the leftover arguments. parse builds a new set for each case with a
 * string flag c and a bool flag check, so every case starts from their defaults. Help and errors
 * both write the usage text to out; errors put a one-line reason before it.
 */
#include "agent/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Parsed {
  agent::FlagSet::Outcome outcome;
  std::string out;
  std::string c;
  bool check;
  std::vector<std::string> rest;
};

// Flags are registered with pointers into p, so Parse writes the values there. Args is read only
// after Parse has run.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p{};
  agent::FlagSet fs("prog");
  fs.String(&p.c, "c", "/etc/x.json", "path");
  fs.Bool(&p.check, "check", false, "dry run");
  p.outcome = fs.Parse(args, &p.out);
  p.rest = fs.Args();
  return p;
}

TEST(FlagsTest, Parse) {
  using O = agent::FlagSet::Outcome;
  const std::string usage =
      "Usage of prog:\n  -c string\n    \tpath (default \"/etc/x.json\")\n  -check\n    \tdry run\n";
  // Cases worth noting: -c takes the next argument even when it looks like a flag. Parsing stops
  // at the first non-flag or at a lone -, and a -- is dropped. A bool takes a value only after =,
  // so false after -check is left over. -h or --help wins even before an unknown flag.
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string c;
    bool check;
    std::vector<std::string> rest;
    std::string out;
  } cases[] = {
      {{}, O::Ok, "/etc/x.json", false, {}, ""},
      {{"-c", "a", "-check"}, O::Ok, "a", true, {}, ""},
      {{"--c=b", "--check=false"}, O::Ok, "b", false, {}, ""},
      {{"-c=", "-check=T"}, O::Ok, "", true, {}, ""},
      {{"-c", "-check"}, O::Ok, "-check", false, {}, ""},
      {{"-c", "a", "-c", "b"}, O::Ok, "b", false, {}, ""},
      {{"-check", "x", "-c", "b"}, O::Ok, "/etc/x.json", true, {"x", "-c", "b"}, ""},
      {{"-", "-check"}, O::Ok, "/etc/x.json", false, {"-", "-check"}, ""},
      {{"--", "-check"}, O::Ok, "/etc/x.json", false, {"-check"}, ""},
      {{"-check", "false"}, O::Ok, "/etc/x.json", true, {"false"}, ""},
      {{"-h"}, O::Help, "/etc/x.json", false, {}, usage},
      {{"--help", "-x"}, O::Help, "/etc/x.json", false, {}, usage},
      {{"-x"}, O::Error, "/etc/x.json", false, {}, "flag provided but not defined: -x\n" + usage},
      {{"-c"}, O::Error, "/etc/x.json", false, {}, "flag needs an argument: -c\n" + usage},
      {{"-check=yes"}, O::Error, "/etc/x.json", false, {},
       "invalid boolean value \"yes\" for -check: parse error\n" + usage},
      {{"---c"}, O::Error, "/etc/x.json", false, {}, "bad flag syntax: ---c\n" + usage},
      {{"-=c"}, O::Error, "/etc/x.json", false, {}, "bad flag syntax: -=c\n" + usage},
  };
  for (const auto& c : cases) {
    std::string name;
    // Brackets make empty and dashed arguments visible in the trace, so [-c=] and [] cannot be
    // confused.
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.out, c.out);
    // Flag values and leftovers are compared only on Ok; on Help and Error only the outcome and
    // the text are checked.
    if (c.outcome == O::Ok) {
      EXPECT_EQ(p.c, c.c);
      EXPECT_EQ(p.check, c.check);
      EXPECT_EQ(p.rest, c.rest);
    }
  }
}

}  // namespace
