/*
 * Maps the service's plan to and from JSON and turns a plan into the agent's configuration.
 * DecodePlan parses a standalone text, while DecodeCheckedPlan decodes a span inside an envelope
 * whose syntax was already checked. Decide reduces the plan's flags to one action. PlanConfig
 * copies the planned configuration, adds the agent's key and LAN interface, then defaults and
 * validates it.
 */
#include "cloud/plan.h"

#include <new>
#include <tuple>

#include "json/json.h"
#include "site/config_json.h"

template <>
struct json::Record<cloud::CloudPlan> {
  using P = cloud::CloudPlan;
  static constexpr std::string_view goName = "sdwan.CloudPlan";
  static constexpr auto fields = std::make_tuple(
      json::Field("ver", &P::Ver), json::Field("changed", &P::Changed),
      json::Field("configured", &P::Configured), json::Field("enabled", &P::Enabled),
      json::Field("reason", &P::Reason), json::Field("site_id", &P::SiteID),
      json::Field("site_name", &P::SiteName), json::Field("role", &P::Role),
      json::Field("virtual_net", &P::VirtualNet), json::Field("address", &P::Address),
      json::Field("config", &P::Config, {.omitEmpty = true}));
};

namespace cloud {

base::Result<CloudPlan> DecodePlan(std::string_view text) {
  CloudPlan plan;
  VA_TRY(json::Unmarshal(text, plan));
  return plan;
}

base::Result<CloudPlan> DecodeCheckedPlan(std::string_view checked, size_t begin) {
  CloudPlan plan;
  VA_TRY(json::DecodeChecked(checked, begin, plan));
  return plan;
}

std::string EncodePlan(const CloudPlan& plan) { return json::Marshal(plan); }

// The order of the checks matters: an unchanged plan is kept even if it is disabled, and a plan
// with Changed, Configured and Enabled all true but no Config still gives Teardown.
CloudPlan::Decision CloudPlan::Decide() const {
  if (!Changed) return Decision::Keep;
  if (!Configured) return Decision::NotConfigured;
  if (!Enabled || !Config) return Decision::Teardown;
  return Decision::Apply;
}

namespace {

base::Result<site::Config> withAgentParts(const site::Config& planned, std::string_view privateKey,
                                           std::string_view lanIf) {
  site::Config cfg = planned;
  cfg.PrivateKey = std::string(privateKey);
  // An empty lanIf keeps the plan's interface. The defaults are applied before Validate, so
  // validation sees the filled-in fields.
  if (!lanIf.empty()) cfg.LanIf = std::string(lanIf);
  ApplyConfigDefaults(cfg);
  VA_TRY(cfg.Validate());
  return cfg;
}

}  // namespace

base::Result<site::Config> CloudPlan::PlanConfig(std::string_view privateKey,
                                                  std::string_view lanIf) const {
  if (!Config) return base::Fail(base::Error::New("服务端没有下发 config"));
  // The copy is bounded by the decoded answer; should it not fit, that is an error.
  try {
    return withAgentParts(*Config, privateKey, lanIf);
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Error::New("config 太大，内存不够"));
  }
}

}  // namespace cloud
