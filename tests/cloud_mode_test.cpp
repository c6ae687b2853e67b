// The cloud mode as a user meets it: the built agent against the stand-in
// service, each run in network and mount namespaces of its own (a private
// loopback, a tmpfs on /tmp for the apply script and the unbound marker) so
// that the scripts it runs change nothing on this machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cloud_mode.h"
#include "base/context.h"
#include "cloud/cache.h"
#include "cloud_samples.h"
#include "fakes/cloud_service.h"
#include "site/config.h"
#include "target/target.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testtools::ReadFile;
using testing_cloud::writeAll;
using Clock = std::chrono::steady_clock;

using cloudsamples::appliedVer;
using cloudsamples::hubConfig;
using cloudsamples::hubPlan;
using cloudsamples::kPeerPub;

// One agent run: a directory in the build directory (which the run still sees
// beside its own /tmp) with the local file, key, state, stand-in programs and
// the service's sites.
class AgentRun {
 public:
  // Lays out the run directory before anything starts. It holds sites/ for the service to read,
  // bin/ for the fake uci and the shell stubs that run.sh puts first on PATH, and config/ as
  // UCI_CONFIG_DIR with a network file that has only the lan interface. It then writes local.json
  // with a 1 s poll.
  AgentRun() {
    std::filesystem::create_directories(dir_ + "/sites");
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/config");
    // uci is a link into the source tree's fakes, so every run uses that script rather than a
    // copy.
    std::filesystem::create_symlink(std::string(VA_SOURCE_DIR) + "/tests/fakes/uci",
                                    dir_ + "/bin/uci");
    // ifdown records which interfaces the teardown scripts took down, in order.
    for (const char* tool : {"ifup", "ifdown", "logger"}) {
      // Only ifdown records anything: it appends its arguments as one line per call to ifdown.log,
      // so a test can compare the exact order, e.g. "wg7\nwg0\n". ifup and logger just exit 0, so
      // the scripts that call them carry on.
      writeAll(dir_ + "/bin/" + tool, tool == std::string("ifdown")
                                          ? "#!/bin/sh\necho \"$*\" >>'" + dir_ + "/ifdown.log'\n"
                                          : "#!/bin/sh\nexit 0\n");
      // Without the execute bits the shell could not run the stubs it finds through PATH.
      std::filesystem::permissions(dir_ + "/bin/" + tool, std::filesystem::perms(0755));
    }
    // The network file starts with only 'lan', so any later "config interface 'wgN'" in it was
    // written by the agent's apply script.
    writeAll(dir_ + "/config/network",
             "config interface 'lan'\n\toption ipaddr '192.168.1.1'\n"
             "\toption netmask '255.255.255.0'\n");
    writeAll(dir_ + "/config/firewall", "");
    // The default poll period is 1 second. Tests that need another period, or extra keys, call
    // local again before start.
    local(1);
  }
  // Kills the agent outright and reaps the wrapper. The agent's stderr goes to cerr only when the
  // test has already failed.
  ~AgentRun() {
    stop(SIGKILL);
    if (testing::Test::HasFailure()) std::cerr << "agent log:\n" << ReadFile(path("stderr"));
  }

