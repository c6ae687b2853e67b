#include "agent/script.h"
#include "target/script_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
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
using testtools::ReadFile;
using testtools::TempDir;

// 100 numbered lines of 10 bytes: 1,000 bytes in all.
const char* kThousandBytes =
    "i=0; while [ $i -lt 100 ]; do printf '%09d\\n' $i; i=$((i+1)); done\n";

// The real runner, with the apply script's time limit unless told.
base::Status runScript(std::string_view script, const std::string& path,
                       std::chrono::seconds limit = target::kScriptTimeout) {
  return target::SystemScriptRunner().runScript(script, path, limit);
}

std::string numberedLines(int from, int to) {
  std::string out;
  char buf[16];
  for (int i = from; i < to; ++i) {
    snprintf(buf, sizeof buf, "%09d\n", i);
    out += buf;
  }
  return out;
}

TEST(ScriptTest, LanIfOf) {
  EXPECT_EQ(agent::lanIfOf("eth1", "br-x"), "eth1");
  EXPECT_EQ(agent::lanIfOf("", "br-x"), "br-x");
  EXPECT_EQ(agent::lanIfOf("", ""), "br-lan");
}

TEST(ScriptTest, Tail) {
  std::string exact(800, 'x');
  EXPECT_EQ(target::tail(exact), exact);
  EXPECT_EQ(target::tail(""), "");
  std::string longer = "ab" + exact;
  EXPECT_EQ(target::tail(longer), "…" + exact);
  // The cut counts bytes, even inside a character.
  std::string wide = "中" + std::string(799, 'y');
  EXPECT_EQ(target::tail(wide), "…" + wide.substr(2));
}

TEST(ScriptTest, RunResults) {
  struct Case {
    std::string name;
    std::string script;
    bool ok;
    std::string want;
  } cases[] = {
      {"success", "echo quiet\nexit 0\n", true, ""},
      {"exit 3 after 1000 bytes", std::string(kThousandBytes) + "exit 3\n", false,
       "exit status 3\n…" + numberedLines(20, 100)},
      {"exit 1 silent", "exit 1\n", false, "exit status 1\n"},
      {"exactly 800 bytes", "i=0; while [ $i -lt 80 ]; do printf '%09d\\n' $i >&2; i=$((i+1)); done\nexit 2\n",
       false, "exit status 2\n" + numberedLines(0, 80)},
      {"killed", "echo before; kill -KILL $$\n", false, "signal: killed\nbefore\n"},
  };
  TempDir dir;
  const std::string path = dir.File("apply.sh");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runScript(c.script, path);
    EXPECT_EQ(ReadFile(path), c.script);
    if (c.ok) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
      EXPECT_FALSE(r.error().Unwrap().has_value());
    }
  }
}

TEST(ScriptTest, HugeOutputStaysSmall) {
  TempDir dir;
  const std::string path = dir.File("apply.sh");
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  auto r = runScript("head -c 100000000 /dev/zero | tr '\\0' z\necho end\nexit 4\n", path);
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "exit status 4\n…" + std::string(796, 'z') + "end\n");
  // Peak resident size (KiB) grows by far less than the 100 MB that went through.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
}

TEST(ScriptTest, NoInheritedDescriptor) {
  TempDir dir;
  const std::string path = dir.File("apply.sh");
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto r = runScript("[ -e /proc/$$/fd/" + std::to_string(stray) +
                                " ] && echo inherited\n[ -e /proc/$$/fd/0 ] && echo stdin\nexit 1\n",
                            path);
  close(stray);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "exit status 1\nstdin\n");
}

TEST(ScriptTest, FileIsOursAndNeverASymlink) {
  TempDir dir;
  const fs::path path = dir.File("apply.sh");
  const fs::path target = dir.File("target");
  std::ofstream(target) << "keep me\n";

  // A symlink at the path is replaced, its target left alone.
  fs::create_symlink(target, path);
  ASSERT_TRUE(runScript("exit 0\n", path.string()).has_value());
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(target), "keep me\n");
  EXPECT_EQ(ReadFile(path), "exit 0\n");

  // An existing file of ours is truncated and gets mode 0700.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_TRUE(runScript("true\n", path.string()).has_value());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(ReadFile(path), "true\n");

  // A FIFO planted at the path neither blocks nor receives the script.
  fs::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  ASSERT_TRUE(runScript("exit 0\n", path.string()).has_value());
  EXPECT_TRUE(fs::is_regular_file(path));

  // A hard link to another file: that file keeps its content and its mode.
  fs::remove(path);
  fs::permissions(target, fs::perms(0644));
  fs::create_hard_link(target, path);
  ASSERT_TRUE(runScript("exit 0\n", path.string()).has_value());
  EXPECT_EQ(ReadFile(target), "keep me\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::hard_link_count(path), 1u);

  // Someone else's file is removed and created anew as ours.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(runScript("exit 0\n", path.string()).has_value());
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(ScriptTest, DirectoryIsOursAlone) {
  // The script's directory is made the agent's own (0700, not a link) before
  // the script is written: a symlink there to another directory is replaced.
  TempDir dir;
  const fs::path other = dir.File("other");
  fs::create_directory(other);
  fs::create_directory_symlink(other, dir.File("run"));
  ASSERT_TRUE(runScript("exit 0\n", dir.File("run/apply.sh")).has_value());
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_FALSE(fs::is_symlink(dir.File("run")));
  EXPECT_EQ(fs::status(dir.File("run")).permissions(), fs::perms(0700));
  EXPECT_EQ(ReadFile(dir.File("run/apply.sh")), "exit 0\n");
}

TEST(ScriptTest, TimeLimit) {
  TempDir dir;
  auto r = runScript("echo before\nsleep 300 &\nwait\n", dir.File("apply.sh"), std::chrono::seconds(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "脚本超过 1 秒未结束，已终止\nbefore\n");
}

TEST(ScriptTest, WriteFailure) {
  // The directory is made when missing, but not its parents.
  auto r = runScript("exit 0\n", "/nonexistent-va-dir/run/apply.sh");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "写脚本失败：mkdir /nonexistent-va-dir/run: no such file or directory");
  ASSERT_TRUE(r.error().Unwrap().has_value());
  EXPECT_EQ(r.error().Unwrap()->Text(), "mkdir /nonexistent-va-dir/run: no such file or directory");
}

}  // namespace
