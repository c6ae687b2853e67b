// The cloud answer's payload: a plan that decodes is written back and decodes
// to the same plan; the first-value reader of the envelope takes any body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "site/json.h"
#include "cloud/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)json::ParseFirst(in);
  auto plan = sdwan::DecodePlan(in);
  if (!plan) return 0;
  auto back = sdwan::DecodePlan(sdwan::EncodePlan(*plan));
  FUZZ_CHECK(back && *back == *plan);
  (void)plan->Decide();
  if (auto cfg = plan->PlanConfig("uNLAUxyHyYahwdL+h8gmIwcC+8YpxbKcoCrq8pg2Eng=", "br-lan")) {
    FUZZ_CHECK(cfg->Validate().has_value());
    FUZZ_CHECK(cfg->LanIf == "br-lan");
  }
  return 0;
}
