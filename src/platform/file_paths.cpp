/*
 * Resolves a chosen output folder to its real path, and separately refuses paths that pass through
 * a symlink. The first follows links, the second examines them with lstat.
 */
#include "platform/file_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/windows_path.hpp"

namespace morva::platform {

Result<std::filesystem::path> output_folder_canonicalize(std::string_view folder) {
  std::filesystem::path text = folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder);
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(text, ec);
  if (ec) return fail_errno(ec.value());
  canonical = path_strip_verbatim_prefix(canonical.native());
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ErrorKind::InvalidInput, "Choose an existing working/output folder.");
  return canonical;
}

Status path_reject_symlink_components(const std::filesystem::path& path) {
  std::filesystem::path so_far;
  for (const auto& component : path) {
    if (component.empty()) continue;  // a trailing separator
    // For "/var/lib/x" the lstat calls see "/", "/var", "/var/lib" and "/var/lib/x". lstat follows
    // links in all but the last component, so each prefix needs its own call.
    so_far /= component;
    struct stat st;
    if (::lstat(so_far.c_str(), &st) != 0) return fail_errno(errno);
    if (S_ISLNK(st.st_mode))
      return fail(ErrorKind::InvalidData, "transfer state path contains a symlink");
  }
  return {};
}

}  // namespace morva::platform
