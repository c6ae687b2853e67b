// The cloud answer: the envelope decoder takes any body (an unbound answer
// writes its marker into a directory of this run's own); a plan that decodes
// is written back and decodes to the same plan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/cloud_client.h"
#include "cloud/plan.h"
#include "fuzz_check.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  static const std::string marker = [] {
    char dir[] = "/tmp/va-plan-fuzz.XXXXXX";
    return mkdtemp(dir) != nullptr ? std::string(dir) + "/unbound.flag" : std::string();
  }();
  (void)json::ParseFirst(in);
  (void)cloud::decodeAnswer(200, in, marker);
  auto plan = cloud::DecodePlan(in);
  if (!plan) return 0;
  auto back = cloud::DecodePlan(cloud::EncodePlan(*plan));
  FUZZ_CHECK(back && *back == *plan);
  (void)plan->Decide();
  if (auto cfg = plan->PlanConfig("uNLAUxyHyYahwdL+h8gmIwcC+8YpxbKcoCrq8pg2Eng=", "br-lan")) {
    FUZZ_CHECK(cfg->Validate().has_value());
    FUZZ_CHECK(cfg->LanIf == "br-lan");
  }
  return 0;
}
