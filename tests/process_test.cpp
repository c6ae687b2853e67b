#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testtools::TempDir;

void writeExecutable(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

// Sets PATH for the scope of one test.
struct PathGuard {
  std::string old;
  explicit PathGuard(const std::string& path) : old(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old.c_str(), 1); }
};

TEST(ProcessTest, ExitTexts) {
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = base::Run({"/bin/sh", "-c", c.script});
    if (c.want.empty()) {
      EXPECT_FALSE(r.err.has_value());
    } else {
      ASSERT_TRUE(r.err.has_value());
      EXPECT_EQ(r.err->Text(), c.want);
    }
  }
}

TEST(ProcessTest, OutputCaptureAndMerge) {
  const char* script = "echo one; echo two >&2; echo three";
  auto merged = base::Run({"/bin/sh", "-c", script}, {.mergeStderr = true});
  EXPECT_EQ(merged.output, "one\ntwo\nthree\n");
  EXPECT_EQ(merged.total, 14u);
  auto plain = base::Run({"/bin/sh", "-c", script});
  EXPECT_EQ(plain.output, "one\nthree\n");
  // Standard input is the null device: read gets end of file at once.
  auto in = base::Run({"/bin/sh", "-c", "cat; echo done"});
  EXPECT_EQ(in.output, "done\n");
}

TEST(ProcessTest, KeepLast) {
  auto r = base::Run({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; printf xyz"},
                     {.keepLast = 5});
  EXPECT_EQ(r.output, "aaxyz");
  EXPECT_EQ(r.total, 300003u);
}

TEST(ProcessTest, LookPathSkipsRelativeEntries) {
  TempDir abs;
  TempDir cwdDir;
  writeExecutable(abs.File("va-tool"), "#!/bin/sh\necho absolute\n");
  writeExecutable(cwdDir.File("va-tool"), "#!/bin/sh\necho relative\n");
  std::ofstream(abs.File("va-plain")) << "not executable\n";
  fs::create_directory(abs.File("va-dir"));
  auto oldCwd = fs::current_path();
  fs::current_path(cwdDir.path());
  {
    PathGuard g(".::va-rel:" + abs.path());
    auto p = base::LookPath("va-tool");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, abs.File("va-tool"));
    EXPECT_EQ(base::Run({"va-tool"}).output, "absolute\n");
    for (const char* name : {"va-plain", "va-dir", "va-missing"}) {
      SCOPED_TRACE(name);
      auto miss = base::LookPath(name);
      ASSERT_FALSE(miss.has_value());
      EXPECT_EQ(miss.error().Text(),
                std::string("exec: \"") + name + "\": executable file not found in $PATH");
    }
  }
  {
    PathGuard g(".");
    EXPECT_FALSE(base::LookPath("va-tool").has_value());
    auto r = base::Run({"va-tool"});
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->Text(), "exec: \"va-tool\": executable file not found in $PATH");
  }
  fs::current_path(oldCwd);
  auto slash = base::Run({"/nonexistent/va-sh"});
  ASSERT_TRUE(slash.err.has_value());
  EXPECT_EQ(slash.err->Text(),
            "exec: \"/nonexistent/va-sh\": stat /nonexistent/va-sh: no such file or directory");
}

TEST(ProcessTest, CleanChild) {
  // A descriptor without close-on-exec, a blocked and an ignored signal: the
  // child sees none of them.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  sigset_t usr1;
  sigset_t old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  struct sigaction ign {};
  struct sigaction oldPipe {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);

  // The shell's own glob opens a descriptor, so ask for ours by number. The
  // shell reads its status itself: while it starts a command it blocks every
  // signal for a moment, and a command reading the shell's status from
  // outside could see that moment.
  std::string script = "for fd in 0 1 2 " + std::to_string(stray) +
                       "; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; "
                       "while IFS= read -r l; do case $l in SigBlk:*|SigIgn:*) echo \"$l\";; esac; "
                       "done </proc/$$/status";
  auto r = base::Run({"/bin/sh", "-c", script});

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(stray);
  ASSERT_FALSE(r.err.has_value()) << r.err->Text();
  std::istringstream lines(r.output);
  std::string line;
  std::string fds;
  uint64_t blocked = 1;
  uint64_t ignored = 1;
  while (std::getline(lines, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      blocked = std::stoull(line.substr(8), nullptr, 16);
    } else if (line.rfind("SigIgn:", 0) == 0) {
      ignored = std::stoull(line.substr(8), nullptr, 16);
    } else {
      fds += line + " ";
    }
  }
  EXPECT_EQ(fds, "0 1 2 ");
  EXPECT_EQ(blocked, 0u);
  // Signals 32 and 33 belong to the C library, which keeps them away from
  // the child in its own way; the others all have their default action.
  EXPECT_EQ(ignored & ~uint64_t{0x180000000}, 0u);
}

// True once pid has ended (gone, or a zombie waiting for its new parent),
// looking for at most ten seconds.
bool endsSoon(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 1000; ++i) {
    std::string text = testtools::ReadFile(stat);
    size_t paren = text.rfind(')');
    if (text.empty() || (paren != std::string::npos && text.compare(paren + 2, 1, "Z") == 0)) return true;
    usleep(10'000);
  }
  return false;
}

TEST(ProcessTest, TimeoutKillsTheWholeGroup) {
  struct Case {
    std::string name;
    std::string script;  // writes the pid of a background child to $1
    bool timedOut;
    std::string err;
    std::string output;
  } cases[] = {
      {"ends in time", "echo $$ > \"$1\"; echo done", false, "", "done\n"},
      {"child holds the output", "echo before; sleep 300 & echo $! > \"$1\"; wait", true, "signal: killed",
       "before\n"},
      {"output closed, still running", "sleep 300 >/dev/null 2>&1 & echo $! > \"$1\"; exec >/dev/null 2>&1; wait",
       true, "signal: killed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pidFile = dir.File("pid");
    auto r = base::Run({"/bin/sh", "-c", c.script, "sh", pidFile},
                       {.mergeStderr = true, .timeout = std::chrono::milliseconds(500)});
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.err ? r.err->Text() : "", c.err);
    EXPECT_EQ(r.output, c.output);
    std::string pid = testtools::ReadFile(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(endsSoon(std::stoi(pid)));
  }
}

}  // namespace
