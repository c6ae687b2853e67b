// The run modes' decisions in process: the scripts go to a fake runner, the
// cloud loop talks to the stand-in service on loopback, and no relay, watch
// or root is needed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/cloud_mode.h"
#include "agent/local_mode.h"
#include "agent/site_runtime.h"
#include "base/context.h"
#include "cloud/cache.h"
#include "cloud_samples.h"
#include "fake_script_runner.h"
#include "fakes/cloud_service.h"
#include "site/config.h"
#include "target/target.h"
#include "test_support.h"
#include "watch/cycle_requests.h"

namespace {

using namespace std::chrono_literals;
using testtools::FakeScriptRunner;
using Clock = std::chrono::steady_clock;

// In these tests every apply and every teardown runs as two scripts: one at kApply, then one at
// kInclude. The tests therefore count runs in pairs.
const std::string kApply(target::kApplyScriptPath);
const std::string kInclude(target::kIncludeRunPath);

// "%XX" and "+" undone: what the service reads from a query.
std::string unescape(const std::string& s) {
  // Example: "exit+status%0A1" becomes "exit status\n1". A '%' that lacks two characters after it
  // is copied as it stands.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of key in a query, unescaped; "" when absent.
std::string queryValue(const std::string& query, const std::string& key) {
  // The first pair that starts with "key=" wins. "ver" does not match "version=…", because the '='
  // is part of the test. A key that is present with an empty value gives "", the same as an absent
  // key.
  for (size_t at = 0; at < query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    if (pair.starts_with(key + "=")) return unescape(pair.substr(key.size() + 1));
    at = end + 1;
  }
  return "";
}

class CloudLoop : public testing::Test {
 protected:
  // Every test here needs the service on loopback, so if it failed to start, each test is skipped
  // rather than failed.
  void SetUp() override {
    if (!service.ok()) GTEST_SKIP() << "the stand-in service did not start";
  }

  // Each call rewrites local.json and loads it again. The file points at the service, uses token
  // tok-1, polls every second with the watch off, and keeps the key and state under the temporary
  // directory. extra is spliced in before the closing brace, so it must begin with a comma.
  site::LocalConfig local(const std::string& extra = "") {
    testing_cloud::writeAll(dir.File("local.json"),
                            R"({"source":"cloud","server":")" + service.base() +
                                R"(","token":"tok-1","poll_sec":1,"watch_sec":0,"key_file":")" + dir.File("key") +
                                R"(","state_dir":")" + dir.File("state") + "\"" + extra + "}");
    auto loaded = site::LoadLocal(dir.File("local.json"));
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // returns a value.
    EXPECT_FALSE(loaded.err.has_value());
    return loaded.local;
  }
  agent::AgentOptions options(const site::LocalConfig& l) {
    agent::AgentOptions o;
    o.StatusPath = dir.File("status");
    o.NoRelay = true;
    o.Source = "cloud";
    o.Backend = "openwrt";
    // The target's firewall backend comes from the loaded configuration. NoRelay keeps every test
    // free of relays.
    o.Target = target::MakeTarget(target::Backend::OpenWrt, l.Cfg.FirewallBackend);
    return o;
  }
  // Whether script is an apply of the hub site on ifName with that MTU.
  static bool appliesMtu(const std::string& script, int mtu, const std::string& ifName = "wg7") {
    // Both lines must appear: the interface section and its MTU. Matching the MTU alone could hit
    // a different interface.
    return script.find("set network." + ifName + "=interface\n") != std::string::npos &&
           script.find("set network." + ifName + ".mtu='" + std::to_string(mtu) + "'\n") != std::string::npos;
  }
  // Waits, at most limit, until done holds.
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    // Checks every 20 ms. Once limit passes, it returns false without a final check.
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
      if (done()) return true;
    return false;
  }
  // Each request the service has recorded counts as one poll.
  size_t polls() const { return service.requests().size(); }
  std::string lastQuery() const {
    auto r = service.requests();
    return r.empty() ? "" : r.back().query;
  }

  testtools::TempDir dir;
  testing_cloud::CloudService service;
  // The runner is shared with the loop, so what ran can still be read after the loop has ended.
  std::shared_ptr<FakeScriptRunner> runner = std::make_shared<FakeScriptRunner>();
};

