// File-system steps of an image-set replacement and of publication: listing a
// folder, hard links, publishing a temporary under a second name, and the
// removal of a whole staging or backup folder.
//
// Removal walks the tree through directory descriptors (openat with
// O_NOFOLLOW|O_DIRECTORY, unlinkat): a symbolic link found inside is removed as
// a name and never followed, and a folder swapped for a link while the walk
// runs is refused rather than entered.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace morva::imaging {

// The names in a folder ("." and ".." left out), at most `most` of them.
Result<std::vector<std::string>> folder_entry_names(const std::filesystem::path& folder,
                                                    std::size_t most = static_cast<std::size_t>(-1));

// link(2): creates `target` naming the same file as `existing`; never replaces
// an existing name (already exists).
Status file_hard_link_create(const std::filesystem::path& existing, const std::filesystem::path& target);

// Publishes a finished temporary at `target` as a second name of it, the
// temporary keeping its own name (true); where the file system has no hard
// links, moves it there instead (false). Never replaces an existing target.
// The folder is flushed either way.
Result<bool> file_publish_keeping_temporary(const std::filesystem::path& temporary,
                                            const std::filesystem::path& target);

// Removes one name (not a folder). A missing name is fine when `missing_ok`.
Status file_name_remove(const std::filesystem::path& path, bool missing_ok);

// Removes `folder` and everything in it without following any link. The folder
// itself must be a real directory (a link there is refused with "owned path is
// not a directory"). Depth is bounded (64 levels). Its "transaction.txt" and
// then its ".morva-identity" marker are removed last.
Status directory_remove_tree(const std::filesystem::path& folder);

}  // namespace morva::imaging
