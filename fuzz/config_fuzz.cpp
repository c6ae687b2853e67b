// The local configuration file as bytes: parsing, defaults and validation as
// loading does them; every record that decodes survives an encode/decode round
// trip unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "script_check.h"
#include "site/config.h"
#include "site/config_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  site::LocalConfig local;
  if (!json::Unmarshal(in, local)) return 0;

  std::string once = json::Marshal(local);
  site::LocalConfig back;
  FUZZ_CHECK(json::Unmarshal(once, back));
  FUZZ_CHECK(back == local);
  FUZZ_CHECK(json::Marshal(back) == once);

  site::Config cfg = local.Cfg;
  site::ApplyConfigDefaults(cfg);
  if (cfg.Validate()) CheckScripts(cfg);
  return 0;
}
