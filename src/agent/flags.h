// Command-line flags with the usual single-dash rules: -name or --name,
// -name=value or -name value for text flags, -name or -name=bool for switches;
// parsing stops at the first non-flag, a lone "-" or "--".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace agent {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a flag bound to target, which receives def at once.
  void String(std::string* target, const std::string& name, const std::string& def,
              const std::string& usage);
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);

  // Parses args (without the program name). Help and errors append their
  // text (the error line, then the usage list) to *out.
  Outcome Parse(const std::vector<std::string>& args, std::string* out);
  // "Usage of <program>:" and each flag sorted by name.
  std::string Usage() const;
  // What is left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    bool isBool = false;
    std::string* str = nullptr;
    bool* flag = nullptr;
    std::string def;
    std::string usage;
  };
  Outcome fail(const std::string& msg, std::string* out) const;

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace agent