  // path("") gives dir_ with a trailing slash, which InProcessAgent relies on when it appends
  // names straight onto it.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void local(int pollSec, const std::string& extra = "") {
    writeAll(path("local.json"),
             R"({"source":"cloud","server":"http://127.0.0.1:8080","token":"tok-1",)"
             R"("poll_sec":)" + std::to_string(pollSec) + R"(,"key_file":")" + path("key") +
                 R"(","state_dir":")" + path("state") + "\"" + extra + "}");
  }
  // The service answers token tok-1 from this file. Rewriting it during a run is how a test offers
  // a new version at the next poll.
  void site(const std::string& json) const { writeAll(path("sites/tok-1.json"), json); }
  // The mode file steers how the service answers (unbound, pending, slow, cut, flaky, reset and
  // normal are used here). A test writes it between polls to change the next answer.
  void mode(const std::string& m) const { writeAll(path("sites/mode"), m); }

  // Starts the agent with flags; withService also starts the stand-in inside
  // the namespace, on 127.0.0.1:8080.
  void start(const std::vector<std::string>& flags, bool withService = true) {
    std::string agent = testtools::AgentBinary();
    // The script runs inside the new namespaces. It brings loopback up, runs the PrivateTmp
    // commands and puts the stubs first on PATH. set -u makes an unset D, SRC or AGENT fatal;
    // these come only from the environment built below.
    std::string script =
        "set -u\nip link set lo up\n" + testtools::PrivateTmp() + "\n"
        "export PATH=\"$D/bin:$PATH\" UCI_CONFIG_DIR=\"$D/config\"\n";
    // The service runs in the background with its pid saved for cleanup. The loop waits up to 200
    // × 0.05 s = 10 s for a non-empty port file before the agent is launched.
    if (withService) {
      script +=
          "python3 \"$SRC/tests/fakes/cloud_service.py\" --sites \"$D/sites\" --port 8080 "
          "--log \"$D/requests.log\" --port-file \"$D/port\" >/dev/null 2>&1 &\n"
          "echo $! >\"$D/service.pid\"\n"
          "i=0; while [ ! -s \"$D/port\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n";
    }
    // Each extra flag is appended wrapped in single quotes, so the shell passes it as one word.
    script += "\"$AGENT\" -c \"$D/local.json\" -status \"$D/status\" -backend openwrt";
    for (const auto& f : flags) script += " '" + f + "'";
    // The agent runs in the background so its pid can go to agent.pid, which stop signals. The
    // script then waits for it, copies the unbound marker out of the private /tmp (gone with the
    // namespace) to $D/marker, kills the service, and exits with the agent's own code.
    script +=
        " >\"$D/stdout\" 2>\"$D/stderr\" &\n"
        "echo $! >\"$D/agent.pid\"\nwait $!\nrc=$?\n"
        "cp /tmp/qv-unbound.flag \"$D/marker\" 2>/dev/null\n"
        "[ -s \"$D/service.pid\" ] && kill \"$(cat \"$D/service.pid\")\" 2>/dev/null\n"
        "exit $rc\n";
    writeAll(path("run.sh"), script);
    // The private mount propagation keeps the tmpfs that PrivateTmp puts on /tmp from showing up
    // on the host.
    std::vector<std::string> args = {"unshare", "--net", "--mount", "--propagation", "private",
                                     "sh", path("run.sh")};
    // The environment is built from scratch: D, SRC and AGENT are what run.sh reads, and TZ=UTC
    // fixes the zone of the log timestamps.
    std::vector<std::string> env = {"D=" + dir_, "SRC=" + std::string(VA_SOURCE_DIR),
                                    "AGENT=" + agent, "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                    "TZ=UTC"};
    // argv and envp point into the strings of args and env, which must stay alive until
    // posix_spawnp returns. Both arrays end in nullptr as exec requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // When the spawn fails, pid_ stays -1, so wait and stop return at once and the test fails on
    // its own waits.
    if (posix_spawnp(&pid_, "unshare", nullptr, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    // Polls every 25 ms, at most 200 times, for agent.pid, so that agentPid is usable when start
    // returns. If the file has not appeared by then, start returns anyway.
    for (int i = 0; i < 200 && pid_ > 0 && agentPid() <= 0; ++i) std::this_thread::sleep_for(25ms);
  }

  // Gives -1 while agent.pid is missing or empty, which start and stop treat as "no agent yet".
  pid_t agentPid() const {
    std::string p = ReadFile(path("agent.pid"));
    return p.empty() ? -1 : std::stoi(p);
  }

  // Waits for the run to end; its exit status, or -1 after the limit.
  int wait(std::chrono::milliseconds limit = 60s) {
    // Polls waitpid without blocking every 20 ms until the deadline. pid_ is the sh running
    // run.sh, whose exit code is the agent's. A death by signal maps to 128 plus the signal,
    // shell-style, e.g. SIGKILL gives 137.
    auto end = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= end) return -1;
      std::this_thread::sleep_for(20ms);
    }
    // Reached only when no run is active; it returns the same -1 as a timeout.
    return -1;
  }

  // Signals the agent itself, not the wrapper, so run.sh still copies the marker and kills the
  // service once the agent ends. If the wrapper is not gone within 10 s, the service and the
  // wrapper are killed hard and the wrapper is reaped.
  void stop(int sig) {
    if (pid_ <= 0) return;
    if (pid_t a = agentPid(); a > 0) kill(a, sig);
    if (wait(10s) < 0) {
      // The "0" prefix makes a missing or empty service.pid parse as 0, which is skipped, instead
      // of stoi throwing.
      if (pid_t s = std::stoi("0" + ReadFile(path("service.pid"))); s > 0) kill(s, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // The agent's log messages, without the prefix and time.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    // A line of the form "va-duvov: YYYY/MM/DD HH:MM:SS message" keeps only its message. Any other
    // line is kept whole behind "RAW: ", so an exact comparison never matches it.
    static const std::regex prefix(R"(^va-duvov: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
    std::istringstream in(ReadFile(path("stderr")));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      out.push_back(std::regex_match(line, m, prefix) ? m[1].str() : "RAW: " + line);
    }
    return out;
  }
  // Counts only whole-line matches. Messages with a variable tail need starts_with over logs(), as
  // BadPlanIsReportedOnceAndNotRetried does.
  size_t count(const std::string& msg) const {
    auto l = logs();
    return static_cast<size_t>(std::count(l.begin(), l.end(), msg));
  }
  // Waits until msg has been logged n times.
  bool waitLog(const std::string& msg, size_t n = 1, std::chrono::milliseconds limit = 60s) const {
    // Rereads all of stderr every 50 ms. n is a total since the run began, so waiting for a
    // message's second appearance takes n = 2.
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (count(msg) >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // requests.log holds one JSON object per line. With allow_exceptions off, a line that does not
  // parse yields a discarded value and is skipped rather than throwing. Only path and query are
  // kept.
  std::vector<testing_cloud::Request> requests() const {
    std::vector<testing_cloud::Request> out;
    std::istringstream in(ReadFile(path("requests.log")));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back({j.value("path", ""), j.value("query", ""), {}});
    }
    return out;
  }
  // Counts every logged request, so callers pass the current size plus how many more polls they
  // want to see.
  bool waitRequests(size_t n, std::chrono::milliseconds limit = 60s) const {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (requests().size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  // Each run gets a fresh directory inside the build directory, which the namespaced run still
  // sees because only /tmp is replaced.
  testtools::TempDir tmp_{VA_BINARY_DIR};
  // Initialised after tmp_ because members initialise in declaration order, so tmp_ already exists
  // when dir_ reads its path.
  const std::string dir_ = tmp_.path();
  // The pid of the unshare process running run.sh, or -1 when none is running.
  pid_t pid_ = -1;
};

class CloudMode : public testing::Test {
 protected:
  void SetUp() override {
    // Creating network and mount namespaces needs root, so the tests are skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
    if (!std::filesystem::exists(testtools::AgentBinary()))
      GTEST_SKIP() << "the agent binary is not built";
  }
};

// The exact line for version 1 of hubConfig(): site hq, role hub, one peer.
const std::string kApplied = "配置已更新：版本 1，站点 hq，角色 hub，对端 1 个";

// A version-5 cache is written before start and no service runs at all. The agent must bring the
// tunnel up from the cache, and log the connection failure once even though every poll fails.
TEST_F(CloudMode, StartsFromCacheAndLogsOneFailureWhileTheServiceIsDown) {
  AgentRun run;
  site::Config cfg;
  cfg.Role = "hub";
  cfg.IfName = "wg7";
  cfg.Address = "10.66.1.1/24";
  cfg.ListenPort = 51820;
  site::Peer p;
  p.Name = "b1";
  p.PublicKey = kPeerPub;
  p.VirtualNet = "10.66.2.0/24";
  cfg.Peers.push_back(p);
  ASSERT_TRUE(cloud::WriteCache(run.path("state/last-good.json"), 5, cfg));
  run.start({}, false);
  ASSERT_TRUE(run.waitLog("已用上次配置启动隧道（版本 5，对端 1 个）"));
  const std::string failed = "同步失败（保留现有隧道）：Couldn't connect to server";
  ASSERT_TRUE(run.waitLog(failed));
  // With a 1 s poll, 3.5 s allows about three more failing polls. A count of 1 afterwards shows
  // the same failure is not logged again.
  std::this_thread::sleep_for(3500ms);  // three more polls
  run.stop(SIGTERM);
  EXPECT_EQ(run.count(failed), 1u);
  // The exit message being last shows nothing was logged after the signal.
  EXPECT_EQ(run.logs().back(), "收到退出信号");
  // The restored tunnel was applied from the cache.
  EXPECT_NE(ReadFile(run.path("config/network")).find("config interface 'wg7'"),
            std::string::npos);
}

TEST_F(CloudMode, PauseLinesOnlyOnChangeOfReason) {
  AgentRun run;
  // The config is present, but the mode file decides whether the service answers with it or with a
  // pause.
  run.site(R"({"site_name":"hq","config":)" + hubConfig() + "}");
  run.mode("unbound");
  run.start({});
  const std::string unbound =
      "SD-WAN 暂停：本机已被解绑，请在管理台完成绑定后自动恢复（不重刷错误）";
  const std::string pending =
      "SD-WAN 暂停：本机尚未确认绑定，请在管理台完成绑定后自动恢复（不重刷错误）";
  ASSERT_TRUE(run.waitLog(unbound));
  // Several polls while unbound show the pause line is written once, not once per poll.
  ASSERT_TRUE(run.waitRequests(3));
  run.mode("pending");
  ASSERT_TRUE(run.waitLog(pending));
  size_t n = run.requests().size();
  ASSERT_TRUE(run.waitRequests(n + 2));
  run.mode("normal");
  ASSERT_TRUE(run.waitLog(kApplied));
  run.mode("unbound");
  // Going from normal back to unbound is a change of reason, so the unbound line appears a second
  // time, making the count 2.
  ASSERT_TRUE(run.waitLog(unbound, 2));
  run.stop(SIGTERM);
  EXPECT_EQ(run.count(unbound), 2u);
  EXPECT_EQ(run.count(pending), 1u);
  // While paused nothing is reported in "err".
  for (const auto& r : run.requests()) EXPECT_EQ(r.query.find("err="), std::string::npos);
  // The marker run.sh copied out of the private /tmp is non-empty, so the agent wrote its unbound
  // marker while paused.
  EXPECT_FALSE(ReadFile(run.path("marker")).empty());
}

TEST_F(CloudMode, BadPlanIsReportedOnceAndNotRetried) {
  AgentRun run;
  // The agent refuses this spoke plan as invalid. The error should reach the service once, and the
  // plan should not be tried again.
  run.site(R"({"site_name":"hq","config":{"role":"spoke","address":"10.66.1.1/24"}})");
  run.start({});
  ASSERT_TRUE(run.waitRequests(4));
  run.stop(SIGTERM);
  auto logs = run.logs();
  auto bad = std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
    return l.starts_with("同步失败（保留现有隧道）：服务端下发的配置不合法：");
  });
  EXPECT_EQ(bad, 1);
  auto reqs = run.requests();
  ASSERT_GE(reqs.size(), 4u);
  // The first poll has nothing to report. The second carries the encoded error and ver=1, and
  // every later poll carries ver=1 without err.
  EXPECT_EQ(reqs[0].query.find("err="), std::string::npos);
  EXPECT_TRUE(reqs[1].query.starts_with("err=%E6%9C%8D%E5%8A%A1%E7%AB%AF")) << reqs[1].query;
  EXPECT_NE(reqs[1].query.find("&ver=1"), std::string::npos);
  for (size_t i = 2; i < reqs.size(); ++i) {
    SCOPED_TRACE(reqs[i].query);
    EXPECT_EQ(reqs[i].query.find("err="), std::string::npos);
    EXPECT_NE(reqs[i].query.find("&ver=1"), std::string::npos);
  }
}

TEST_F(CloudMode, DisabledPlanTearsDownTheInterfaceInForce) {
  AgentRun run;
  run.site(R"({"site_name":"hq","config":)" + hubConfig() + "}");
  run.start({});
  ASSERT_TRUE(run.waitLog(kApplied));
  ASSERT_TRUE(std::filesystem::exists(run.path("state/last-good.json")));
  EXPECT_NE(ReadFile(run.path("config/network")).find("config interface 'wg7'"),
            std::string::npos);
  // A teardown script that does not run through is a failure: the cache and
  // the version stay, the service hears of it and the next poll tries again.
  writeAll(run.path("bin/ifdown"), "#!/bin/sh\nkill -KILL $PPID\n");
  std::filesystem::permissions(run.path("bin/ifdown"), std::filesystem::perms(0755));
  run.site(R"({"site_name":"hq","enabled":false,"config":)" + hubConfig() + "}");
  ASSERT_TRUE(run.waitLog("同步失败（保留现有隧道）：拆除隧道失败：signal: killed"));
  // failedAt is the index of the first request after the failure, which must carry the error.
  size_t failedAt = run.requests().size();
  ASSERT_TRUE(run.waitRequests(failedAt + 1));
  EXPECT_TRUE(std::filesystem::exists(run.path("state/last-good.json")));
  EXPECT_EQ(run.count("服务端已关闭组网，隧道已拆除"), 0u);
  const std::string reported = "err=%E6%8B%86%E9%99%A4%E9%9A%A7%E9%81%93%E5%A4%B1%E8%B4%A5";  // 拆除隧道失败
  EXPECT_NE(run.requests()[failedAt].query.find(reported), std::string::npos) << run.requests()[failedAt].query;
  // With a working ifdown, the next poll retries the teardown.
  writeAll(run.path("bin/ifdown"), "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(run.path("bin/ifdown"), std::filesystem::perms(0755));
  // Every uci call of the teardown script is a python stand-in: give it time.
  ASSERT_TRUE(run.waitLog("服务端已关闭组网，隧道已拆除", 1, 180s));
  size_t n = run.requests().size();
  ASSERT_TRUE(run.waitRequests(n + 2));
  run.stop(SIGTERM);
  // A teardown that completes deletes the cache and removes wg7 from the network file.
  EXPECT_FALSE(std::filesystem::exists(run.path("state/last-good.json")));
  EXPECT_EQ(ReadFile(run.path("config/network")).find("wg7"), std::string::npos);
  std::string status = ReadFile(run.path("status"));
  // The status keeps the interface name but shows no peers and an empty role.
  EXPECT_NE(status.find(R"("if_name":"wg7","peers":0,"role":"","transit":false)"),
            std::string::npos)
      << status;
  EXPECT_EQ(run.count("服务端已关闭组网，隧道已拆除"), 1u);
}

// The interface in force is taken down before a configuration on another
// one is applied: from the cache to the first plan, and from plan to plan.
TEST_F(CloudMode, RenamedInterfaceTearsDownTheOldOne) {
  // The cache holds version 5 on wg7, yet the service's version 1 on wg0 is still applied.
  // ifdown.log then shows wg7 taken down before wg0 is replaced by wg1.
  AgentRun run;
  site::Config cached;
  cached.Role = "hub";
  cached.IfName = "wg7";
  cached.Address = "10.66.1.1/24";
  cached.ListenPort = 51820;
  site::Peer p;
  p.Name = "b1";
  p.PublicKey = kPeerPub;
  p.VirtualNet = "10.66.2.0/24";
  cached.Peers.push_back(p);
  ASSERT_TRUE(cloud::WriteCache(run.path("state/last-good.json"), 5, cached));
  run.site(R"({"site_name":"hq","config":)" + hubConfig("wg0") + "}");
  run.start({});
  ASSERT_TRUE(run.waitLog(kApplied, 1, 180s));
  run.site(R"({"site_name":"hq","config":)" + hubConfig("wg1") + "}");
  ASSERT_TRUE(run.waitLog("配置已更新：版本 2，站点 hq，角色 hub，对端 1 个", 1, 180s));
  run.stop(SIGTERM);
  // Each old interface is taken down exactly once, in order, and wg1 never.
  EXPECT_EQ(ReadFile(run.path("ifdown.log")), "wg7\nwg0\n");
  const std::string network = ReadFile(run.path("config/network"));
  EXPECT_EQ(network.find("wg7"), std::string::npos) << network;
  EXPECT_EQ(network.find("wg0"), std::string::npos) << network;
  EXPECT_NE(network.find("config interface 'wg1'"), std::string::npos) << network;
  EXPECT_EQ(run.count("隧道接口由 wg7 换成 wg0，已拆除 wg7"), 1u);
  EXPECT_EQ(run.count("隧道接口由 wg0 换成 wg1，已拆除 wg0"), 1u);
}

TEST_F(CloudMode, OncePollsOnce) {
  AgentRun run;
  run.site(R"({"site_name":"hq","config":)" + hubConfig() + "}");
  // With -once the agent exits 0 after a single request, having applied and cached the plan.
  run.start({"-once"});
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.requests().size(), 1u);
  EXPECT_EQ(run.count(kApplied), 1u);
  EXPECT_TRUE(std::filesystem::exists(run.path("state/last-good.json")));
}

TEST_F(CloudMode, CheckWhenUnboundFailsAndLeavesTheMarker) {
  AgentRun run;
  run.mode("unbound");
  // With -check the unbound answer ends the run with exit code 1 and nothing on stdout, yet the
  // marker is still written.
  run.start({"-check"});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.logs().back(),
            "拉取失败：该网关已被解绑，请清除本地绑定信息后重新绑定");
  EXPECT_FALSE(ReadFile(run.path("marker")).empty());
  EXPECT_EQ(ReadFile(run.path("stdout")), "");
}

TEST_F(CloudMode, CheckPrintsThePlanOrWhyThereIsNone) {
  AgentRun run;
  run.site(R"({"site_name":"hq","reason":"还没有配置"})");
  // Without a config, -check prints one comment line with the answer's fields and reason, exits 0
  // and writes no cache.
  run.start({"-check"});
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(ReadFile(run.path("stdout")),
            "# 服务端未下发配置（ver=1 configured=false enabled=true）：还没有配置\n");
  EXPECT_FALSE(std::filesystem::exists(run.path("state/last-good.json")));
}

TEST_F(CloudMode, SlowCyclesMergeTicks) {
  AgentRun run;
  run.site(R"({"site_name":"hq"})");
  // In slow 2.5 mode each answer takes 2.5 s, longer than the 1 s poll.
  run.mode("slow 2.5");
  run.start({});
  // The first request marks the start of the 6 s window. SIGKILL is enough afterwards because only
  // the count matters.
  ASSERT_TRUE(run.waitRequests(1));
  std::this_thread::sleep_for(6s);
  size_t n = run.requests().size();
  run.stop(SIGKILL);
  // A poll every second, each taking 2.5 s: cycles run back to back, one
  // after another, instead of piling up the missed ticks.
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 4u);
}

TEST_F(CloudMode, StopsBetweenCyclesOnSigterm) {
  AgentRun run;
  // A 60 s poll leaves the agent idle between cycles after applying. SIGTERM there must give exit
  // code 0 and the exit line last.
  run.local(60);
  run.site(R"({"site_name":"hq","config":)" + hubConfig() + "}");
  run.start({});
  ASSERT_TRUE(run.waitLog(kApplied));
  kill(run.agentPid(), SIGTERM);
  EXPECT_EQ(run.wait(10s), 0);
  EXPECT_EQ(run.logs().back(), "收到退出信号");
}

// Probation of changes: the stand-in's "cut" mode resets every poll that
// reports the version that cut the site off, as a real site would never get through.
// "版本 2 已回退（变更后 3 秒未能连上云端）" as the query carries it.
std::string reportQuery(int ver, int secs) {
  // Builds the URL-encoded rollback report for ver and secs, with spaces written as '+', e.g.
  // reportQuery(2, 3) has "+2+" and "+3+" in it. Tests match it as a prefix followed by "&", since
  // other parameters follow.
  return "err=%E7%89%88%E6%9C%AC+" + std::to_string(ver) +
         "+%E5%B7%B2%E5%9B%9E%E9%80%80%EF%BC%88%E5%8F%98%E6%9B%B4%E5%90%8E+" +
         std::to_string(secs) +
         "+%E7%A7%92%E6%9C%AA%E8%83%BD%E8%BF%9E%E4%B8%8A%E4%BA%91%E7%AB%AF%EF%BC%89";
}

// The plans differ by MTU (1400 for version 1, 1300 for 2, 1380 for 3 below), so the mtu option
// shows which version is in force.
bool hasMtu(const AgentRun& run, int mtu) {
  return ReadFile(run.path("config/network")).find("option mtu '" + std::to_string(mtu) + "'") !=
         std::string::npos;
}

TEST_F(CloudMode, ChangeThatCutsTheServiceOffIsRolledBackAndHeldBack) {
  AgentRun run;
  // The probation window is 3 s. In cut 2 mode every poll reporting version 2 goes unanswered.
  run.local(1, R"(,"confirm_sec":3)");
  run.site(hubPlan(1, 1400));
  run.mode("cut 2");
  run.start({});
  ASSERT_TRUE(run.waitLog(appliedVer(1), 1, 120s));
  // A second answered poll at version 1 shows the service was reachable before the change. Without
  // that, no rollback follows, as UnreachableServiceBeforeTheChangeMeansNoRollback checks.
  ASSERT_TRUE(run.waitRequests(2));
  run.site(hubPlan(2, 1300));
  ASSERT_TRUE(run.waitLog(appliedVer(2), 1, 120s));
  // On probation: the configuration it replaced waits beside the cache, keyless.
  auto prev = cloud::ReadCache(run.path("state/previous.json"));
  ASSERT_TRUE(prev.ok);
  EXPECT_EQ(prev.Ver, 1);
  EXPECT_EQ(prev.Config->PrivateKey, "");
  EXPECT_EQ(prev.Config->MTU, 1400);
  EXPECT_TRUE(std::filesystem::exists(run.path("state/probation.json")));

  const std::string rolledBack = "云端连接在变更后 3 秒内未恢复，已从版本 2 回退到版本 1";
  // No answer within 3 s after the change, so the agent restores version 1.
  ASSERT_TRUE(run.waitLog(rolledBack, 1, 120s));
  size_t n = run.requests().size();
  ASSERT_TRUE(run.waitRequests(n + 3));
  EXPECT_TRUE(hasMtu(run, 1400)) << ReadFile(run.path("config/network"));
  EXPECT_EQ(cloud::ReadCache(run.path("state/last-good.json")).Ver, 1);
  EXPECT_FALSE(std::filesystem::exists(run.path("state/previous.json")));
  EXPECT_FALSE(std::filesystem::exists(run.path("state/probation.json")));
  // The service keeps offering version 2; every poll tells it why it stays at 1.
  auto reqs = run.requests();
  for (size_t i = n; i < reqs.size(); ++i) {
    SCOPED_TRACE(reqs[i].query);
    // Every poll after the rollback leads with the report, then "&", and reports ver=1.
    EXPECT_TRUE(reqs[i].query.starts_with(reportQuery(2, 3) + "&"));
    EXPECT_NE(reqs[i].query.find("&ver=1"), std::string::npos);
  }
  // Version 2 is still offered but was applied only once, so it is held back rather than applied
  // again.
  EXPECT_EQ(run.count(appliedVer(2)), 1u);

  // Another version goes ahead at once, and the next answer confirms it.
  run.site(hubPlan(3, 1380));
  // Version 3 is not the held-back version, so it is applied at once. Cut mode spares it, so an
  // answer confirms it, probation.json is removed and the last query has no err.
  ASSERT_TRUE(run.waitLog(appliedVer(3), 1, 120s));
  n = run.requests().size();
  ASSERT_TRUE(run.waitRequests(n + 2));
  run.stop(SIGTERM);
  EXPECT_TRUE(hasMtu(run, 1380));
  EXPECT_FALSE(std::filesystem::exists(run.path("state/probation.json")));
  EXPECT_EQ(run.requests().back().query.find("err="), std::string::npos);
  EXPECT_EQ(run.count(rolledBack), 1u);
}

// The public key given to the second peer (branch-b, or b9 below). Finding it in the network file
// shows that peer is configured.
constexpr const char* kBranchBPub = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The plan with a second peer, branch-b.
std::string withBranchB(std::string plan) {
  // Relies on the plan holding this exact text at the end of b1's peer object; the new peer goes
  // right after it.
  const std::string after = R"("virtual_net":"10.66.2.0/24"})";
  plan.insert(plan.find(after) + after.size(),
              std::string(R"(,{"name":"branch-b","public_key":")") + kBranchBPub +
                  R"(","virtual_net":"10.66.3.0/24"})");
  return plan;
}

