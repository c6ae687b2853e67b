// What the run mode knows of the configuration in force, shared with the
// watch task that reads it at every cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "watch/health_file.h"

namespace agent {

class RunStateBox {
 public:
  watch::RunState Get() const {
    std::lock_guard lock(mu_);
    return st_;
  }
  // Records an apply that has just run: its version (0 in local mode), the
  // time and its error (none when it succeeded).
  void Applied(int64_t version, const base::Status& result);
  // Any other change, made under the lock.
  void Update(const std::function<void(watch::RunState&)>& change) {
    std::lock_guard lock(mu_);
    change(st_);
  }

 private:
  mutable std::mutex mu_;
  watch::RunState st_;
};

}  // namespace agent
