#include "cloud/cache.h"

#include "base/path.h"
#include "base/sys.h"
#include "base/timefmt.h"
#include "site/config_json.h"
#include "site/json.h"

template <>
struct json::Record<sdwan::Cache> {
  static constexpr std::string_view goName = "sdwan.Cache";
  static constexpr auto fields = std::make_tuple(json::Field("ver", &sdwan::Cache::Ver),
                                                 json::Field("applied_at", &sdwan::Cache::AppliedAt),
                                                 json::Field("config", &sdwan::Cache::Config));
};

namespace sdwan {

std::string encodeCache(const Cache& c) { return json::MarshalIndent(c); }

CacheRead ReadCache(const std::string& path) {
  CacheRead out;
  auto text = base::ReadRegularFile(path, kMaxCacheBytes);
  if (!text) return out;
  Cache c;
  bool decoded = json::Unmarshal(*text, c).has_value();
  out.Ver = c.Ver;
  out.AppliedAt = c.AppliedAt;
  out.Config = std::move(c.Config);
  out.ok = decoded && out.Config.has_value();
  return out;
}

base::Status WriteCache(const std::string& path, int32_t ver, const Config& cfg) {
  Cache c;
  c.Ver = ver;
  c.AppliedAt = base::RFC3339Now();
  c.Config = cfg;
  c.Config->PrivateKey.clear();
  return WritePrivateFile(path, encodeCache(c));
}

base::Status WritePrivateFile(const std::string& path, std::string_view text) {
  std::string dir = base::Dir(path);
  VA_TRY(base::MkdirAll(dir, 0700));
  std::string tmp = path + ".tmp";
  {
    base::Fd fd = VA_TRY(base::CreateOwnFile(tmp, 0600));
    VA_TRY(base::WriteAll(fd.get(), text, tmp));
    // The content must be on disk before the new name points at it, or a
    // power cut could leave an empty cache in place of the old one.
    VA_TRY(base::Fsync(fd.get(), tmp));
  }
  VA_TRY(base::Rename(tmp, path));
  return base::SyncDir(dir);
}

}  // namespace sdwan
