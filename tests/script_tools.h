// Test helpers for generated scripts and rule sets: check shell text with the
// real shells and shellcheck, compare with golden files, and give a test a
// network namespace of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace testtools {

// Checks a shell script with dash -n, busybox sh -n and shellcheck -s sh;
// returns the complaints, empty when all three accept it.
inline std::string ShellComplaints(const std::string& script) {
  TempDir dir;
  const std::string f = dir.File("script.sh");
  WriteFile(f, script);
  std::string complaints;
  for (const std::string& cmd : {"dash -n " + f, "busybox sh -n " + f, "shellcheck -s sh " + f}) {
    RunResult r = Run(cmd);
    if (r.status != 0) complaints += cmd + ":\n" + r.out;
  }
  return complaints;
}

// Compares text with tests/golden/<name>; VA_UPDATE_GOLDEN=1 rewrites the file.
inline void ExpectGolden(const std::string& name, const std::string& text) {
  const std::string path = std::string(VA_SOURCE_DIR) + "/tests/golden/" + name;
  const char* update = getenv("VA_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    WriteFile(path, text);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; run with VA_UPDATE_GOLDEN=1";
  EXPECT_EQ(text, ReadFile(path)) << "differs from " << path;
}

// A network namespace with a name unique to this process, deleted at the end.
class Netns {
 public:
  Netns() {
    static std::atomic<int> seq{0};
    name_ = "va_ow_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    ok_ = Run("ip netns add " + name_).status == 0;
  }
  ~Netns() {
    if (ok_) Run("ip netns delete " + name_);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // The command line that runs cmd (one shell word list) inside the namespace.
  std::string Exec(const std::string& cmd) const { return "timeout 60 ip netns exec " + name_ + " " + cmd; }
  RunResult Sh(const std::string& script) const { return Run(Exec("sh -c " + ShQuote(script))); }

  static std::string ShQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace testtools
