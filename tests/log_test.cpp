/*
 * Checks that base::LogLine puts each message on exactly one stderr line: inner breaks and control
 * bytes become backslash escapes, one trailing newline is kept rather than doubled, and an empty
 * message still gives a newline.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using testtools::ReadFile;
using testtools::TempDir;

// What one LogLine call writes to standard error, without the time stamp.
std::string Logged(const std::string& msg) {
  TempDir dir;
  const std::string path = dir.File("stderr");
  // stderr is pointed at a temp file for the call, then restored from saved, so the bytes LogLine
  // wrote can be read back.
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  base::LogLine(msg);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  std::string out = ReadFile(path);
  const std::string prefix = "va-duvov: 2006/01/02 15:04:05 ";
  // Only the prefix's length counts: that many leading bytes are cut unread, and shorter output is
  // tagged SHORT: so the case fails.
  return out.size() < prefix.size() ? "SHORT: " + out : out.substr(prefix.size());
}

TEST(Log, OneCallIsOneLine) {
  struct Case {
    std::string msg, want;
  };
  const Case cases[] = {
      {"收到退出信号", "收到退出信号\n"},
      {"ends with a break\n", "ends with a break\n"},
      {"site\nva-duvov: 2024/01/01 00:00:00 forged", "site\\nva-duvov: 2024/01/01 00:00:00 forged\n"},
      {"a\rb\tc", "a\\rb\\tc\n"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f\n"},
      {"exit status 1\nline 1\nline 2\n", "exit status 1\\nline 1\\nline 2\n"},
      {"quoted \"a\\nb\" stays", "quoted \"a\\nb\" stays\n"},
      {"", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(Logged(c.msg), c.want);
  }
}

}  // namespace
