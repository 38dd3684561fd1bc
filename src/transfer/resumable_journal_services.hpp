// The transfer store's operations, packaged for the resumable image output of
// the imaging engine (which calls back into them instead of linking them).
#pragma once

#include "imaging/resumable_image.hpp"

namespace morva::transfer {

// validate, load, store and the transfer-folder rule from the transfer store;
// `frame_encode` is left empty for the job to set (the image codec's encoder).
imaging::ResumableJournalServices resumable_journal_services();

}  // namespace morva::transfer
