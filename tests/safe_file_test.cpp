// The writer of files at fixed names: what a local user can plant at the name
// is moved aside by name, never followed, entered, written or blocked on.
#include "base/safe_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testtools::ReadFile;
using testtools::TempDir;
using testtools::WriteFile;

// One row of the obstacle table. The loop below uses name as the trace label, skips rows with
// needsRoot when the test is not run as root, calls plant before the write and compares aside with
// the single entry found under the obstacle name.
struct Obstacle {
  std::string name;
  // Plants something at path; victim is a file beside it that must not change.
  std::function<void(const std::string& path, const std::string& victim)> plant;
  // The kind that must turn up under path.obstacle.<random>; none when the
  // planted thing is a regular file that the rename simply replaces.
  fs::file_type aside = fs::file_type::none;
  // Set only for rows whose plant calls chown, which needs root; those rows are skipped, not
  // failed, when IsRoot() is false.
  bool needsRoot = false;
};

// Leaves a socket inode at p by binding a Unix stream socket to that name; closing the descriptor
// does not remove the bound name, so the socket file stays as the obstacle.
void plantSocket(const std::string& p) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path has a fixed size and the zeroed struct supplies the terminating zero only if the path
  // is strictly shorter, so a long temporary path fails here instead of being cut.
  ASSERT_LT(p.size(), sizeof a.sun_path);
  p.copy(a.sun_path, p.size());
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(s);
}

// Rows with no aside type (nothing, our file, a hard link, a file of nobody's) expect the rename
// to replace the name with no aside entry and no log line; every other row expects exactly one
// aside entry of its type.
const Obstacle kObstacles[] = {
    {"nothing", [](const std::string&, const std::string&) {}},
    {"a file of ours", [](const std::string& p, const std::string&) { WriteFile(p, "old content\n"); }},
    {"a hard link", [](const std::string& p, const std::string& v) { fs::create_hard_link(v, p); }},
    {"a symlink to a file", [](const std::string& p, const std::string& v) { fs::create_symlink(v, p); },
     fs::file_type::symlink},
    {"a dangling symlink",
     [](const std::string& p, const std::string& v) { fs::create_symlink(v + ".absent", p); },
     fs::file_type::symlink},
    {"a FIFO without a reader",
     [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
     fs::file_type::fifo},
    {"a socket", [](const std::string& p, const std::string&) { plantSocket(p); }, fs::file_type::socket},
    {"a directory with contents",
     [](const std::string& p, const std::string&) {
       fs::create_directory(p);
       WriteFile(p + "/inside", "theirs\n");
     },
     fs::file_type::directory},
    {"a directory of nobody's",
     [](const std::string& p, const std::string&) {
       fs::create_directory(p);
       WriteFile(p + "/inside", "theirs\n");
       // The directory ends up owned by uid and gid 65534 and writable by anyone, so its contents
       // are not ours; the rename must still move it whole.
       ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       ASSERT_EQ(chmod(p.c_str(), 0777), 0);
     },
     fs::file_type::directory, true},
    {"a file of nobody's",
     [](const std::string& p, const std::string&) {
       WriteFile(p, "nobody's\n");
       ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
     },
     fs::file_type::none, true},
};

// Returns the full paths of entries in dir whose names start with name plus ".obstacle."; their
// order is unspecified, which is harmless because callers expect at most one.
std::vector<std::string> asideNames(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.starts_with(name + ".obstacle.")) out.push_back(e.path().string());
  }
  return out;
}

TEST(SafeFile, ObstaclesAreMovedAsideAndTheFileWritten) {
  for (const auto& c : kObstacles) {
    SCOPED_TRACE(c.name);
    // continue rather than GTEST_SKIP so that a non-root run still checks the remaining rows.
    if (c.needsRoot && !testtools::IsRoot()) continue;
    TempDir dir;
    const std::string path = dir.File("health.json");
    const std::string victim = dir.Write("victim", "keep\n");
    c.plant(path, victim);
    std::vector<std::string> logged;
    // exactMode makes the final mode 0644 regardless of the process umask, which the mode check
    // relies on; log captures every message the writer emits.
    const base::SafeWrite opts{.mode = 0644, .exactMode = true, .log = [&](const std::string& m) { logged.push_back(m); }};
    // ok is set only at the end of the lambda, so it stays false unless the write returned both no
    // error and true.
    bool ok = false;
    ASSERT_TRUE(testtools::ReturnsDespiteFifo(
        [&] {
          auto w = base::WriteFileSafely(path, "new\n", opts);
          ok = w.has_value() && *w;
        },
        path));
    ASSERT_TRUE(ok);
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A link count of 1 shows the name now holds a fresh inode; in the hard-link row, the victim's
    // unchanged content shows the shared inode was not written through.
    EXPECT_EQ(st.st_nlink, 1u);
    // Holds even for the file of nobody's, since the old file is replaced by our own new inode
    // rather than rewritten.
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(path), "new\n");
    EXPECT_EQ(ReadFile(victim), "keep\n");

    const auto aside = asideNames(dir.path(), "health.json");
    if (c.aside == fs::file_type::none) {
      EXPECT_TRUE(aside.empty());
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(aside.size(), 1u);
      // The aside name is the base name, ".obstacle." and exactly 16 lowercase hex digits.
      EXPECT_TRUE(std::regex_match(aside[0], std::regex(".*/health\\.json\\.obstacle\\.[0-9a-f]{16}")));
      // symlink_status so that a moved symlink is seen as the link itself, not its target.
      EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.aside);
      if (c.aside == fs::file_type::directory) {
        // The directory's file still being inside shows it was renamed as a whole, not emptied or
        // entered.
        EXPECT_EQ(ReadFile(aside[0] + "/inside"), "theirs\n");
      }
      // Exact vector equality means exactly one message, naming both the original path and the
      // aside path.
      EXPECT_EQ(logged, std::vector<std::string>{path + " 处不是普通文件，已改名为 " + aside[0]});
    }
    // Once moved, the obstacle is not met again.
    logged.clear();
    // The name now holds our regular file, so this write replaces it without a second aside entry
    // or log line.
    ASSERT_TRUE(base::WriteFileSafely(path, "newer\n", opts));
    EXPECT_EQ(ReadFile(path), "newer\n");
    EXPECT_TRUE(logged.empty());
    // Nothing is left behind at a temporary name.
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

