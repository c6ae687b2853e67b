// Faults from outside: processes killed mid-write, a full file system, a
// misbehaving cloud service. Every loop is bounded in count and time.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/status.h"
#include "base/context.h"
#include "fakes/cloud_service.h"
#include "cloud/cache.h"
#include "cloud/cloud_client.h"
#include "keys/keys.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testtools::ReadFile;
using testtools::RunAndKill;
using testtools::TempDir;

// A complete key file: 44 Base64 characters of a usable key and "\n".
bool wholeKey(const std::string& text) {
  return text.size() == 45 && text.back() == '\n' &&
         keys::PublicFromPrivate(text.substr(0, 44)).has_value();
}

// Where the kill loops write: a memory file system when there is one, so that
// a thousand rounds of synced writes do not wait for a disk.
fs::path killDir() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

struct Fuzz {
  std::mt19937 rng;
  unsigned seed;
  Fuzz() : seed(std::random_device{}()) { rng.seed(seed); }
  std::chrono::microseconds delay(int maxMicros) {
    return std::chrono::microseconds(std::uniform_int_distribution<int>(0, maxMicros)(rng));
  }
};

constexpr int kKills = 1000;
constexpr auto kKillBudget = 120s;

TEST(FaultInjection, KilledKeyCreationLeavesNoKeyOrAWholeOne) {
  TempDir tmp(killDir());
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(keys::GenerateKeypair());  // the random source is ready before any fork
  Fuzz fuzz;
  SCOPED_TRACE("seed " + std::to_string(fuzz.seed));
  int killed = 0, keysSeen = 0, leftovers = 0;
  const auto deadline = Clock::now() + kKillBudget;
  for (int round = 0; round < kKills && Clock::now() < deadline; ++round) {
    // Even rounds make fresh files in a missing directory; odd rounds make and
    // remove the same file over and over.
    const bool fresh = round % 2 == 0;
    const std::string dir = tmp.File("r" + std::to_string(round));
    const std::string same = dir + "/key";
    if (!fresh) fs::create_directory(dir);
    int status = RunAndKill(
        [&] {
          for (int i = 0; i < 100000; ++i) {
            std::string path = fresh ? dir + "/k" + std::to_string(i) : same;
            if (!keys::LoadOrCreateKey(path)) _exit(3);
            if (!fresh) unlink(path.c_str());
          }
        },
        fuzz.delay(4000));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the child ended by itself with status " << status;
    ++killed;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".")) {
        ++leftovers;  // a temporary name: never the key file
        continue;
      }
      ++keysSeen;
      std::string text = ReadFile(e.path().string());
      ASSERT_TRUE(wholeKey(text)) << "round " << round << ": " << name << " holds "
                                  << text.size() << " bytes: " << text;
      auto again = keys::LoadOrCreateKey(e.path().string());
      ASSERT_TRUE(again) << again.error().Text();
      EXPECT_EQ(again->priv + "\n", text);
    }
    // Leftovers of a killed run never stand in the way of the next key.
    auto next = keys::LoadOrCreateKey(fresh ? dir + "/next" : same);
    ASSERT_TRUE(next) << "round " << round << ": " << next.error().Text();
    fs::remove_all(dir, ec);
  }
  std::printf("key creation: %d kills survived, %d whole keys checked, %d temporary leftovers\n",
              killed, keysSeen, leftovers);
  EXPECT_GT(killed, 0);
}

site::Config hubConfig() {
  site::Config c;
  c.Role = "hub";
  c.IfName = "wg0";
  c.Address = "10.66.1.1/24";
  c.Peers.push_back(site::Peer{});
  c.Peers[0].Name = "b1";
  return c;
}

