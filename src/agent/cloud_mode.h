// The cloud mode: poll the cloud service and apply what it hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/options.h"
#include "agent/run_state.h"
#include "base/context.h"
#include "cloud/cloud_client.h"
#include "site/config.h"
#include "cloud/plan.h"
#include "broadcast/statser.h"
#include "watch/watcher.h"

namespace agent {

void runCloud(const base::Context& stop, sdwan::LocalConfig local, agentOptions opts);

// The state of one cloud-mode run, owned by the thread that runs it.
class cloudRunner {
 public:
  cloudRunner(sdwan::LocalConfig local, agentOptions opts);
  ~cloudRunner();
  cloudRunner(const cloudRunner&) = delete;
  cloudRunner& operator=(const cloudRunner&) = delete;

  // Start-up and one of the three run forms, as runCloud does.
  void run(const base::Context& stop);

  void cycle(const base::Context& stop);
  [[nodiscard]] base::Status apply(sdwan::Config cfg, int32_t ver, bool writeCache);
  void teardown(const sdwan::CloudPlan& plan);
  void fail(const base::Error& err);
  std::string cachePath() const;
  std::string lanNet();

  // Intervals, fields so that tests can shorten them.
  std::chrono::milliseconds credentialRetry{std::chrono::seconds(60)};
  std::chrono::milliseconds defaultPoll{std::chrono::seconds(60)};

 private:
  void restoreFromCache();
  // False when the stop context ended first.
  bool makeClient(const base::Context& stop);
  void runCheck(const base::Context& stop);
  void runPolling(const base::Context& stop);
  // Stops the running relays and waits until their task has ended.
  void stopRelaysNow();
  void startStatusWriter(const sdwan::Config& cfg);
  void stopStatusWriter();
  // Starts the relays and their status writer for cfg, the previous ones stopped first.
  void restartRelays(const sdwan::Config& cfg);
  // The watch of cfg; it runs no script while the main thread runs one: every
  // apply and teardown stops it first.
  void startWatch(const sdwan::Config& cfg);
  void stopWatch();

  sdwan::LocalConfig local;
  agentOptions opts;
  std::optional<sdwan::CloudClient> client;
  std::string privateKey;
  std::string publicKey;
  std::string lanIf;
  std::string lanIP;
  int32_t ver = 0;
  std::string lastErr;
  std::string lanCIDR;
  std::string pauseReason;
  std::shared_ptr<sdwan::Statser> stats;
  std::function<void()> stopRelays;
  std::function<void()> waitRelays;
  // The interface of the configuration in force, which a teardown removes.
  std::string inForceIf;
  // The configuration in force, which its watch keeps standing.
  std::optional<sdwan::Config> inForceCfg;

  // What the watch reports of the last apply.
  RunStateBox runState;
  std::unique_ptr<watch::WatchTask> watchTask;

  // The one status writer of the configuration in force.
  std::function<void()> stopStatus;
  std::thread statusThread;
};

}  // namespace agent
