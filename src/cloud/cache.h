// The last configuration the cloud mode applied, kept on disk so that after a
// restart the tunnel comes back before the service answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "site/config.h"

namespace cloud {

inline constexpr std::string_view kCacheFile = "last-good.json";
// The largest cache that is read back: a 4 MiB answer, indented, fits.
inline constexpr size_t kMaxCacheBytes = 16 << 20;

struct Cache {
  int32_t Ver = 0;
  std::string AppliedAt;
  std::optional<site::Config> Config;  // written without its private key
};

// Replaces the cache at path in one step (through a temporary ".tmp" file
// beside it, synced to disk before and after the rename), creating its
// directory 0700 if missing.
[[nodiscard]] base::Status WriteCache(const std::string& path, int32_t ver, const site::Config& cfg);

// Writes text to path as WriteCache does: 0600, through a temporary file,
// synced before and after the rename, the directory created 0700 if missing.
[[nodiscard]] base::Status WritePrivateFile(const std::string& path, std::string_view text);

struct CacheRead {
  int32_t Ver = 0;
  std::string AppliedAt;
  std::optional<site::Config> Config;
  // Read and decoded, with a configuration that is present and not null.
  bool ok = false;
};
// A missing, unreadable, oversized or malformed file reads as not ok, silently.
CacheRead ReadCache(const std::string& path);

// The cache record as the file holds it: indented, no newline at the end.
std::string encodeCache(const Cache& c);

}  // namespace cloud
