// A script runner for tests: records every script it is handed and answers
// what the test scripted, so that a run mode runs in process without root.
//
//   auto runner = std::make_shared<testtools::FakeScriptRunner>();
//   runner->answer(base::Fail(base::Errorf("exit status 1\n")));
//   ... drive the run mode ...
//   EXPECT_EQ(runner->paths(), (std::vector<std::string>{"/tmp/qv_sdwan/apply.sh"}));
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "target/script_runner.h"

namespace testtools {

class FakeScriptRunner final : public target::ScriptRunner {
 public:
  struct Ran {
    std::string path;
    std::string script;
  };

  base::Status runScript(std::string_view script, std::string_view path, std::chrono::seconds) override {
    std::lock_guard lock(mu_);
    ran_.push_back({std::string(path), std::string(script)});
    if (answers_.empty()) return {};
    base::Status st = std::move(answers_.front());
    answers_.pop_front();
    return st;
  }

  // The next run answers st; runs without a scripted answer succeed.
  void answer(base::Status st) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(st));
  }
  std::vector<Ran> ran() const {
    std::lock_guard lock(mu_);
    return ran_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : ran()) out.push_back(r.path);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    ran_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Ran> ran_;
  std::deque<base::Status> answers_;
};

}  // namespace testtools