// Version 2 revokes branch-b and every poll after it fails: whatever brings
// the rest of version 1 back, branch-b stays out, with the watch on or off.
TEST_F(CloudMode, RollbackKeepsRemovedPeersOut) {
  // Runs the scenario twice, with the default watch and with watch_sec 0. Each pass gets its own
  // AgentRun, so its own directory and process.
  for (const std::string watch : {"", R"(,"watch_sec":0)"}) {
    SCOPED_TRACE(watch.empty() ? "watch on" : "watch off");
    AgentRun run;
    run.local(1, R"(,"confirm_sec":2)" + watch);
    run.site(withBranchB(hubPlan(1, 1400)));
    run.mode("cut 2");
    run.start({});
    ASSERT_TRUE(run.waitLog("配置已更新：版本 1，站点 hq，角色 hub，对端 2 个", 1, 120s));
    ASSERT_TRUE(run.waitRequests(2));
    // Before the change, branch-b's key is in the network file.
    EXPECT_NE(ReadFile(run.path("config/network")).find(kBranchBPub), std::string::npos);
    run.site(hubPlan(2, 1300));
    ASSERT_TRUE(run.waitLog(appliedVer(2), 1, 120s));
    ASSERT_TRUE(run.waitLog("云端连接在变更后 2 秒内未恢复，已从版本 2 回退到版本 1", 1, 120s));
    // The rollback logs that branch-b, removed by version 2, was not restored.
    ASSERT_TRUE(run.waitLog("回退没有恢复版本 2 删除的对端：[branch-b]", 1, 10s));
    size_t n = run.requests().size();
    ASSERT_TRUE(run.waitRequests(n + 2));
    run.stop(SIGTERM);
    EXPECT_TRUE(hasMtu(run, 1400));
    // After the rollback the MTU is version 1's, branch-b's key is gone and the cache holds
    // version 1 with b1 only.
    EXPECT_EQ(ReadFile(run.path("config/network")).find(kBranchBPub), std::string::npos);
    auto cache = cloud::ReadCache(run.path("state/last-good.json"));
    ASSERT_TRUE(cache.ok);
    EXPECT_EQ(cache.Ver, 1);
    ASSERT_EQ(cache.Config->Peers.size(), 1u);
    EXPECT_EQ(cache.Config->Peers[0].Name, "b1");
  }
}

