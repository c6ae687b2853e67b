/*
 * Keeps the cloud mode's last applied configuration on disk as indented JSON. WriteCache stamps
 * the version and the current time, strips the private key and hands the encoded record to
 * WritePrivateFile, which creates the directory 0700 before writing the file 0600. ReadCache reads
 * a bounded regular file back and copies the fields out whether or not decoding succeeded, so ok,
 * not the fields, tells whether the record can be used.
 */
#include "cloud/cache.h"

#include "base/path.h"
#include "base/safe_file.h"
#include "base/sys.h"
#include "base/timefmt.h"
#include "json/json.h"
#include "site/config_json.h"

template <>
struct json::Record<cloud::Cache> {
  static constexpr std::string_view goName = "sdwan.Cache";
  static constexpr auto fields = std::make_tuple(json::Field("ver", &cloud::Cache::Ver),
                                                 json::Field("applied_at", &cloud::Cache::AppliedAt),
                                                 json::Field("config", &cloud::Cache::Config));
};

namespace cloud {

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
  // Both conditions are needed: a record whose "config" is absent or null can decode without error
  // and still reads as not ok.
  out.ok = decoded && out.Config.has_value();
  return out;
}

base::Status WriteCache(const std::string& path, int32_t ver, const site::Config& cfg) {
  Cache c;
  c.Ver = ver;
  c.AppliedAt = base::RFC3339Now();
  c.Config = cfg;
  // c.Config is a copy, so the key is cleared only in what goes to disk, never in the caller's
  // cfg.
  c.Config->PrivateKey.clear();
  return WritePrivateFile(path, encodeCache(c));
}

base::Status WritePrivateFile(const std::string& path, std::string_view text) {
  VA_TRY(base::MkdirAll(base::Dir(path), 0700));
  VA_TRY(base::WriteFileSafely(path, text, {.mode = 0600}));
  return {};
}

}  // namespace cloud
