#include "cloud/probation_file.h"

#include "base/sys.h"
#include "cloud/cache.h"
#include "json/json.h"

template <>
struct json::Record<sdwan::ProbationRecord> {
  static constexpr std::string_view goName = "sdwan.ProbationRecord";
  static constexpr auto fields =
      std::make_tuple(json::Field("ver", &sdwan::ProbationRecord::Ver),
                      json::Field("prev_ver", &sdwan::ProbationRecord::PrevVer),
                      json::Field("kind", &sdwan::ProbationRecord::Kind),
                      json::Field("deadline", &sdwan::ProbationRecord::Deadline),
                      json::Field("answered_before", &sdwan::ProbationRecord::AnsweredBefore),
                      json::Field("up_before", &sdwan::ProbationRecord::UpBefore));
};

namespace sdwan {

base::Status WriteProbation(const std::string& path, const ProbationRecord& rec) {
  std::string text = json::MarshalIndent(rec);
  if (text.size() > kMaxProbationBytes) {
    ProbationRecord small = rec;
    small.UpBefore = {};
    text = json::MarshalIndent(small);
  }
  return WritePrivateFile(path, text);
}

std::optional<ProbationRecord> ReadProbation(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxProbationBytes);
  if (!text) return std::nullopt;
  ProbationRecord rec;
  if (!json::Unmarshal(*text, rec)) return std::nullopt;
  if (rec.Kind != "apply" && rec.Kind != "teardown") return std::nullopt;
  if (rec.Ver == rec.PrevVer || rec.Deadline <= 0) return std::nullopt;
  return rec;
}

}  // namespace sdwan