// Version 1 leads its transit through b9; version 2 drops both. Version 1
// without b9 is no configuration at all, so version 2 stays.
TEST_F(CloudMode, RemovedPeerThatTheOldVersionNeedsKeepsTheChange) {
  // A branch plan for site b1. With viaB9, transit goes through the peer b9, so that plan has two
  // peers.
  auto plan = [](int ver, bool viaB9) {
    std::string peers = R"([{"name":"hub","public_key":")" + std::string(kPeerPub) +
                        R"(","endpoint":"127.0.0.1:51820","virtual_net":"10.66.0.0/24"})";
    if (viaB9)
      peers += std::string(R"(,{"name":"b9","public_key":")") + kBranchBPub +
               R"(","virtual_net":"10.66.9.0/24"})";
    return R"({"ver":)" + std::to_string(ver) +
           R"(,"site_name":"b1","config":{"role":"branch","if_name":"wg7","address":"10.66.1.1/24",)"
           R"("local_lan_net":"192.168.1.0/24","hub_endpoint":"127.0.0.1:51820","hub_public_key":")" +
           kPeerPub + R"(",)" + (viaB9 ? R"("transit":{"enable":true,"via":"b9"},)" : "") +
           R"("peers":)" + peers + "]}}";
  };
  AgentRun run;
  run.local(1, R"(,"confirm_sec":2)");
  run.site(plan(1, true));
  run.mode("cut 2");
  run.start({});
  ASSERT_TRUE(run.waitLog("配置已更新：版本 1，站点 b1，角色 branch，对端 2 个", 1, 120s));
  ASSERT_TRUE(run.waitRequests(2));
  run.site(plan(2, false));
  ASSERT_TRUE(run.waitLog("配置已更新：版本 2，站点 b1，角色 branch，对端 1 个", 1, 120s));
  // Dropping b9 from version 1 leaves transit.via naming a missing peer. Version 1 is then no
  // valid fallback, so version 2 stays.
  ASSERT_TRUE(run.waitLog(
      "版本 1 去掉已删除的对端 [b9] 后配置不合法（transit.via = \"b9\" 不在 peers 里），版本 2 不回退", 1,
      120s));
  size_t n = run.requests().size();
  ASSERT_TRUE(run.waitRequests(n + 2));
  run.stop(SIGTERM);
  // No rollback line appears at all.
  for (const auto& l : run.logs()) EXPECT_FALSE(l.starts_with("云端连接在变更后")) << l;
  EXPECT_EQ(ReadFile(run.path("config/network")).find(kBranchBPub), std::string::npos);
  EXPECT_EQ(cloud::ReadCache(run.path("state/last-good.json")).Ver, 2);
  EXPECT_FALSE(std::filesystem::exists(run.path("state/probation.json")));
  EXPECT_FALSE(std::filesystem::exists(run.path("state/previous.json")));
}

