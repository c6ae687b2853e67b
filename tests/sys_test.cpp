/*
 * Tests three helpers from base/sys.h against things planted where they create. Whatever was at
 * the path, CreateOwnFile must end with a regular file owned by the effective user, with one link
 * and the new content, while the victim file beside it stays unchanged; only a device node is
 * refused and left in place. EnsurePrivateDir must end with the user's own directory of mode 0700
 * with nothing planted inside, and it must not create anything through a symlink. Pages must be
 * null for size zero, and with OnTouch each page becomes resident only when it is touched.
 */
#include "base/sys.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testtools::ReadFile;
using testtools::TempDir;
using testtools::WriteFile;

// One planted case: plant receives the path CreateOwnFile will use and a victim file; needsRoot
// marks cases that call chown, which are skipped without root.
struct Planted {
  std::string name;
  // Plants something at path; victim is a file beside it that must not change.
  std::function<void(const std::string& path, const std::string& victim)> plant;
  bool needsRoot = false;
};

const Planted kPlanted[] = {
    {"nothing", [](const std::string&, const std::string&) {}},
    {"a file of ours", [](const std::string& p, const std::string&) { WriteFile(p, "old content\n"); }},
    {"a symlink", [](const std::string& p, const std::string& v) { fs::create_symlink(v, p); }},
    {"a dangling symlink",
     [](const std::string& p, const std::string& v) { fs::create_symlink(v + ".absent", p); }},
    {"a hard link", [](const std::string& p, const std::string& v) { fs::create_hard_link(v, p); }},
    {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
    {"an empty directory", [](const std::string& p, const std::string&) { fs::create_directory(p); }},
    {"a file of nobody's",
     [](const std::string& p, const std::string&) {
       WriteFile(p, "nobody's\n");
       // Handing the file to another owner needs root, hence needsRoot; mode 0666 leaves it
       // writable, so only the owner marks it as not ours.
       ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       ASSERT_EQ(chmod(p.c_str(), 0666), 0);
     },
     true},
};

TEST(SysTest, CreateOwnFileReplacesWhatIsNotOurs) {
  for (const auto& c : kPlanted) {
    SCOPED_TRACE(c.name);
    // Root-only cases are skipped one at a time, so the other cases still run.
    if (c.needsRoot && !testtools::IsRoot()) continue;
    TempDir dir;
    const std::string path = dir.File("out");
    const std::string victim = dir.Write("victim", "keep\n");
    c.plant(path, victim);
    bool ok = false;
    // The open runs through ReturnsDespiteFifo because opening the planted FIFO could otherwise
    // block the test.
    ASSERT_TRUE(testtools::ReturnsDespiteFifo(
        [&] {
          auto fd = base::CreateOwnFile(path, 0600);
          ok = fd && base::WriteAll(fd->get(), "new\n", path).has_value();
        },
        path));
    ASSERT_TRUE(ok);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // One link: the path is no longer a second name for the victim.
    EXPECT_EQ(st.st_nlink, 1u);
    // Owned by the effective user even where the planted file had another owner.
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(ReadFile(path), "new\n");
    EXPECT_EQ(ReadFile(victim), "keep\n");
  }
}

// A device node only root can make: it is refused, never removed.
TEST(SysTest, CreateOwnFileLeavesDevicesAlone) {
  if (!testtools::IsRoot()) GTEST_SKIP() << "needs root for mknod";
  TempDir dir;
  const std::string path = dir.File("null");
  // A character device, which only root can create.
  ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  auto fd = base::CreateOwnFile(path, 0600);
  ASSERT_FALSE(fd);
  // The error names the path and reports operation not supported, and the node stays a character
  // device.
  EXPECT_EQ(fd.error().Text(), "open " + path + ": operation not supported");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(SysTest, EnsurePrivateDirReplacesWhatIsNotOurs) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& other)> plant;
    bool needsRoot = false;
  } cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}},
      {"ours already", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"ours, open to all",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         // Ours but open to all, mode 0777; the result must be back at 0700.
         ASSERT_EQ(chmod(p.c_str(), 0777), 0);
       }},
      {"a symlink to another directory",
       [](const std::string& p, const std::string& o) { fs::create_directory_symlink(o, p); }},
      {"a file", [](const std::string& p, const std::string&) { WriteFile(p, "x"); }},
      {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
      {"nobody's directory with a file in it",
       [](const std::string& p, const std::string&) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         WriteFile(p + "/apply.sh", "planted\n");
         // Handed to another owner with a file inside; the result must be a fresh directory
         // without apply.sh.
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !testtools::IsRoot()) continue;
    TempDir dir;
    const std::string path = dir.File("private");
    const std::string other = dir.File("other");
    fs::create_directory(other);
    c.plant(path, other);
    auto r = base::EnsurePrivateDir(path);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(path + "/apply.sh"));
    // other stays empty, so nothing was created through the symlink.
    EXPECT_TRUE(fs::is_empty(other));
  }
}

// Buffers that mostly wait cost no memory until used: each page of them
// becomes resident at its first touch, zero-filled.
TEST(SysTest, PagesOnTouchBecomeResidentOnlyWhereTouched) {
  // A zero size gives no mapping at all.
  EXPECT_EQ(base::Pages(0).get(), nullptr);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  base::Pages p(4 * page, base::Pages::Populate::OnTouch);
  ASSERT_NE(p.get(), nullptr);
  auto resident = [&] {
    // mincore fills one byte per page, and bit 0 set means resident; four bytes for the four-page
    // mapping.
    unsigned char vec[4] = {};
    EXPECT_EQ(mincore(p.get(), p.size(), vec), 0);
    int n = 0;
    for (unsigned char v : vec) n += v & 1;
    return n;
  };
  // No page is resident before any touch.
  EXPECT_EQ(resident(), 0);
  // Writing offset 2 × page + 7 touches only the third page, so exactly one page becomes resident.
  p.bytes()[2 * page + 7] = 1;
  EXPECT_EQ(resident(), 1);
  // The rest of that page reads as zero.
  EXPECT_EQ(p.bytes()[2 * page], 0);
}

}  // namespace
