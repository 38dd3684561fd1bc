// Paths inside a browsed partition: '/' and '\' both separate components; at
// most 4096 bytes and 128 non-empty components; no "." or ".." component and
// none holding ':' or NUL. The normalised form has every '\' turned into '/'
// and '/' trimmed from both ends; the empty text is the partition root.
// Pure text rules: nothing here reads a partition.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace morva::browse {

inline constexpr std::size_t kImagePathMaxBytes = 4096;
inline constexpr std::size_t kImagePathMaxComponents = 128;

// "directory path exceeds size limit" or "directory path contains an
// unsupported component" (invalid data).
Status image_path_validate(std::string_view path);
// Validates, then normalises.
Result<std::string> image_path_normalize(std::string_view path);
// (parent, name) of a normalised path: the parent is everything before the
// last '/', empty when there is none.
std::pair<std::string, std::string> image_path_split(std::string_view normalized);

}  // namespace morva::browse