// A service behind a flaky path still hears of the rollback at every poll:
// the error of a poll that got nothing goes after the report, not in its place.
TEST_F(CloudMode, RollbackReportSurvivesPollsThatGetNothing) {
  AgentRun run;
  run.local(1, R"(,"confirm_sec":2)");
  run.site(hubPlan(1, 1400));
  run.mode("cut 2");
  run.start({});
  ASSERT_TRUE(run.waitLog(appliedVer(1), 1, 120s));
  ASSERT_TRUE(run.waitRequests(2));
  run.site(hubPlan(2, 1300));
  ASSERT_TRUE(run.waitLog("云端连接在变更后 2 秒内未恢复，已从版本 2 回退到版本 1", 1, 120s));
  // In flaky 2 mode some polls get an empty reply; the report must still lead every query.
  run.mode("flaky 2");
  // Skips the first request after the switch, which may still be answered in cut mode.
  size_t from = run.requests().size() + 1;  // the first may still be cut
  ASSERT_TRUE(run.waitRequests(from + 6));
  run.stop(SIGTERM);
  ASSERT_GE(run.count("同步失败（保留现有隧道）：Server returned nothing (no headers, no data)"), 1u);
  const std::string report = reportQuery(2, 2);
  // "；" and the transport error, as the query carries them.
  const std::string joined = report + "%EF%BC%9BServer+returned+nothing+%28no+headers%2C+no+data%29&";
  auto reqs = run.requests();
  size_t withError = 0;
  for (size_t i = from; i < reqs.size(); ++i) {
    SCOPED_TRACE(reqs[i].query);
    // Each query is either the report alone or the report joined with the transport error, and
    // always ends with &ver=1.
    EXPECT_TRUE(reqs[i].query.starts_with(report + "&") || reqs[i].query.starts_with(joined));
    EXPECT_TRUE(reqs[i].query.ends_with("&ver=1"));
    if (reqs[i].query.starts_with(joined)) ++withError;
  }
  // At least two joined queries show the transport error is appended to the report, not put in its
  // place.
  EXPECT_GE(withError, 2u);
}