TEST(FaultInjection, KilledCacheWriterLeavesOldOrNewCache) {
  TempDir tmp(killDir());
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.File("state/last-good.json");
  ASSERT_TRUE(cloud::WriteCache(path, 1, hubConfig()));
  Fuzz fuzz;
  SCOPED_TRACE("seed " + std::to_string(fuzz.seed));
  int killed = 0, replaced = 0;
  const auto deadline = Clock::now() + kKillBudget;
  for (int round = 0; round < kKills && Clock::now() < deadline; ++round) {
    int status = RunAndKill(
        [&] {
          site::Config c = hubConfig();
          for (int i = 0; i < 100000; ++i) {
            c.Peers[0].Name = "peer-" + std::to_string(i);
            if (!cloud::WriteCache(path, 100 + i, c)) _exit(3);
          }
        },
        fuzz.delay(4000));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the child ended by itself with status " << status;
    ++killed;
    auto got = cloud::ReadCache(path);
    ASSERT_TRUE(got.ok) << "round " << round << ": " << ReadFile(path);
    ASSERT_TRUE(got.Config);
    if (got.Ver == 1) {
      EXPECT_EQ(got.Config->Peers[0].Name, "b1");
    } else {
      ++replaced;
      EXPECT_EQ(got.Config->Peers[0].Name, "peer-" + std::to_string(got.Ver - 100));
    }
    // The next round starts from the old cache again.
    ASSERT_TRUE(cloud::WriteCache(path, 1, hubConfig()));
  }
  std::printf("cache writes: %d kills survived, %d of them after a new cache was in place\n",
              killed, replaced);
  EXPECT_GT(killed, 0);
}

bool isRoot() { return geteuid() == 0; }

// Runs body in a forked child with a private mount namespace. body returns
// its failures as text, empty when everything held.
std::string inMountNamespace(const std::function<std::string()>& body,
                             std::chrono::seconds bound = 30s) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0) {
      out = "unshare(CLONE_NEWNS) failed";
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = "mount --make-rprivate / failed";
    } else {
      out = body();
    }
    (void)!write(fds[1], out.data(), out.size());
    _exit(out.empty() ? 0 : 1);
  }
  close(fds[1]);
  int status = 0;
  const auto deadline = Clock::now() + bound;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::string out;
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    out = "the child ran past its time bound; ";
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (out.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    out = "the child ended with status " + std::to_string(status);
  return out;
}

// Fills the file system that holds dir to the last byte; returns the filler's path.
std::string fill(const std::string& dir) {
  std::string path = dir + "/filler";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return path;
  std::string block(4096, 'f');
  for (int i = 0; i < 4096 && write(fd, block.data(), block.size()) > 0; ++i) {
  }
  for (int i = 0; i < 8192 && write(fd, "f", 1) > 0; ++i) {
  }
  close(fd);
  return path;
}

constexpr const char* kNoSpace = "no space left on device";

TEST(FaultInjection, FullFileSystem) {
  if (!isRoot()) GTEST_SKIP() << "needs root for a private mount namespace and a tmpfs";
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string mnt = tmp.File("mnt");
  fs::create_directory(mnt);
  std::string failures = inMountNamespace([&]() -> std::string {
    std::ostringstream err;
    if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
      return "mount tmpfs failed";
    const std::string state = mnt + "/state";
    const std::string keyPath = state + "/key";
    const std::string statusPath = mnt + "/va-duvov.status";
    const std::string cachePath = state + "/last-good.json";
    fs::create_directory(state);
    if (!cloud::WriteCache(cachePath, 1, hubConfig())) return "the first cache write failed";
    const std::string oldCache = ReadFile(cachePath);
    std::string filler = fill(mnt);

    // The cache: the system's error, and the old cache as it was.
    auto wc = cloud::WriteCache(cachePath, 2, hubConfig());
    if (wc) {
      err << "WriteCache succeeded on a full file system; ";
    } else if (!std::regex_match(wc.error().Text(), std::regex("write " + state +
                                                                 "/\\.last-good\\.json\\.[0-9a-f]{16}\\.tmp: " +
                                                                 kNoSpace))) {
      err << "WriteCache error: " << wc.error().Text() << "; ";
    }
    if (ReadFile(cachePath) != oldCache) err << "the old cache changed: " << ReadFile(cachePath) << "; ";

    // The key: an error with the system's own text, and no key file at all.
    auto kp = keys::LoadOrCreateKey(keyPath);
    if (kp) {
      err << "LoadOrCreateKey succeeded on a full file system; ";
    } else if (!std::regex_match(kp.error().Text(),
                                 std::regex("write " + state + "/\\.key\\.[0-9a-f]{16}\\.tmp: " +
                                            kNoSpace))) {
      err << "LoadOrCreateKey error: " << kp.error().Text() << "; ";
    }
    if (fs::exists(keyPath)) err << "a key file was left: " << ReadFile(keyPath).size() << " bytes; ";

    // The status file: nothing usable while full, a whole record once space is back.
    site::Config cfg;
    cfg.Role = "hub";
    cfg.IfName = "wg0";
    auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
    std::thread writer(
        [&, ctx = ctx] { agent::writeStatus(ctx, statusPath, cfg, nullptr, 20ms); });
    std::this_thread::sleep_for(100ms);
    if (fs::exists(statusPath) && fs::file_size(statusPath) != 0)
      err << "status written on a full file system: " << ReadFile(statusPath) << "; ";
    fs::remove(filler);
    const auto deadline = Clock::now() + 5s;
    bool whole = false;
    while (!whole && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      auto j = nlohmann::json::parse(ReadFile(statusPath), nullptr, false);
      whole = !j.is_discarded() && j.value("role", "") == "hub";
    }
    stop();
    writer.join();
    if (!whole) err << "no whole status file once space was back: " << ReadFile(statusPath) << "; ";

    // With space back the key is made and the cache replaced.
    kp = keys::LoadOrCreateKey(keyPath);
    if (!kp || !wholeKey(ReadFile(keyPath))) err << "no key once space was back; ";
    if (!cloud::WriteCache(cachePath, 2, hubConfig()) || cloud::ReadCache(cachePath).Ver != 2)
      err << "no new cache once space was back; ";
    return err.str();
  });
  EXPECT_EQ(failures, "");
}

