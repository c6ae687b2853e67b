// What the cloud loop keeps on disk of a change on probation, so that an
// agent killed or restarted in the middle of it can still undo it: the
// configuration the change replaced and the record of the change.
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "agent/cloud_mode.h"
#include "base/log.h"
#include "base/path.h"
#include "cloud/cache.h"
#include "cloud/probation_file.h"

namespace agent {

namespace {

using Clock = CloudRunner::Clock;

std::string_view kindName(ChangeKind k) { return k == ChangeKind::Apply ? "apply" : "teardown"; }

}  // namespace

std::string CloudRunner::statePath(std::string_view name) const {
  return base::Join(local.StateDir, name);
}

cloud::ProbationRecord CloudRunner::recordOf(const Change& c) const {
  cloud::ProbationRecord rec;
  rec.Ver = c.ver;
  rec.PrevVer = c.prevVer;
  rec.Kind = std::string(kindName(c.kind));
  auto left = std::chrono::ceil<std::chrono::seconds>(c.deadline - Clock::now());
  rec.Deadline = static_cast<int64_t>(std::time(nullptr)) + std::max<int64_t>(left.count(), 0);
  rec.AnsweredBefore = c.answeredBefore;
  if (c.upBefore) {
    rec.UpBefore = *c.upBefore;
    rec.UpBefore.nonNil = true;
  }
  return rec;
}

void CloudRunner::guardChange(int32_t newVer, ChangeKind kind,
                              const std::optional<std::vector<std::string>>& upBefore) {
  if (probation.window().count() <= 0 || !inForce || inForce->ver == newVer) return;
  // The window counts from the end of the change; until then, from now.
  Change c{newVer, inForce->ver, kind, probation.answeredBefore(), Clock::now() + probation.window(), false,
           upBefore};
  // The previous configuration first: a record without it is discarded.
  auto r = cloud::WriteCache(statePath(cloud::kPreviousFile), inForce->ver, inForce->cfg);
  if (r) r = cloud::WriteProbation(statePath(cloud::kProbationFile), recordOf(c));
  if (!r) base::Logf("写缓存失败（不影响运行）：%v", r.error());
}

void CloudRunner::changeMade(int32_t newVer, std::optional<int32_t> prevVer, ChangeKind kind,
                             std::optional<std::vector<std::string>> upBefore) {
  auto c = probation.changed(newVer, prevVer, kind, Clock::now(), std::move(upBefore));
  if (!c) {
    endProbation();
    return;
  }
  // A slow script must not eat the window: the record gets the deadline that counts.
  if (auto r = cloud::WriteProbation(statePath(cloud::kProbationFile), recordOf(*c)); !r)
    base::Logf("写缓存失败（不影响运行）：%v", r.error());
}

void CloudRunner::resumeProbation() {
  auto rec = cloud::ReadProbation(statePath(cloud::kProbationFile));
  auto prev = cloud::ReadCache(statePath(cloud::kPreviousFile));
  std::optional<Applied> back;
  if (rec && prev.ok && prev.Ver == rec->PrevVer) {
    site::Config cfg = *prev.Config;
    cfg.PrivateKey = privateKey;
    if (cfg.LanIf.empty()) cfg.LanIf = lanIf;
    if (cfg.Validate()) back = Applied{prev.Ver, std::move(cfg)};
  }
  // The change on record must be the one that is in force now: an apply whose
  // configuration the cache brought back, or a teardown that left no cache.
  bool matches = rec && (rec->Kind == "apply" ? inForce && inForce->ver == rec->Ver : !inForce);
  if (probation.window().count() <= 0 || !back || !matches) {
    endProbation();
    return;
  }
  // The wall clock may have jumped while the agent was down: the window left
  // is never more than a whole one.
  auto left = std::clamp<int64_t>(rec->Deadline - static_cast<int64_t>(std::time(nullptr)), 0,
                                  probation.window().count());
  ChangeKind kind = rec->Kind == "apply" ? ChangeKind::Apply : ChangeKind::Teardown;
  // Names from the file are only compared with the configuration's; a record
  // without them leaves the peers before unknown.
  std::optional<std::vector<std::string>> upBefore;
  if (!rec->UpBefore.IsNil()) upBefore = std::vector<std::string>(rec->UpBefore);
  probation.resume(Change{rec->Ver, rec->PrevVer, kind, rec->AnsweredBefore,
                          Clock::now() + std::chrono::seconds(left), false, std::move(upBefore)});
  previous = std::move(back);
  // After a teardown the service is told the version it asked for, as before the restart.
  if (kind == ChangeKind::Teardown) ver = rec->Ver;
}

void CloudRunner::endProbation() {
  ::unlink(statePath(cloud::kProbationFile).c_str());
  ::unlink(statePath(cloud::kPreviousFile).c_str());
  if (!probation.active()) previous.reset();
}

}  // namespace agent
