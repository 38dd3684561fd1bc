// Dropping the replacement staging of a saved SSH image job that ends before
// it starts.
#pragma once

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace morva {

// `destination` is the job's destination as saved in its job file. An image
// destination ("kind" "image") that carries a "replacement_plan" has that
// plan's staging and backup folders removed (the cleanup's own checks
// decide); a disk destination, or an image destination without a plan (or
// with null), means nothing to clean. A plan that does not read is an error.
Status ssh_job_replacement_cleanup(const nlohmann::json& destination);

}  // namespace morva
