// Dropping the replacement staging of a saved SSH image job that ends before
// it starts.
#pragma once

#include "core/error.hpp"
#include "transfer/ssh_job_config.hpp"

namespace morva::transfer {

// An image destination that carries a replacement plan has that plan's
// staging and backup folders removed (the cleanup's own checks decide, on a
// copy of the plan); a disk destination, or an image destination without a
// plan, means nothing to clean.
Status ssh_job_replacement_cleanup(const Destination& destination);

}  // namespace morva::transfer
