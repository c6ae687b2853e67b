// The cloud loop's waiting: the poll ticks, the deadline of a change on
// probation, and reload requests, which fetch the plan at once.
#include <algorithm>
#include <chrono>

#include "agent/cloud_mode.h"
#include "agent/start_settings.h"
#include "base/log.h"

namespace agent {

namespace {
using Clock = CloudRunner::Clock;
}  // namespace

bool CloudRunner::waitTick(const base::Context& stop, Clock::time_point& tick,
                           std::chrono::milliseconds interval) {
  for (;;) {
    auto now = Clock::now();
    // Ticks keep their phase; those that fall due while a cycle runs are merged
    // into one further cycle right after it, as a ticker with one slot would.
    if (now >= tick) {
      tick += ((now - tick) / interval + 1) * interval;
      return !stop.Done();
    }
    // A deadline already passed is one whose rollback failed: the next cycle
    // tries again, rather than this loop spinning on it.
    auto until = tick;
    if (const auto& a = probation.active(); a && a->deadline > now && a->deadline < until)
      until = a->deadline;
    switch (waitOrReload(stop, std::chrono::ceil<std::chrono::milliseconds>(until - now))) {
      case watch::CycleRequests::Woken::Done:
        return false;
      case watch::CycleRequests::Woken::Request:
        // A reload: the plan is the configuration here, so it is fetched now;
        // the ticks keep their phase.
        reload();
        return true;
      case watch::CycleRequests::Woken::Timeout:
        break;
    }
    if (until == tick) {
      tick += interval;
      return true;
    }
    // At the deadline: a probation that saw no poll gets one now, the others are settled.
    if (probation.wantsPoll()) return true;
    checkProbation();
    publishView();
  }
}

watch::CycleRequests::Woken CloudRunner::waitOrReload(const base::Context& stop, std::chrono::milliseconds d) {
  if (opts.Reloads) return opts.Reloads->Wait(stop, d);
  return stop.WaitFor(d) ? watch::CycleRequests::Woken::Done : watch::CycleRequests::Woken::Timeout;
}

void CloudRunner::reload() {
  // Signals sent while this reload runs ask for one more.
  opts.Reloads->Drain();
  base::Logf("重新加载：立即拉取配置");
  site::LoadResult loaded = loadLocalFile(opts.ConfigPath, opts.SourceFlag);
  if (loaded.err) {
    base::Logf("重新加载失败，继续按原配置运行：%v", *loaded.err);
    return;
  }
  // Resolved as the running settings were, so that only a real change shows.
  // A missing token is the running agent's concern, not the reload's.
  (void)loaded.local.ResolveServer();
  logRestartNeeded(startOnlyChanges(local, loaded.local, true));
}

std::chrono::milliseconds CloudRunner::pollLimit() const {
  const auto& a = probation.active();
  if (!a) return fetchLimit;
  // A poll on probation ends by the deadline, so that a site cut off by the
  // change rolls back on time; one at or after the deadline gets the full limit.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(a->deadline - Clock::now());
  if (left.count() <= 0) return fetchLimit;
  return std::clamp<std::chrono::milliseconds>(left, std::chrono::seconds(1), fetchLimit);
}

}  // namespace agent
