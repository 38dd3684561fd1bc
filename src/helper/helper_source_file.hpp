// The source-file requests: the size of a regular file (kind 1) and one read
// of a range of it as a data reply (kind 2). Links in the last component are
// not followed; anything but a regular file is refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/file_handle.hpp"

namespace morva::helper {

// An open read-only handle of a regular file; permission denied "helper
// source must be a regular file" otherwise.
Result<platform::FileHandle> source_file_open(const std::string& path);

// The 8-byte reply of kind 1.
Result<std::vector<uint8_t>> source_stat_handle(std::span<const uint8_t> payload);
// The data reply of kind 2.
Result<std::vector<uint8_t>> source_read_handle(std::span<const uint8_t> payload);

}  // namespace morva::helper
