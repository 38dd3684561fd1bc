/*
 * Checks and rewrites path text in steps that build on each other: validation comes first,
 * normalisation relies on it, and splitting expects the normalised form, since it looks for '/'
 * alone.
 */
#include "browse/image_path.hpp"

#include <algorithm>

namespace morva::browse {

Status image_path_validate(std::string_view path) {
  if (path.size() > kImagePathMaxBytes) return fail(ErrorKind::InvalidData, "directory path exceeds size limit");
  std::size_t components = 0;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("/\\", at), path.size());
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    // The count is raised before it is compared, so 128 components pass and the 129th fails.
    if (++components > kImagePathMaxComponents || part == "." || part == ".." ||
        part.find(':') != std::string_view::npos || part.find('\0') != std::string_view::npos)
      return fail(ErrorKind::InvalidData, "directory path contains an unsupported component");
  }
  return {};
}

Result<std::string> image_path_normalize(std::string_view path) {
  MORVA_CHECK(image_path_validate(path));
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  // Only the ends are trimmed: "/a//b/" becomes "a//b" with its inner empty component kept, and a
  // path of nothing but separators becomes the empty root.
  const std::size_t first = out.find_first_not_of('/');
  if (first == std::string::npos) return std::string();
  const std::size_t last = out.find_last_not_of('/');
  return out.substr(first, last - first + 1);
}

std::pair<std::string, std::string> image_path_split(std::string_view normalized) {
  const std::size_t slash = normalized.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(normalized)};
  return {std::string(normalized.substr(0, slash)), std::string(normalized.substr(slash + 1))};
}

}  // namespace morva::browse
