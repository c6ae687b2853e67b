/*
 * Tests agent::statusJSON and agent::writeStatus. statusJSON is checked for exact content, with
 * its timestamp first matched against a pattern and then replaced by TS, and for the zone offset
 * of that timestamp. writeStatus runs on a thread with a short interval, to show that it writes at
 * once, rewrites a deleted file, leaves mode 0640 under umask 027 and stops once the context is
 * cancelled. With an already ended context it writes once and returns. The last tests plant a
 * symlink, a FIFO or a directory at the path and check that a regular file takes its place while
 * what was planted survives.
 */
#include "agent/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testtools::ReadFile;
using testtools::TempDir;

// Fixed counters {7, 5, 2}, which the expected JSON shows as bcast_recv, bcast_sent and
// bcast_drop.
class FixedStats : public broadcast::Statser {
 public:
  broadcast::Counters Stats() const override { return {7, 5, 2}; }
};

// Sets TZ for one scope.
struct TZGuard {
  std::string old;
  bool had;
  // had records whether TZ was set at all, so the destructor either restores the old value or
  // unsets the variable.
  explicit TZGuard(const char* tz) : had(getenv("TZ") != nullptr) {
    if (had) old = getenv("TZ");
    setenv("TZ", tz, 1);
    // tzset makes the C time functions read the new TZ; the destructor calls it again after
    // restoring.
    tzset();
  }
  ~TZGuard() {
    if (had) {
      setenv("TZ", old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
};

site::Config hub() {
  site::Config c;
  c.Role = "hub";
  c.IfName = "wg0";
  c.Address = "10.66.1.1/24";
  // Two default peers; only their count shows, as "peers":2.
  c.Peers.resize(2);
  return c;
}

TEST(StatusTest, ExactContent) {
  TZGuard tz("UTC");
  site::Config relay;
  relay.Role = "relay";
  relay.IfName = "wg9";
  relay.Address = "10.66.0.1/24";
  relay.Relay.Strict = true;
  relay.Relay.Forwards.resize(1);
  relay.Transit.Enable = true;

  site::Config bare;
  bare.IfName = "<wg&>";

  FixedStats stats;
  struct Case {
    std::string name;
    site::Config cfg;
    const broadcast::Statser* stats;
    std::string want;
  } cases[] = {
      {"hub with relay", hub(), &stats,
       R"({"address":"10.66.1.1/24","bcast_drop":2,"bcast_recv":7,"bcast_sent":5,)"
       R"("if_name":"wg0","peers":2,"role":"hub","transit":false,"ts":"TS","version":"1.1.8"})"},
      {"relay without broadcast relay", relay, nullptr,
       R"({"address":"10.66.0.1/24","if_name":"wg9","peers":0,"relay_forwards":1,)"
       R"("relay_strict":true,"role":"relay","transit":true,"ts":"TS","version":"1.1.8"})"},
      {"empty address and role, escapes", bare, nullptr,
       R"({"if_name":"\u003cwg\u0026\u003e","peers":0,"role":"","transit":false,"ts":"TS",)"
       R"("version":"1.1.8"})"},
  };
  // Matches a UTC timestamp ending in Z; it must be present, and it is then replaced by TS so that
  // the rest compares exactly.
  const std::regex ts(R"("ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = agent::statusJSON(c.cfg, c.stats);
    EXPECT_TRUE(std::regex_search(got, ts)) << got;
    EXPECT_EQ(std::regex_replace(got, ts, R"("ts":"TS")"), c.want);
  }
}

TEST(StatusTest, TimeStampZones) {
  // Without the zoneinfo file, the POSIX TZ string CST-8 gives the same offset, eight hours east
  // of UTC; the timestamp must then end in +08:00 instead of Z.
  const char* shanghai =
      fs::exists("/usr/share/zoneinfo/Asia/Shanghai") ? "Asia/Shanghai" : "CST-8";
  struct Case {
    const char* tz;
    std::string suffix;
  } cases[] = {{"UTC", "Z"}, {shanghai, R"(\+08:00)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    TZGuard g(c.tz);
    auto j = nlohmann::json::parse(agent::statusJSON(hub(), nullptr));
    std::string ts = j["ts"];
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)" + c.suffix)))
        << ts;
  }
}

TEST(StatusTest, WriterFileAndLifetime) {
  TempDir dir;
  const fs::path path = dir.File("status");
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());

  // Umask 027 is set before the writer starts and restored after it joins; the file must end up
  // 0640 under it.
  mode_t old = umask(027);
  std::thread writer([&, ctx = ctx] {
    // A 20 ms interval, so a deleted file returns well inside the 2 s polling limit of 200 × 10
    // ms.
    agent::writeStatus(ctx, path.string(), hub(), std::make_shared<FixedStats>(),
                       std::chrono::milliseconds(20));
  });
  // The first write is immediate; a deleted file comes back at the next tick.
  for (int i = 0; i < 200 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(path));
  fs::remove(path);
  for (int i = 0; i < 200 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(path));
  stop();
  writer.join();
  umask(old);

  std::string text = ReadFile(path);
  ASSERT_FALSE(text.empty());
  // Ending in the closing brace shows that the file read after stop holds a whole document, with
  // no trailing newline.
  EXPECT_EQ(text.back(), '}');
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // After the context has ended nothing writes any more.
  fs::remove(path);
  // 100 ms is five intervals; no file may appear, since the writer thread has returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(path));
}

TEST(StatusTest, EndedContextWritesOnce) {
  TempDir dir;
  const fs::path path = dir.File("status");
  const fs::path target = dir.File("target");
  std::ofstream(target) << "keep";
  fs::create_symlink(target, path);
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before writeStatus is called, so it writes once and returns.
  stop();
  // Returns at once although the interval is long; the symlink is replaced,
  // never written through.
  agent::writeStatus(ctx, path.string(), hub(), nullptr);
  EXPECT_FALSE(fs::is_symlink(path));
  // target keeps its content, so the write went to a new file at path and not through the link.
  EXPECT_EQ(ReadFile(target), "keep");
  auto j = nlohmann::json::parse(ReadFile(path));
  EXPECT_EQ(j["role"], "hub");
  // With no Statser, the bcast_ keys are absent.
  EXPECT_FALSE(j.contains("bcast_recv"));
}

TEST(StatusTest, PlantedFifoNeitherBlocksNorReceives) {
  TempDir dir;
  const std::string path = dir.File("status");
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  stop();
  // A plain open of a FIFO for writing blocks until a reader appears; the expectation is that
  // writeStatus returns anyway and that path is then a regular file holding the status.
  EXPECT_TRUE(testtools::ReturnsDespiteFifo([&, ctx = ctx] { agent::writeStatus(ctx, path, hub(), nullptr); }, path));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(path))["role"], "hub");
}

// A directory another user made at the name is moved aside, not a reason to
// stop writing.
TEST(StatusTest, PlantedDirectoryIsMovedAside) {
  TempDir dir;
  const std::string path = dir.File("status");
  fs::create_directory(path);
  std::ofstream(path + "/inside") << "theirs";
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  stop();
  agent::writeStatus(ctx, path, hub(), nullptr);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(path))["role"], "hub");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // The planted directory is renamed beside the path under a name starting with status.obstacle.
    // and keeps its contents; exactly one such entry must exist.
    if (!e.path().filename().string().starts_with("status.obstacle.")) continue;
    ++aside;
    EXPECT_EQ(ReadFile(e.path().string() + "/inside"), "theirs");
  }
  EXPECT_EQ(aside, 1);
}

}  // namespace
