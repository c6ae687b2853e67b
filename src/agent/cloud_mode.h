// The cloud mode: poll the cloud service and apply what it hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.h"
#include "agent/site_runtime.h"
#include "agent/probation.h"
#include "base/context.h"
#include "cloud/cloud_client.h"
#include "site/config.h"
#include "cloud/plan.h"
#include "cloud/probation_file.h"
#include "target/script_runner.h"

namespace agent {

// Every script runs through runner.
void runCloud(const base::Context& stop, site::LocalConfig local, AgentOptions opts,
              std::shared_ptr<target::ScriptRunner> runner);

// What the health report shows of the probation of cloud changes.
struct ProbationView {
  int64_t inForce = 0;         // the version in force, 0 none
  int64_t onProbation = 0;     // the version on probation, 0 none
  std::string deadline;        // of the probation, RFC 3339 local time, "" none
  std::string lastRollback;    // the report of the last rollback, "" none
  std::string lastRollbackAt;  // when it happened, RFC 3339 local time, "" none

  bool operator==(const ProbationView&) const = default;
};

// The state of one cloud-mode run, owned by the thread that runs it.
class CloudRunner {
 public:
  using Clock = ProbationClock;

  CloudRunner(site::LocalConfig local, AgentOptions opts,
              std::shared_ptr<target::ScriptRunner> runner = std::make_shared<target::SystemScriptRunner>());
  ~CloudRunner();
  CloudRunner(const CloudRunner&) = delete;
  CloudRunner& operator=(const CloudRunner&) = delete;

  // Start-up and one of the three run forms, as runCloud does.
  void run(const base::Context& stop);

  // One poll, then the probation of the last change is settled if it is due.
  void cycle(const base::Context& stop);
  [[nodiscard]] base::Status apply(site::Config cfg, int32_t ver, bool writeCache);
  void teardown(const cloud::CloudPlan& plan);
  void fail(const base::Error& err);
  std::string cachePath() const;
  std::string lanNet();
  // A snapshot for the health report; safe from any thread.
  ProbationView probationView() const;

  // Intervals, fields so that tests can shorten them.
  std::chrono::milliseconds credentialRetry{std::chrono::seconds(60)};
  std::chrono::milliseconds defaultPoll{std::chrono::seconds(60)};
  // How long a rolled-back version is held back: the first wait, doubled at
  // each further rollback of the same version up to the cap.
  std::chrono::seconds rollbackRetry{std::chrono::hours(1)};
  std::chrono::seconds rollbackRetryMax{std::chrono::hours(24)};

 private:
  void poll(const base::Context& stop);
  void restoreFromCache();
  // False when the stop context ended first.
  bool makeClient(const base::Context& stop);
  void runCheck(const base::Context& stop);
  void runPolling(const base::Context& stop);
  // Waits for the next tick, for the deadline of a probation on the way, or
  // for a reload. False when the stop context ended.
  bool waitTick(const base::Context& stop, Clock::time_point& tick,
                std::chrono::milliseconds interval);
  // Waits up to d for the stop context's end or a reload request.
  watch::CycleRequests::Woken waitOrReload(const base::Context& stop, std::chrono::milliseconds d);
  // A reload request taken: the local file's start-only settings are checked
  // against the running ones (a change is logged); the poll follows.
  void reload();

  // The files of a change on probation (cloud_probation.cpp).
  std::string statePath(std::string_view name) const;
  // Before a change: what runs now goes to disk, so that an agent killed in
  // the middle of the change can still undo it after it starts again.
  void guardChange(int32_t newVer, ChangeKind kind, const std::optional<std::vector<std::string>>& upBefore);
  // After the change: the probation starts, or the guard files go.
  void changeMade(int32_t newVer, std::optional<int32_t> prevVer, ChangeKind kind,
                  std::optional<std::vector<std::string>> upBefore);
  cloud::ProbationRecord recordOf(const Change& c) const;
  // At start-up: a change on probation when the agent stopped goes on, with
  // the window it had left.
  void resumeProbation();
  // The probation is over: the guard files and the previous configuration go.
  void endProbation();

  // Probation of the loop's changes.
  // A rolled-back version that is not to be tried yet: reports it instead.
  bool heldBack(int32_t planVer);
  // The "err" of the next poll: the last error, after the rollback report
  // while a rolled-back version is held back.
  std::string errToReport() const;
  // The peers the watch last saw up in the tunnel in force; nothing when it
  // has not looked at it yet or is off.
  std::optional<std::vector<std::string>> peersUp() const;
  // What the tunnel shows against the change on probation.
  Evidence evidence() const;
  // The time limit of the next poll.
  std::chrono::milliseconds pollLimit() const;
  void checkProbation();
  void rollBack();
  void publishView();

  site::LocalConfig local;
  AgentOptions opts;
  std::shared_ptr<target::ScriptRunner> runner;
  std::optional<cloud::CloudClient> client;
  std::chrono::milliseconds fetchLimit{0};  // the client's own limit of one exchange
  std::string privateKey;
  std::string publicKey;
  std::string lanIf;
  std::string lanIP;
  int32_t ver = 0;
  std::string lastErr;
  std::string lanCIDR;
  std::string pauseReason;
  // The relays, status writer, watch and include of what is in force.
  std::unique_ptr<SiteRuntime> runtime;

  struct Applied {
    int32_t ver = 0;
    site::Config cfg;  // with the private key
  };
  std::optional<Applied> inForce;
  // What a rollback restores while a change is on probation.
  std::optional<Applied> previous;
  Probation probation{{}};
  std::string rollbackReport;
  std::string rollbackAt;
  mutable std::mutex viewMu;
  ProbationView view;
};

}  // namespace agent
