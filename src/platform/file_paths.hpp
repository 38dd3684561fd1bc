// Folder and path checks for the program's own files and chosen folders.
//
// Linux backend: canonicalisation is realpath (std::filesystem::canonical), so
// no verbatim \\?\ prefix ever appears and stripping it changes nothing; there
// are no drive prefixes, so every component, the root included, is examined
// with lstat.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace morva::platform {

// Canonicalises a chosen folder (empty stands for "."), strips a verbatim
// prefix, and requires a directory. Failures: the canonicalisation error as it
// is; "Choose an existing working/output folder." (invalid input).
Result<std::filesystem::path> output_folder_canonicalize(std::string_view folder);

// Walks the path's components from the start and lstats the path after each
// one (the root, ".", ".." and names alike). Failures: the lstat error as it is
// (a missing component gives not found); "transfer state path contains a
// symlink" (invalid data).
Status path_reject_symlink_components(const std::filesystem::path& path);

}  // namespace morva::platform
