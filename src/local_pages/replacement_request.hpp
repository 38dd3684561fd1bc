// The window's side of replacing an existing image set: the plan a start
// prepares when the chosen image set exists, and the removal of its staging
// folders when the request is withdrawn before its job started (No, Escape,
// the dialog's close control, the window's close, or a failed start).
#pragma once

#include <filesystem>
#include <optional>

#include "local_pages/local_pages.hpp"

namespace morva::local_pages {

// What a start finds at the image path: nothing (a new set is written), or
// the existing members with the staging and backup folders allocated for
// them. Errors are those of the listing, of the consent and of the
// allocation.
Result<std::optional<imaging::ReplacementPlan>> replacement_plan_for_image(const std::filesystem::path& image);

// Removes the staging folders of a withdrawn request; nothing for a request
// without a plan. Refuses (and removes nothing) once a replacement
// transaction record exists.
Status request_staging_cleanup(const imaging::LocalJobRequest& request);

// "Overwrite staging cleanup failed: <error>" into the status message when
// the cleanup fails; true when it succeeded or had nothing to do.
bool request_staging_cleanup_reported(LocalPages& page, const imaging::LocalJobRequest& request);

// Drops the pending request on the window's close, with its staging folders.
void pending_request_drop_on_close(LocalPages& page);

}  // namespace morva::local_pages