// Runs the loop on a thread of its own until the test's body is done.
class Loop {
 public:
  // Member order matters: runner_ is built before the thread starts using it, and the destructor
  // cancels and joins before runner_ is destroyed. When a Loop sits in an inner block, the loop
  // has fully stopped by the time the checks after that block run.
  Loop(site::LocalConfig local, agent::AgentOptions opts, std::shared_ptr<FakeScriptRunner> runner)
      : runner_(std::move(local), std::move(opts), std::move(runner)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { runner_.run(ctx); });
  }
  ~Loop() {
    cancel_();
    thread_.join();
  }
  agent::CloudRunner& runner() { return runner_; }

 private:
  agent::CloudRunner runner_;
  std::function<void()> cancel_;
  std::thread thread_;
};

TEST_F(CloudLoop, NewVersionAppliesOnceAndWritesTheCache) {
  service.site("tok-1", cloudsamples::hubPlan(1, 1400));
  {
    // Three polls: the first applies version 1, and the later ones only report it.
    Loop loop(local(), options(local()), runner);
    ASSERT_TRUE(waitFor([&] { return polls() >= 3; }));
  }
  // The polls after the apply report the version and run nothing.
  EXPECT_EQ(runner->paths(), (std::vector<std::string>{kApply, kInclude}));
  EXPECT_TRUE(appliesMtu(runner->ran()[0].script, 1400));
  EXPECT_EQ(queryValue(lastQuery(), "ver"), "1");
  EXPECT_EQ(queryValue(lastQuery(), "err"), "");
  // The cache lives at state/last-good.json under the state_dir that local() sets.
  auto cached = cloud::ReadCache(dir.File("state/last-good.json"));
  ASSERT_TRUE(cached.ok);
  EXPECT_EQ(cached.Ver, 1);
  EXPECT_EQ(cached.Config->MTU, 1400);
  // The private key stays out of the cache.
  EXPECT_EQ(cached.Config->PrivateKey, "");
}

TEST_F(CloudLoop, TeardownRunsTheTeardownOfTheInterfaceInForce) {
  service.site("tok-1", cloudsamples::hubPlan(1, 1400, "wg5"));
  Loop loop(local(), options(local()), runner);
  ASSERT_TRUE(waitFor([&] { return runner->ran().size() >= 2; }));
  // Version 2 disables the site. Its configuration keeps wg5, so what runs is the teardown of wg5,
  // not an apply.
  service.site("tok-1", R"({"ver":2,"site_name":"hq","enabled":false,"config":)" + cloudsamples::hubConfig("wg5") + "}");
  ASSERT_TRUE(waitFor([&] { return runner->ran().size() >= 4; }));
  auto ran = runner->ran();
  EXPECT_EQ(ran[2].path, kApply);
  EXPECT_EQ(ran[2].script, target::MakeTarget(target::Backend::OpenWrt, "")->TeardownScript("wg5"));
  EXPECT_EQ(ran[3].path, kInclude);
  // The report of version 2 may come a poll after the teardown, hence the wait. After teardown, no
  // cache remains.
  EXPECT_TRUE(waitFor([&] { return queryValue(lastQuery(), "ver") == "2"; }));
  EXPECT_FALSE(cloud::ReadCache(dir.File("state/last-good.json")).ok);
}

TEST_F(CloudLoop, FailedTeardownOfARenamedInterfaceIsReportedInTheNextPoll) {
  service.site("tok-1", cloudsamples::hubPlan(1, 1400, "wg0"));
  Loop loop(local(), options(local()), runner);
  ASSERT_TRUE(waitFor([&] { return runner->ran().size() >= 2; }));
  const base::Error cause = base::Errorf("exit status 1\nuci: busy");
  // From here the runner answers with this failure, so the teardown that version 2's rename to wg1
  // needs fails.
  runner->answer(base::Fail(cause));
  service.site("tok-1", cloudsamples::hubPlan(2, 1400, "wg1"));
  // The report is a fixed prefix followed by the cause's text, with its newline kept.
  const std::string want = "拆除隧道失败：exit status 1\nuci: busy";
  // The poll after the failure reports it, still at version 1.
  ASSERT_TRUE(waitFor([&] {
    // Every request is scanned, because the failing poll may no longer be the last one. That poll
    // must still report version 1, since version 2 did not take hold.
    for (const auto& r : service.requests())
      if (queryValue(r.query, "err") == want) return queryValue(r.query, "ver") == "1";
    return false;
  }));
  // The next poll tries again: the old interface first, then version 2.
  ASSERT_TRUE(waitFor([&] { return runner->ran().size() >= 5; }));
  // Runs in order: 0 and 1 are the first apply, 2 is the teardown of wg0 that failed, and 3
  // retries that teardown. 4 is the apply of wg1, which comes only after the teardown succeeds.
  auto ran = runner->ran();
  const std::string teardown = target::MakeTarget(target::Backend::OpenWrt, "")->TeardownScript("wg0");
  EXPECT_EQ(ran[2].script, teardown);
  EXPECT_EQ(ran[3].script, teardown);
  EXPECT_TRUE(appliesMtu(ran[4].script, 1400, "wg1"));
}

