#include "transfer/ssh_job_replacement_cleanup.hpp"

#include "imaging/image_set_replace_plan.hpp"

namespace morva {

Status ssh_job_replacement_cleanup(const nlohmann::json& destination) {
  if (!destination.is_object()) return {};
  auto kind = destination.find("kind");
  if (kind == destination.end() || !kind->is_string() || kind->get<std::string>() != "image") return {};
  auto plan = destination.find("replacement_plan");
  if (plan == destination.end() || plan->is_null()) return {};
  ReplacementPlan copy = MORVA_TRY(replacement_plan_from_json(*plan));
  return replacement_staging_cleanup(std::move(copy));
}

}  // namespace morva
