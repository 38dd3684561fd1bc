// Whether the restore page's chosen image fits its chosen disk, known before
// the start: asked on a worker whenever the image, the disk or the GPT repair
// choice changes, and read by the destination panel ("Required") and by the
// start, which refuses a disk that cannot hold the image before the
// destination is prepared. Not here: the restore's own checks, which run again
// in the job whatever was learned here.
#pragma once

#include "imaging/restore_to_disk.hpp"
#include "local_pages/local_pages.hpp"

namespace morva::local_pages {

// Collects a finished answer and asks again when the choice changed; called
// by the per-frame poll.
void restore_fit_poll(LocalPages& page);

// The answer for the current choice, once known (nullptr before).
const imaging::RestoreFit* restore_fit_current(const LocalPages& page);

}  // namespace morva::local_pages