TEST_F(CloudLoop, RollbackRunsThePreviousApplyAgain) {
  service.site("tok-1", cloudsamples::hubPlan(1, 1400));
  // confirm_sec of 2 gives each new version 2 s to be confirmed before the previous one is
  // restored.
  Loop loop(local(R"(,"confirm_sec":2)"), options(local()), runner);
  ASSERT_TRUE(waitFor([&] { return runner->ran().size() >= 2 && polls() >= 2; }));
  // Version 2 cuts the site off from the service.
  service.mode("cut 2");
  service.site("tok-1", cloudsamples::hubPlan(2, 1300));
  // Runs in order: 0 and 1 apply version 1, 2 and 3 apply version 2 with MTU 1300, and 4 and 5 run
  // version 1's apply again.
  ASSERT_TRUE(waitFor([&] { return runner->ran().size() >= 6; }));
  auto ran = runner->ran();
  EXPECT_TRUE(appliesMtu(ran[2].script, 1300));
  EXPECT_EQ(ran[4].path, kApply);
  EXPECT_EQ(ran[4].script, ran[0].script);
  // After the rollback, version 1 is again in force, both in the probation view and in the cache.
  EXPECT_TRUE(waitFor([&] { return loop.runner().probationView().lastRollback != ""; }));
  EXPECT_EQ(loop.runner().probationView().inForce, 1);
  EXPECT_EQ(cloud::ReadCache(dir.File("state/last-good.json")).Ver, 1);
}

TEST_F(CloudLoop, AReloadPollsAtOnceAndNamesTheStartOnlySettingsThatChanged) {
  service.site("tok-1", cloudsamples::hubPlan(1, 1400));
  // Running with an hour between polls; the file says 1 s.
  site::LocalConfig running = local();
  // The running configuration says 3600 s, so no second poll comes on its own within the test.
  // Only the reload can cause it.
  running.PollSec = 3600;
  agent::AgentOptions opts = options(running);
  opts.ConfigPath = dir.File("local.json");
  auto reloads = watch::CycleRequests::Make();
  ASSERT_TRUE(reloads);
  opts.Reloads = *reloads;
  // Capture covers the whole life of the loop, since the Loop is destroyed inside the block.
  testing::internal::CaptureStderr();
  {
    Loop loop(running, opts, runner);
    // Exactly one poll and one apply (two runs) before the reload.
    ASSERT_TRUE(waitFor([&] { return polls() == 1 && runner->ran().size() == 2; }));
    (*reloads)->Request();
    // The reload polls at once, well inside 3600 s. The file's poll_sec of 1 is logged as
    // start-only and is not adopted.
    EXPECT_TRUE(waitFor([&] { return polls() == 2; }, 10s));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("重新加载：立即拉取配置\n"), std::string::npos) << log;
  EXPECT_NE(log.find("重新加载：poll_sec 只在启动时读取，改动要重启 va-duvov 才生效\n"), std::string::npos) << log;
  // The version in force is kept: the reload's poll applies nothing.
  EXPECT_EQ(runner->ran().size(), 2u);
}

TEST(LocalRun, AppliesTheFileOnceAndTakesTheIncludeAwayWithTheWatchOff) {
  testtools::TempDir dir;
  testing_cloud::writeAll(dir.File("local.json"),
                          R"({"source":"file","watch_sec":0,"state_dir":")" + dir.File("state") +
                              R"(","private_key":"yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=",)" +
                              cloudsamples::hubConfig().substr(1));
  auto loaded = site::LoadLocal(dir.File("local.json"));
  ASSERT_FALSE(loaded.err.has_value()) << loaded.err->Text();
  agent::AgentOptions opts;
  opts.StatusPath = dir.File("status");
  opts.NoRelay = true;
  opts.Backend = "openwrt";
  opts.Target = target::MakeTarget(target::Backend::OpenWrt, loaded.local.Cfg.FirewallBackend);
  auto runner = std::make_shared<FakeScriptRunner>();
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before runLocal starts, so it applies the file once and returns instead of waiting.
  cancel();
  // The expected script is built from the same target with LAN br-lan, so any difference lies in
  // what runLocal passes.
  const std::string want = opts.Target->ApplyScript(loaded.local.Cfg, "br-lan", "");
  agent::runLocal(stop, loaded.local, opts, runner);
  EXPECT_EQ(runner->paths(), (std::vector<std::string>{kApply, kInclude}));
  EXPECT_EQ(runner->ran()[0].script, want);
  // Only checks that a status was written, not what it says.
  EXPECT_NE(testtools::ReadFile(dir.File("status")), "");
}