TEST_F(CloudMode, OneAnswerConfirmsAChange) {
  AgentRun run;
  run.local(1, R"(,"confirm_sec":2)");
  run.site(hubPlan(1, 1400));
  run.start({});
  ASSERT_TRUE(run.waitLog(appliedVer(1), 1, 120s));
  ASSERT_TRUE(run.waitRequests(2));
  run.site(hubPlan(2, 1300));
  ASSERT_TRUE(run.waitLog(appliedVer(2), 1, 120s));
  size_t n = run.requests().size();
  ASSERT_TRUE(run.waitRequests(n + 1));
  ASSERT_TRUE(run.waitRequests(n + 2));  // the first has surely been answered
  EXPECT_FALSE(std::filesystem::exists(run.path("state/probation.json")));
  EXPECT_FALSE(std::filesystem::exists(run.path("state/previous.json")));
  // Long past the window, nothing was undone.
  run.mode("reset");
  std::this_thread::sleep_for(3s);
  run.stop(SIGTERM);
  EXPECT_TRUE(hasMtu(run, 1300));
  EXPECT_EQ(cloud::ReadCache(run.path("state/last-good.json")).Ver, 2);
  for (const auto& l : run.logs()) EXPECT_FALSE(l.starts_with("云端连接在变更后")) << l;
}

