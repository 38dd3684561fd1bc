// The ".incomplete" image a new SSH image job may find at its output: whether
// a saved transfer still uses it, the refusal that names it, and its deletion
// once the user agrees.
//
// A saved transfer uses "<target>.incomplete" when its journal's bound output
// identity names that path and that very file, or, before its first
// checkpoint, when its job file writes to that target. A file that no saved
// transfer uses was left by a transfer whose saved state is gone (removed, or
// interrupted before its state was written).
//
// Not here: the discard of a saved transfer (ssh_job_discard.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "imaging/resumable_image.hpp"

namespace morva::ssh_jobs {

// The identifier of the saved transfer, other than `own_id`, that uses the
// ".incomplete" file of `target` (whose file identity is `identity`), or none.
// Entries that cannot be read are passed over.
Result<std::optional<std::string>> saved_transfer_using(const std::filesystem::path& executable_folder,
                                                        const std::filesystem::path& target,
                                                        std::string_view identity, std::string_view own_id);

// Before a new job creates "<target>.incomplete": nothing when the name is
// free. Otherwise a refusal (already exists) that names the file: "... belongs
// to saved transfer <id>; resume or discard that transfer ..." or, when no
// saved transfer uses it, one with a LeftoverIncompleteImage payload ("... is
// left from an interrupted transfer that has no saved state; delete <name> to
// start again").
Status leftover_incomplete_refuse(const std::filesystem::path& executable_folder,
                                  const std::filesystem::path& target, std::string_view own_id);

// Deletes the leftover named by such a refusal when it is still that very
// file and still no saved transfer uses it; otherwise refuses, naming it.
Status leftover_incomplete_delete(const std::filesystem::path& executable_folder,
                                  const imaging::LeftoverIncompleteImage& leftover);

}  // namespace morva::ssh_jobs