// A reload of the local file against the configuration in force: the hub
// site with a relay on the loopback, so that a restart of the relays shows
// as a second start line in the log.
class LocalReload : public testing::Test {
 protected:
  // The local file: the hub site, peer b1 with keepalive, the relay on port,
  // then extra keys.
  void write(int keepalive = 0, int port = 47310, const std::string& extra = "", const std::string& layout = "") {
    // write builds the file from the hub site. A non-zero keepalive is inserted right after b1's
    // virtual_net. layout goes in before extra, so text made only of white space changes how the
    // file looks, not what it sets.
    std::string site = cloudsamples::hubConfig();
    const std::string peerEnd = R"("virtual_net":"10.66.2.0/24")";
    if (keepalive != 0) site.insert(site.find(peerEnd) + peerEnd.size(), ",\"keepalive\":" + std::to_string(keepalive));
    testing_cloud::writeAll(path(), R"({"source":"file","watch_sec":0,"state_dir":")" + dir.File("state") +
                                        R"(","private_key":"yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=",)" +
                                        R"("broadcast":{"enable":true,"ports":[)" + std::to_string(port) + "]}," +
                                        layout + extra + site.substr(1));
  }
  std::string path() const { return dir.File("local.json"); }
  site::LocalConfig load() {
    auto loaded = site::LoadLocal(path());
    EXPECT_FALSE(loaded.err.has_value()) << loaded.err->Text();
    return loaded.local;
  }
  // LanIf "lo" and the relay left on put the broadcast relay on loopback. Each relay start is then
  // logged once.
  agent::AgentOptions options(const site::LocalConfig& l) {
    agent::AgentOptions o;
    o.ConfigPath = path();
    o.StatusPath = dir.File("status");
    o.LanIf = "lo";
    o.Source = "file";
    o.Backend = "openwrt";
    o.Target = target::MakeTarget(target::Backend::OpenWrt, l.Cfg.FirewallBackend);
    return o;
  }
  // The search resumes one character after each hit, so overlapping occurrences count too.
  static size_t count(const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  testtools::TempDir dir;
  std::shared_ptr<FakeScriptRunner> runner = std::make_shared<FakeScriptRunner>();
};

TEST_F(LocalReload, AppliesOnlyWhatChangedAndKeepsTheRelaysThatStayTheSame) {
  const std::string unchanged = "重新加载：配置没有变化，不做任何改动";
  const std::string changed = "重新加载：配置有变化，重新应用";
  const std::string relayStart = "广播代理启动：";
  struct Case {
    const char* name;
    std::function<void()> edit;
    bool applies;
    bool relaysRestart;
    std::string logged;  // a further line the reload logs, "" none
  };
  // The cases run in order, each against the configuration the previous one left in force. The
  // last case keeps port 47311 from the one before it, so its relays stay, while keepalive 30
  // still forces an apply.
  const std::vector<Case> cases = {
      {"the same file", [&] { write(); }, false, false, ""},
      {"the same settings laid out otherwise", [&] { write(0, 47310, "", "\n  "); }, false, false, ""},
      {"a peer's keepalive", [&] { write(25); }, true, false, ""},
      {"the relay's port", [&] { write(25, 47311); }, true, true, ""},
      {"a start-only setting beside a peer change", [&] { write(30, 47311, R"("stale_sec":100,"lan_if":"br-x",)"); },
       true, false, "重新加载：stale_sec、lan_if 只在启动时读取，改动要重启 va-duvov 才生效"},
  };
  write();
  const site::LocalConfig started = load();
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  agent::SiteRuntime runtime(stop, started, options(started), "lo", "", runner, true);
  site::Config inForce = started.Cfg;
  testing::internal::CaptureStderr();
  // This first apply runs two scripts and starts the relay once, which sets the baseline of 2 runs
  // and 1 start.
  ASSERT_TRUE(runtime.apply(inForce, 0));
  std::vector<size_t> ranAfter;
  for (const auto& c : cases) {
    c.edit();
    // inForce is updated by each reload that applies, and the next case compares against it.
    agent::reloadLocal(runtime, started, options(started), inForce);
    ranAfter.push_back(runner->ran().size());
  }
  runtime.stop();
  cancel();
  const std::string log = testing::internal::GetCapturedStderr();

  size_t ran = 2, starts = 1;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.applies) ran += 2;
    if (c.relaysRestart) ++starts;
    EXPECT_EQ(ranAfter[i], ran);
    if (!c.logged.empty()) {
      EXPECT_EQ(count(log, c.logged), 1u);
    }
  }
  // Two cases change nothing (the same file, and another layout), and three apply. That makes 2
  // unchanged and 3 changed lines, with starts reaching 2.
  EXPECT_EQ(count(log, unchanged), 2u);
  EXPECT_EQ(count(log, changed), 3u);
  EXPECT_EQ(count(log, relayStart), starts);
  // Each apply is the one of the file as it then was, on the LAN of the start.
  auto scripts = runner->ran();
  // Runs 0–1 are the first apply, 2–3 the keepalive of 25, 4–5 the port, and 6–7 the start-only
  // case with keepalive 30.
  EXPECT_NE(scripts[2].script.find("persistent_keepalive='25'"), std::string::npos);
  EXPECT_NE(scripts[6].script.find("persistent_keepalive='30'"), std::string::npos);
  // lan_if in the file is start-only, so the configuration in force keeps the LAN it started with,
  // while the peer change is taken.
  EXPECT_EQ(inForce.LanIf, started.Cfg.LanIf);
  EXPECT_EQ(inForce.Peers.at(0).Keepalive, 30);
}

