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
#include "base/context.h"
#include "cloud/cache.h"
#include "cloud_samples.h"
#include "fake_script_runner.h"
#include "fakes/cloud_service.h"
#include "site/config.h"
#include "target/target.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testtools::FakeScriptRunner;
using Clock = std::chrono::steady_clock;

const std::string kApply(target::kApplyScriptPath);
const std::string kInclude(target::kIncludeRunPath);

// "%XX" and "+" undone: what the service reads from a query.
std::string unescape(const std::string& s) {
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
  void SetUp() override {
    if (!service.ok()) GTEST_SKIP() << "the stand-in service did not start";
  }

  site::LocalConfig local(const std::string& extra = "") {
    testing_cloud::writeAll(dir.File("local.json"),
                            R"({"source":"cloud","server":")" + service.base() +
                                R"(","token":"tok-1","poll_sec":1,"watch_sec":0,"key_file":")" + dir.File("key") +
                                R"(","state_dir":")" + dir.File("state") + "\"" + extra + "}");
    auto loaded = site::LoadLocal(dir.File("local.json"));
    EXPECT_FALSE(loaded.err.has_value());
    return loaded.local;
  }
  agent::AgentOptions options(const site::LocalConfig& l) {
    agent::AgentOptions o;
    o.StatusPath = dir.File("status");
    o.NoRelay = true;
    o.Source = "cloud";
    o.Target = target::MakeTarget(target::Backend::OpenWrt, l.Cfg.FirewallBackend);
    return o;
  }
  // Whether script is an apply of the hub site on ifName with that MTU.
  static bool appliesMtu(const std::string& script, int mtu, const std::string& ifName = "wg7") {
    return script.find("set network." + ifName + "=interface\n") != std::string::npos &&
           script.find("set network." + ifName + ".mtu='" + std::to_string(mtu) + "'\n") != std::string::npos;
  }
  // Waits, at most limit, until done holds.
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
      if (done()) return true;
    return false;
  }
  size_t polls() const { return service.requests().size(); }
  std::string lastQuery() const {
    auto r = service.requests();
    return r.empty() ? "" : r.back().query;
  }

  testtools::TempDir dir;
  testing_cloud::CloudService service;
  std::shared_ptr<FakeScriptRunner> runner = std::make_shared<FakeScriptRunner>();
};

// Runs the loop on a thread of its own until the test's body is done.
class Loop {
 public:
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
    Loop loop(local(), options(local()), runner);
    ASSERT_TRUE(waitFor([&] { return polls() >= 3; }));
  }
  // The polls after the apply report the version and run nothing.
  EXPECT_EQ(runner->paths(), (std::vector<std::string>{kApply, kInclude}));
  EXPECT_TRUE(appliesMtu(runner->ran()[0].script, 1400));
  EXPECT_EQ(queryValue(lastQuery(), "ver"), "1");
  EXPECT_EQ(queryValue(lastQuery(), "err"), "");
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
  service.site("tok-1", R"({"ver":2,"site_name":"hq","enabled":false,"config":)" + cloudsamples::hubConfig("wg5") + "}");
  ASSERT_TRUE(waitFor([&] { return runner->ran().size() >= 4; }));
  auto ran = runner->ran();
  EXPECT_EQ(ran[2].path, kApply);
  EXPECT_EQ(ran[2].script, target::MakeTarget(target::Backend::OpenWrt, "")->TeardownScript("wg5"));
  EXPECT_EQ(ran[3].path, kInclude);
  EXPECT_TRUE(waitFor([&] { return queryValue(lastQuery(), "ver") == "2"; }));
  EXPECT_FALSE(cloud::ReadCache(dir.File("state/last-good.json")).ok);
}

TEST_F(CloudLoop, FailedTeardownOfARenamedInterfaceIsReportedInTheNextPoll) {
  service.site("tok-1", cloudsamples::hubPlan(1, 1400, "wg0"));
  Loop loop(local(), options(local()), runner);
  ASSERT_TRUE(waitFor([&] { return runner->ran().size() >= 2; }));
  const base::Error cause = base::Errorf("exit status 1\nuci: busy");
  runner->answer(base::Fail(cause));
  service.site("tok-1", cloudsamples::hubPlan(2, 1400, "wg1"));
  const std::string want = "拆除隧道失败：exit status 1\nuci: busy";
  // The poll after the failure reports it, still at version 1.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& r : service.requests())
      if (queryValue(r.query, "err") == want) return queryValue(r.query, "ver") == "1";
    return false;
  }));
  // The next poll tries again: the old interface first, then version 2.
  ASSERT_TRUE(waitFor([&] { return runner->ran().size() >= 5; }));
  auto ran = runner->ran();
  const std::string teardown = target::MakeTarget(target::Backend::OpenWrt, "")->TeardownScript("wg0");
  EXPECT_EQ(ran[2].script, teardown);
  EXPECT_EQ(ran[3].script, teardown);
  EXPECT_TRUE(appliesMtu(ran[4].script, 1400, "wg1"));
}

TEST_F(CloudLoop, RollbackRunsThePreviousApplyAgain) {
  service.site("tok-1", cloudsamples::hubPlan(1, 1400));
  Loop loop(local(R"(,"confirm_sec":2)"), options(local()), runner);
  ASSERT_TRUE(waitFor([&] { return runner->ran().size() >= 2 && polls() >= 2; }));
  // Version 2 cuts the site off from the service.
  service.mode("cut 2");
  service.site("tok-1", cloudsamples::hubPlan(2, 1300));
  ASSERT_TRUE(waitFor([&] { return runner->ran().size() >= 6; }));
  auto ran = runner->ran();
  EXPECT_TRUE(appliesMtu(ran[2].script, 1300));
  EXPECT_EQ(ran[4].path, kApply);
  EXPECT_EQ(ran[4].script, ran[0].script);
  EXPECT_TRUE(waitFor([&] { return loop.runner().probationView().lastRollback != ""; }));
  EXPECT_EQ(loop.runner().probationView().inForce, 1);
  EXPECT_EQ(cloud::ReadCache(dir.File("state/last-good.json")).Ver, 1);
}

TEST(LocalRun, AppliesTheFileOnceAndTakesTheIncludeAwayWithTheWatchOff) {
  testtools::TempDir dir;
  testing_cloud::writeAll(dir.File("local.json"),
                          R"({"source":"file","watch_sec":0,"state_dir":")" + dir.File("state") +
                              R"(","private_key":"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",)" +
                              cloudsamples::hubConfig().substr(1));
  auto loaded = site::LoadLocal(dir.File("local.json"));
  ASSERT_FALSE(loaded.err.has_value()) << loaded.err->Text();
  agent::AgentOptions opts;
  opts.StatusPath = dir.File("status");
  opts.NoRelay = true;
  opts.Target = target::MakeTarget(target::Backend::OpenWrt, loaded.local.Cfg.FirewallBackend);
  auto runner = std::make_shared<FakeScriptRunner>();
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  const std::string want = opts.Target->ApplyScript(loaded.local.Cfg, "br-lan", "");
  agent::runLocal(stop, loaded.local, opts, runner);
  EXPECT_EQ(runner->paths(), (std::vector<std::string>{kApply, kInclude}));
  EXPECT_EQ(runner->ran()[0].script, want);
  EXPECT_NE(testtools::ReadFile(dir.File("status")), "");
}

}  // namespace