// The poll before the change failed: the service was unreliable already, and
// losing it after the change proves nothing against the change.
TEST_F(CloudMode, UnreachableServiceBeforeTheChangeMeansNoRollback) {
  AgentRun run;
  run.local(1, R"(,"confirm_sec":2)");
  run.site(hubPlan(1, 1400));
  run.start({});
  ASSERT_TRUE(run.waitLog(appliedVer(1), 1, 120s));
  run.mode("reset");
  size_t n = run.requests().size();
  // Two failed polls make sure the last poll before the change got nothing.
  ASSERT_TRUE(run.waitRequests(n + 2));
  run.site(hubPlan(2, 1300));
  // The switch to cut 2 lets a poll at version 1 bring version 2; the polls after it reporting
  // version 2 go unanswered.
  run.mode("cut 2");
  ASSERT_TRUE(run.waitLog(appliedVer(2), 1, 120s));
  n = run.requests().size();
  ASSERT_TRUE(run.waitRequests(n + 4));
  run.stop(SIGTERM);
  for (const auto& l : run.logs()) EXPECT_FALSE(l.starts_with("云端连接在变更后")) << l;
  EXPECT_TRUE(hasMtu(run, 1300));
  EXPECT_EQ(cloud::ReadCache(run.path("state/last-good.json")).Ver, 2);
  EXPECT_FALSE(std::filesystem::exists(run.path("state/probation.json")));
  EXPECT_FALSE(std::filesystem::exists(run.path("state/previous.json")));
}

// Killed in the middle of a bad change, the agent starts from the cache of
// that change, keeps its window and still rolls back.
TEST_F(CloudMode, RestartDuringProbationStillRollsBack) {
  AgentRun run;
  // A 6 s window leaves time to kill and restart the agent while the change is still on probation.
  run.local(1, R"(,"confirm_sec":6)");
  run.site(hubPlan(1, 1400));
  run.mode("cut 2");
  run.start({});
  ASSERT_TRUE(run.waitLog(appliedVer(1), 1, 120s));
  ASSERT_TRUE(run.waitRequests(2));
  run.site(hubPlan(2, 1300));
  ASSERT_TRUE(run.waitLog(appliedVer(2), 1, 120s));
  const std::string record = ReadFile(run.path("state/probation.json"));
  // probation.json records that the change was an apply.
  ASSERT_NE(record.find(R"("kind": "apply")"), std::string::npos) << record;
  // SIGKILL gives the agent no chance to clean up, so the record stays byte for byte.
  run.stop(SIGKILL);
  // Removing these makes the next start and run.sh wait for fresh files, rather than reading the
  // old pids or an old port.
  for (const char* f : {"agent.pid", "service.pid", "port"}) std::filesystem::remove(run.path(f));
  EXPECT_EQ(ReadFile(run.path("state/probation.json")), record);

  size_t before = run.requests().size();
  run.start({});
  // The restarted agent begins from the cached version 2 and rolls back once the recorded window
  // runs out.
  ASSERT_TRUE(run.waitLog("已用上次配置启动隧道（版本 2，对端 1 个）", 1, 120s));
  ASSERT_TRUE(run.waitLog("云端连接在变更后 6 秒内未恢复，已从版本 2 回退到版本 1", 1, 120s));
  size_t n = run.requests().size();
  ASSERT_TRUE(run.waitRequests(n + 1));
  run.stop(SIGTERM);
  EXPECT_TRUE(hasMtu(run, 1400));
  EXPECT_EQ(cloud::ReadCache(run.path("state/last-good.json")).Ver, 1);
  auto reqs = run.requests();
  ASSERT_GT(reqs.size(), before);
  // The first request after the restart reports ver=2, the version taken from the cache.
  EXPECT_NE(reqs[before].query.find("&ver=2"), std::string::npos) << reqs[before].query;
  EXPECT_TRUE(reqs.back().query.starts_with(reportQuery(2, 6) + "&")) << reqs.back().query;
}

// A teardown is a change like any other: the configuration it removed comes back.
TEST_F(CloudMode, TeardownThatCutsTheServiceOffIsUndone) {
  AgentRun run;
  run.local(1, R"(,"confirm_sec":2)");
  run.site(hubPlan(1, 1400));
  run.mode("cut 2");
  run.start({});
  ASSERT_TRUE(run.waitLog(appliedVer(1), 1, 120s));
  ASSERT_TRUE(run.waitRequests(2));
  std::string off = hubPlan(2, 1400);
  // Position 1 is just after the opening brace, so the plan's object gains "enabled":false.
  off.insert(1, R"("enabled":false,)");
  run.site(off);
  ASSERT_TRUE(run.waitLog("服务端已关闭组网，隧道已拆除", 1, 180s));
  const std::string record = ReadFile(run.path("state/probation.json"));
  // probation.json records that this change was a teardown.
  EXPECT_NE(record.find(R"("kind": "teardown")"), std::string::npos) << record;
  ASSERT_TRUE(run.waitLog("云端连接在变更后 2 秒内未恢复，已从版本 2 回退到版本 1", 1, 180s));
  size_t n = run.requests().size();
  ASSERT_TRUE(run.waitRequests(n + 2));
  run.stop(SIGTERM);
  EXPECT_EQ(run.count("服务端已关闭组网，隧道已拆除"), 1u);
  // The rollback brings wg7 back into the network file and version 1 into the cache.
  EXPECT_NE(ReadFile(run.path("config/network")).find("config interface 'wg7'"), std::string::npos);
  EXPECT_EQ(cloud::ReadCache(run.path("state/last-good.json")).Ver, 1);
  EXPECT_TRUE(run.requests().back().query.starts_with(reportQuery(2, 2) + "&"));
}

// The runner itself in a child process with namespaces of its own, for what
// only its knobs reach: the back-off of a rolled-back version, shortened.
class InProcessAgent {
 public:
  // The child runs child() and leaves through _exit with its code, skipping the parent's exit
  // handlers. The parent keeps the pid, which is -1 if fork failed.
  InProcessAgent(const AgentRun& run, std::chrono::seconds retry) : run_(run) {
    pid_ = fork();
    if (pid_ == 0) _exit(child(retry));
  }
  ~InProcessAgent() { stop(SIGKILL); }

