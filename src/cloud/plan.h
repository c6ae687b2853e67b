// What the cloud service wants for the site, and what the agent makes of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "site/config.h"

namespace cloud {

struct CloudPlan {
  int32_t Ver = 0;
  bool Changed = false;
  bool Configured = false;
  bool Enabled = false;
  std::string Reason;
  int32_t SiteID = 0;
  std::string SiteName;
  std::string Role;
  std::string VirtualNet;
  std::string Address;
  std::optional<site::Config> Config;  // absent or null in the answer: none

  bool operator==(const CloudPlan&) const = default;

  enum class Decision { Keep, NotConfigured, Teardown, Apply };
  Decision Decide() const;

  // The plan's configuration with the agent's own key and LAN interface,
  // defaulted and validated; a validation error is returned unchanged.
  [[nodiscard]] base::Result<site::Config> PlanConfig(std::string_view privateKey,
                                                       std::string_view lanIf) const;
};

// Decodes a plan from one JSON text (the "data" of a successful answer).
[[nodiscard]] base::Result<CloudPlan> DecodePlan(std::string_view text);
// Decodes the plan that starts at byte begin of a text whose syntax was
// already checked (the "data" of an answer's envelope).
[[nodiscard]] base::Result<CloudPlan> DecodeCheckedPlan(std::string_view checked, size_t begin);
// A plan as the service writes it, compact.
std::string EncodePlan(const CloudPlan& plan);

}  // namespace cloud