// A device node only root can make: it was put there on purpose (a file sent
// to /dev/null) and is neither moved nor written.
TEST(SafeFile, DeviceNodesAreRefused) {
  // Creating a character device with mknod needs root, so the test is skipped otherwise.
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for mknod";
  TempDir dir;
  const std::string path = dir.File("null");
  ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  // Any log message fails the test, because a device node must not be moved aside.
  auto w = base::WriteFileSafely(path, "x", {.log = [](const std::string& m) { ADD_FAILURE() << m; }});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "open " + path + ": operation not supported");
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // One entry means no temporary file and no aside entry was left beside the device.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SafeFile, ModeExactOrLessTheUmask) {
  TempDir dir;
  // With umask 077, the exact write keeps 0644, while the masked one gets 0644 & ~077 = 0600; the
  // old mask is restored before any assertion can return early.
  const mode_t old = umask(077);
  auto exact = base::WriteFileSafely(dir.File("exact"), "x", {.mode = 0644, .exactMode = true});
  auto masked = base::WriteFileSafely(dir.File("masked"), "x", {.mode = 0644});
  umask(old);
  ASSERT_TRUE(exact);
  ASSERT_TRUE(masked);
  EXPECT_EQ(fs::status(dir.File("exact")).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir.File("masked")).permissions(), fs::perms(0600));
}

// A repeat write of identical content returns false and keeps the same inode; any difference in
// content, mode or file type must make it write again and return true.
TEST(SafeFile, SkipsOnlyAnUnchangedFileOfOurs) {
  TempDir dir;
  const std::string path = dir.File("fw.sh");
  const base::SafeWrite opts{.mode = 0700, .exactMode = true, .skipUnchanged = true};
  // Yields inode 0 when lstat fails, so a missing file never matches the first inode.
  auto inode = [&] {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto w = base::WriteFileSafely(path, "a\n", opts);
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);
  const auto first = inode();
  w = base::WriteFileSafely(path, "a\n", opts);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  EXPECT_EQ(inode(), first) << "an unchanged file was replaced";

  // The cases run in order on the same path, and each starts from the regular 0700 file with "a\n"
  // left by the previous write.
  struct Case {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"other content", [&] { WriteFile(path, "b\n"); }},
      {"other mode", [&] { ::chmod(path.c_str(), 0755); }},
      {"a symlink to the same content",
       [&] {
         // The link's target matches in content and mode, so only the file type differs, and the
         // writer must still put a regular file at the name.
         const std::string same = dir.Write("same", "a\n");
         ::chmod(same.c_str(), 0700);
         fs::remove(path);
         fs::create_symlink(same, path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    w = base::WriteFileSafely(path, "a\n", opts);
    ASSERT_TRUE(w);
    EXPECT_TRUE(*w);
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0700));
    EXPECT_EQ(ReadFile(path), "a\n");
  }
}

TEST(SafeFile, MissingDirectoryIsTheSystemsError) {
  TempDir dir;
  // The parent directory "missing" is never created, so the open of the temporary name fails.
  auto w = base::WriteFileSafely(dir.File("missing/health.json"), "x", {});
  ASSERT_FALSE(w);
  // The directory is the caller's to make: the name comes from the open.
  EXPECT_TRUE(std::regex_match(w.error().Text(), std::regex("open " + dir.path() +
                                                            "/missing/\\.health\\.json\\.[0-9a-f]{16}\\.tmp: "
                                                            "no such file or directory")))
      << w.error().Text();
}

// A missing or root-owned 0755 directory is accepted; a symlink (even to a good directory), a
// non-directory, another owner, or group or world write each fail with the path plus a fixed
// suffix.
TEST(SafeFile, RootOnlyDirectory) {
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root to hand a directory to nobody";
  struct Case {
    std::string name;
    std::function<void(const std::string& p)> plant;
    std::string err;  // after the path; empty when the directory is taken
  } cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"root's 0755", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, ""},
      {"a symlink to a good directory",
       [](const std::string& p) { fs::create_directory_symlink(fs::path(p).parent_path(), p); }, " 不是目录"},
      {"a file", [](const std::string& p) { WriteFile(p, "x"); }, " 不是目录"},
      {"nobody's",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       " 的属主不是 root"},
      {"group-writable",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(chmod(p.c_str(), 0770), 0);
       },
       " 可被其他用户写入"},
      {"world-writable",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(chmod(p.c_str(), 01777), 0);
       },
       " 可被其他用户写入"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string p = dir.File("va-duvov");
    c.plant(p);
    // The mask is restored right after the call so later cases and tests see the old one.
    const mode_t old = umask(077);
    auto st = base::EnsureRootOnlyDir(p);
    umask(old);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      struct stat s{};
      ASSERT_EQ(lstat(p.c_str(), &s), 0);
      EXPECT_TRUE(S_ISDIR(s.st_mode));
      // The mode is checked only where the call created the directory; the 0755 case keeps the
      // mode it was given.
      if (c.name == "missing") {
        EXPECT_EQ(s.st_mode & 07777, 0700u);
      }
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), p + c.err);
    }
  }
}

}  // namespace
