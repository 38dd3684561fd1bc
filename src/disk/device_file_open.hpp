// Opening the file behind a partition source or a GPT destination: a regular
// file or a block device, never through a symbolic link.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace morva::disk {

// The open descriptor (close-on-exec) of `path` with `flags` (O_RDONLY or
// O_RDWR), or an error naming it as `what` ("destination", "partition source").
Result<int> open_file_or_block_device(const std::filesystem::path& path, int flags, std::string_view what);

}  // namespace morva::disk
