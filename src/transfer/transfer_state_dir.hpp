// The folder of one saved transfer inside the transfers root, and the atomic
// replacement of its "resume.json".
//
// Only what the resumable image output and the journal store need: the
// identifier check, the real-directory rule, the listing test used by the
// first image checkpoint, and the journal file replacement. The rest of the
// store (the root, job.json, finishing and removal) is transfer_state_store.
//
// Linux backend: a "symlink" is a symbolic link (there are no junctions);
// ReplaceFileW is rename(2) over the existing file, the first-write move is
// renameat2(RENAME_NOREPLACE) (link + unlink where that is refused), each
// followed by an fsync of the folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace morva::transfer {

inline constexpr std::string_view kResumeJournalFile = "resume.json";
inline constexpr std::string_view kPartialIndexFile = "image.seek.partial";
inline constexpr std::size_t kTransferStateFileMaxBytes = 65536;

// 32 hexadecimal digits of either case.
bool transfer_id_is_valid(std::string_view id);
// Failure: "invalid transfer identifier" (invalid input).
Status transfer_id_check(std::string_view id);

// A folder of the program's state (work, transfers, a transfer's folder, the
// helper cache and its version folders) must be the running user's own:
// owned by that user and writable by neither group nor others, so no other
// local user can move, replace or plant entries in it. Failure (permission
// denied): "state folder is not owned by the running user or is writable by
// group or others: <folder>".
Status state_folder_private_check(const std::filesystem::path& folder);

// Creates the folder 0700 (its parent must exist), syncs its parent and
// returns true; an existing real directory that is private to the running
// user (state_folder_private_check) gives false; anything else there:
// "transfer path is not a real directory" (invalid data). Other creation
// errors as they are.
Result<bool> transfer_dir_require_real_directory(const std::filesystem::path& folder);

// True when the folder is empty or holds exactly one non-folder, non-link
// entry named "image.seek.partial".
Result<bool> transfer_dir_holds_only_partial_index(const std::filesystem::path& folder);
// The same, where the job's "job.json" may stand beside the partial index (an
// image job stores its job file before anything else).
Result<bool> transfer_dir_holds_only_first_image_files(const std::filesystem::path& folder);

// Makes `bytes` the new "resume.json" of the folder: "resume.<32 hex>.tmp"
// created new, written, flushed, then renamed over the journal (or moved into
// place without replacing when there is none yet). The temporary is deleted
// after any failure.
Status transfer_journal_replace_file(const std::filesystem::path& folder, std::string_view bytes);

}  // namespace morva::transfer