int openFds() {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

TEST(FaultInjection, MisbehavingCloudService) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  testing_cloud::CloudService svc;
  ASSERT_TRUE(svc.ok());
  svc.site("tok-1", R"({"site_name":"hq"})");
  auto c = cloud::NewCloudClient(svc.base(), "tok-1", "1.1.8");
  c.MarkerPath = tmp.File("marker");
  // A valid envelope whose reason pads it to exactly total bytes.
  auto padded = [](size_t total) {
    std::string head = R"({"code":0,"msg":"ok","data":{"ver":7,"reason":")";
    std::string tail = R"("}})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  std::string garbage(5 << 20, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::chrono::milliseconds timeout;
    std::string wantErr;  // empty: a plan of version 7
  };
  const Case cases[] = {
      {"reset", [&] { svc.mode("reset"); }, 5s, "Failure when receiving data from the peer"},
      {"stall mid-body past the time limit", [&] { svc.mode("stall 30"); }, 500ms,
       "Timeout was reached"},
      {"stall mid-body, then close", [&] { svc.mode("stall 0.2"); }, 5s,
       "Transferred a partial file"},
      {"body of 4 MiB", [&] { svc.raw(padded(4 << 20)); }, 5s, ""},
      {"body of 4 MiB + 1", [&] { svc.raw(padded((4 << 20) + 1)); }, 5s,
       "服务端返回不是 JSON（HTTP 200）：unexpected EOF"},
      {"5 MiB of garbage after a valid envelope",
       [&] { svc.raw(R"({"code":0,"data":{"ver":7}})" + garbage); }, 5s, ""},
  };
  // One ordinary exchange first, so that what the library sets up once is in place.
  ASSERT_TRUE(c.Fetch(base::Context::Background(), 0, "", ""));
  const int fdsBefore = openFds();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.setup();
    c.Timeout = k.timeout;
    // Each fault a few times over: the same result every time.
    for (int i = 0; i < 3; ++i) {
      auto got = c.Fetch(base::Context::Background(), 0, "", "");
      if (k.wantErr.empty()) {
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(got->Ver, 7);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), k.wantErr);
      }
    }
  }
  // The client keeps nothing of a fault: the next ordinary answer is a plan.
  svc.mode("normal");
  c.Timeout = 5s;
  auto got = c.Fetch(base::Context::Background(), 0, "", "");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->SiteName, "hq");
  EXPECT_EQ(openFds(), fdsBefore);
  EXPECT_FALSE(fs::exists(tmp.File("marker")));
}

}  // namespace
