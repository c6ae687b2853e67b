// The files that carry a cloud change's probation over a restart: the
// configuration it replaced and the record of the change itself, both in the
// state directory beside the last-good cache until the change is confirmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "site/config.h"

namespace cloud {

// The configuration in force before the change, in the cache's format.
inline constexpr std::string_view kPreviousFile = "previous.json";
inline constexpr std::string_view kProbationFile = "probation.json";
// A record is a few dozen bytes and the names of the peers that were up;
// anything larger was not written by us.
inline constexpr size_t kMaxProbationBytes = 256 << 10;

struct ProbationRecord {
  int32_t Ver = 0;      // the version on probation
  int32_t PrevVer = 0;  // the version it replaced, which a rollback brings back
  std::string Kind;     // "apply" or "teardown"
  int64_t Deadline = 0;  // Unix seconds
  bool AnsweredBefore = false;  // the poll before the change got an answer
  // The peers up before the change; null when unknown.
  site::List<std::string> UpBefore;

  bool operator==(const ProbationRecord&) const = default;
};

// Written as the cache is: 0600, replaced in one step. Peers that would make
// the record too large to be read back are written as unknown.
[[nodiscard]] base::Status WriteProbation(const std::string& path, const ProbationRecord& rec);
// The record, or nothing when the file is missing, oversized, malformed or
// holds values we never write.
std::optional<ProbationRecord> ReadProbation(const std::string& path);

}  // namespace cloud