TEST_F(LocalReload, AFileThatDoesNotLoadChangesNothing) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"source\":"},
      {"a peer without its key", R"({"source":"file","watch_sec":0,"role":"hub","address":"10.66.1.1/24",)"
                                 R"("peers":[{"name":"b1","virtual_net":"10.66.2.0/24"}]})"},
      {"no file", ""},
  };
  write();
  const site::LocalConfig started = load();
  // No relay: its lines would mix with the reload's.
  agent::AgentOptions opts = options(started);
  // The relay is off here, so the single failure line is the only thing logged.
  opts.NoRelay = true;
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  agent::SiteRuntime runtime(stop, started, opts, "lo", "", runner, true);
  site::Config inForce = started.Cfg;
  ASSERT_TRUE(runtime.apply(inForce, 0));
  // Cleared, so every run after this would come from a reload.
  runner->clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.empty()) {
      std::filesystem::remove(path());
    } else {
      testing_cloud::writeAll(path(), c.text);
    }
    // The expected text comes from loading the same file directly, so the reload must report
    // LoadLocal's own error.
    const auto want = site::LoadLocal(path()).err;
    ASSERT_TRUE(want.has_value());
    testing::internal::CaptureStderr();
    agent::reloadLocal(runtime, started, opts, inForce);
    const std::string log = testing::internal::GetCapturedStderr();
    // Exactly one line per failed reload: the failure message and nothing else.
    EXPECT_EQ(count(log, "\n"), 1u) << log;
    EXPECT_EQ(count(log, "重新加载失败，继续按原配置运行：" + want->Text() + "\n"), 1u) << log;
    EXPECT_TRUE(runner->ran().empty());
    EXPECT_EQ(inForce, started.Cfg);
  }
  // The configuration in force is still the first: the first file again changes nothing.
  write();
  testing::internal::CaptureStderr();
  agent::reloadLocal(runtime, started, opts, inForce);
  EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "重新加载：配置没有变化，不做任何改动"), 1u);
  EXPECT_TRUE(runner->ran().empty());
  runtime.stop();
  cancel();
}

TEST_F(LocalReload, EachRequestReadsTheFileAgain) {
  write();
  const site::LocalConfig started = load();
  agent::AgentOptions opts = options(started);
  opts.NoRelay = true;
  auto reloads = watch::CycleRequests::Make();
  ASSERT_TRUE(reloads);
  opts.Reloads = *reloads;
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  // runLocal keeps running here until cancelled, serving the reload requests.
  std::thread run([&, stop = stop] { agent::runLocal(stop, started, opts, runner); });
  auto waitFor = [](const std::function<bool()>& done) {
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms))
      if (done()) return true;
    return false;
  };
  // Two runs are the start's apply. The keepalive is written to the file only after they have run,
  // and then the reload is requested.
  EXPECT_TRUE(waitFor([&] { return runner->ran().size() == 2; }));
  write(25);
  (*reloads)->Request();
  EXPECT_TRUE(waitFor([&] { return runner->ran().size() == 4; }));
  cancel();
  run.join();
  auto ran = runner->ran();
  ASSERT_EQ(ran.size(), 4u);
  // The second apply carries keepalive 25, so the reload read the file again rather than reusing
  // what was loaded at the start.
  EXPECT_NE(ran[2].script.find("persistent_keepalive='25'"), std::string::npos);
}

}  // namespace