  // Ends the runner (SIGTERM stops it between cycles) and its stand-in service.
  int stop(int sig) {
    // Signals the child and polls up to 500 × 20 ms = 10 s, then kills it hard. It returns the
    // exit code, 128 plus the signal, or -1 when it had to kill. The service is then killed
    // through service.pid, which covers a child that died before killing it itself.
    int rc = -1;
    if (pid_ > 0) {
      kill(pid_, sig);
      for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (std::string s = ReadFile(run_.path("service.pid")); !s.empty()) {
      kill(std::stoi(s), SIGKILL);
      std::filesystem::remove(run_.path("service.pid"));
    }
    return rc;
  }

 private:
  // The codes 90 to 95 tell which setup step failed, seen as the exit status that stop returns.
  int child(std::chrono::seconds retry) {
    // SIGTERM is taken by a thread of its own; every thread inherits the mask.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Blocked before any thread starts, so every thread inherits the mask and SIGTERM is taken
    // only through the sigwait below.
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 90;
    // Making every mount private keeps the tmpfs that PrivateTmp mounts on /tmp from reaching the
    // host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
    if (std::system(("ip link set lo up && " + testtools::PrivateTmp()).c_str()) != 0) return 92;
    const std::string d = run_.path("");
    // d ends in '/', so d + "bin" is the run's bin directory, put first so the agent's scripts
    // find the stubs.
    setenv("PATH", (d + "bin:/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    setenv("UCI_CONFIG_DIR", (d + "config").c_str(), 1);
    setenv("TZ", "UTC", 1);
    std::vector<std::string> args = {"python3", std::string(VA_SOURCE_DIR) + "/tests/fakes/cloud_service.py",
                                     "--sites", d + "sites", "--port", "8080", "--log",
                                     d + "requests.log", "--port-file", d + "port"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The service's stdout and stderr go to /dev/null, as in run.sh.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t service = -1;
    if (posix_spawnp(&service, "python3", &fa, nullptr, argv.data(), environ) != 0) return 93;
    posix_spawn_file_actions_destroy(&fa);
    // Saved so stop can kill the service even when the child died without doing so.
    writeAll(d + "service.pid", std::to_string(service));
    // Waits up to 200 × 50 ms = 10 s for the service to write its port.
    for (int i = 0; i < 200 && ReadFile(d + "port").empty(); ++i) std::this_thread::sleep_for(50ms);
    // Points fd 2 at the run's stderr file, so logs and waitLog read this runner's messages just
    // as they read the binary's.
    int err = open((d + "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || dup2(err, 2) < 0) return 94;

    auto loaded = site::LoadLocal(d + "local.json");
    if (loaded.err) return 95;
    agent::AgentOptions opts;
    opts.ConfigPath = d + "local.json";
    opts.StatusPath = d + "status";
    opts.Backend = "openwrt";
    // The firewall backend comes from the loaded local configuration.
    opts.Target = target::MakeTarget(target::Backend::OpenWrt, loaded.local.Cfg.FirewallBackend);
    opts.Source = "cloud";
    agent::CloudRunner r(loaded.local, opts);
    r.rollbackRetry = retry;
    // With retry 4 s, the hold is 4 s at first and at most 16 s.
    r.rollbackRetryMax = retry * 4;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // term is captured by reference; it lives until join. cancel is captured by copy. A SIGTERM
    // ends the context, and run returns after that.
    std::thread waiter([&term, cancel = cancel] {
      int sig = 0;
      sigwait(&term, &sig);
      cancel();
    });
    r.run(ctx);
    auto v = r.probationView();
    // Writes "inForce onProbation lastRollback" for the test to read, e.g. "3 0 " followed by the
    // rollback text.
    writeAll(d + "view", std::to_string(v.inForce) + " " + std::to_string(v.onProbation) + " " +
                             v.lastRollback);
    // The service is killed and reaped, so no child is left behind.
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    // The waiter has seen its signal: run only returns once the context ended.
    waiter.join();
    return 0;
  }

  const AgentRun& run_;
  pid_t pid_ = -1;
};

TEST_F(CloudMode, RolledBackVersionIsRetriedAfterTheBackOff) {
  AgentRun run;
  run.local(1, R"(,"confirm_sec":2)");
  run.site(hubPlan(1, 1400));
  run.mode("cut 2");
  // A 4 s back-off makes the retry of version 2 happen within the test's waits.
  InProcessAgent agent(run, 4s);
  ASSERT_TRUE(run.waitLog(appliedVer(1), 1, 120s));
  ASSERT_TRUE(run.waitRequests(2));
  run.site(hubPlan(2, 1300));
  const std::string rolledBack = "云端连接在变更后 2 秒内未恢复，已从版本 2 回退到版本 1";
  ASSERT_TRUE(run.waitLog(rolledBack, 1, 120s));
  // Requests from heldFrom to heldTo fall in the first hold of version 2.
  size_t heldFrom = run.requests().size();
  // Held back for 4 s, then tried once more, cut off again and rolled back again.
  ASSERT_TRUE(run.waitLog(appliedVer(2), 2, 120s));
  size_t heldTo = run.requests().size();
  ASSERT_TRUE(run.waitLog(rolledBack, 2, 120s));
  // The third version goes ahead at once, during the longer hold of the second.
  run.site(hubPlan(3, 1380));
  ASSERT_TRUE(run.waitLog(appliedVer(3), 1, 120s));
  size_t n = run.requests().size();
  ASSERT_TRUE(run.waitRequests(n + 1));
  EXPECT_EQ(agent.stop(SIGTERM), 0);
  // Version 2 was applied exactly twice: once at first and once after the hold.
  EXPECT_EQ(run.count(appliedVer(2)), 2u);
  // While held back, every poll at version 1 tells the service why.
  auto reqs = run.requests();
  size_t held = 0;
  for (size_t i = heldFrom; i < heldTo; ++i) {
    // Only polls reporting ver=1 are checked, since the range may end with the retry's polls at
    // version 2.
    if (!reqs[i].query.ends_with("&ver=1")) continue;
    SCOPED_TRACE(reqs[i].query);
    EXPECT_TRUE(reqs[i].query.starts_with(reportQuery(2, 2) + "&"));
    ++held;
  }
  EXPECT_GE(held, 2u);
  EXPECT_TRUE(hasMtu(run, 1380));
  // Version 3 is in force, nothing is on probation, and the last rollback was version 2 after 2 s.
  EXPECT_EQ(ReadFile(run.path("view")), "3 0 版本 2 已回退（变更后 2 秒未能连上云端）");
}

}  // namespace
