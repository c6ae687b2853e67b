/*
 * Persists a cloud change's probation record as indented JSON through the cache's private-file
 * writer and reads it back with checks. WriteProbation keeps the record within the size
 * ReadProbation accepts by dropping the peer list when the full encoding is too large.
 */
#include "cloud/probation_file.h"

#include "base/sys.h"
#include "cloud/cache.h"
#include "json/json.h"

template <>
struct json::Record<cloud::ProbationRecord> {
  static constexpr std::string_view goName = "sdwan.ProbationRecord";
  static constexpr auto fields =
      std::make_tuple(json::Field("ver", &cloud::ProbationRecord::Ver),
                      json::Field("prev_ver", &cloud::ProbationRecord::PrevVer),
                      json::Field("kind", &cloud::ProbationRecord::Kind),
                      json::Field("deadline", &cloud::ProbationRecord::Deadline),
                      json::Field("answered_before", &cloud::ProbationRecord::AnsweredBefore),
                      json::Field("up_before", &cloud::ProbationRecord::UpBefore));
};

namespace cloud {

base::Status WriteProbation(const std::string& path, const ProbationRecord& rec) {
  std::string text = json::MarshalIndent(rec);
  if (text.size() > kMaxProbationBytes) {
    ProbationRecord small = rec;
    // The peer list is the only part that grows; once cleared, it reads back as unknown, and the
    // smaller record fits.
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
  // A record whose Ver equals its PrevVer has nothing to roll back to, and a zero or negative
  // deadline is refused, so a record without a deadline never loads.
  if (rec.Ver == rec.PrevVer || rec.Deadline <= 0) return std::nullopt;
  return rec;
}

}  // namespace cloud
