// The last-good cache file: whatever reads as a cache is written back by the
// agent's own encoder and reads again as the same record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "cloud/cache.h"

namespace {

const std::string& Path() {
  static const std::string p = "/dev/shm/va_duvov_cache_fuzz." + std::to_string(getpid());
  return p;
}

void Put(const std::string& text) {
  std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Put(std::string(reinterpret_cast<const char*>(data), size));
  cloud::CacheRead first = cloud::ReadCache(Path());
  if (!first.ok) return 0;
  FUZZ_CHECK(first.Config.has_value());
  Put(cloud::encodeCache(cloud::Cache{first.Ver, first.AppliedAt, first.Config}));
  cloud::CacheRead again = cloud::ReadCache(Path());
  FUZZ_CHECK(again.ok && again.Ver == first.Ver && again.AppliedAt == first.AppliedAt);
  FUZZ_CHECK(again.Config == first.Config);
  return 0;
}
