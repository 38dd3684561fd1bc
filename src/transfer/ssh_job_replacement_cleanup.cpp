/*
 * Picks the replacement plan out of the destination variant and passes on the imaging cleanup's
 * status; without a plan it reports success.
 */
#include "transfer/ssh_job_replacement_cleanup.hpp"

#include "imaging/image_set_replace_plan.hpp"

namespace morva::transfer {

Status ssh_job_replacement_cleanup(const Destination& destination) {
  const auto* image = std::get_if<ImageDestination>(&destination);
  if (image == nullptr || !image->replacement_plan) return {};
  return imaging::replacement_staging_cleanup(*image->replacement_plan);
}

}  // namespace morva::transfer
