#include "agent/run_state.h"

#include "base/timefmt.h"

namespace agent {

void RunStateBox::Applied(int64_t version, const base::Status& result) {
  std::lock_guard lock(mu_);
  st_.configVersion = version;
  st_.appliedAt = base::RFC3339Now();
  st_.applyError = result ? "" : result.error().Text();
}

}  // namespace agent
