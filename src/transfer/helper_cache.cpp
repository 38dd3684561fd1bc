/*
 * Puts the embedded helper into a cache folder below the executable's own folder.
 */
#include "transfer/helper_cache.hpp"

#include "ssh/helper_materialize.hpp"
#include "transfer/transfer_state_dir.hpp"
#include "transfer/transfer_state_store.hpp"

namespace morva::transfer {
namespace fs = std::filesystem;

Result<fs::path> helper_materialize_at(const fs::path& executable_folder, std::span<const std::uint8_t> bytes) {
  // Only success matters here, the value is dropped; a failure returns before the cache is
  // touched.
  MORVA_TRY(transfer_state_root_resolve(executable_folder));
  auto require = [](const fs::path& folder) -> Status {
    MORVA_TRY(transfer_dir_require_real_directory(folder));
    return {};
  };
  return ssh::helper_cache_materialize(executable_folder / "work" / "helpers", bytes, require);
}

Result<fs::path> helper_materialize() {
  std::error_code ec;
  // The link names the running executable whatever the working directory is.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail_errno(ec.value());
  if (!exe.has_parent_path()) return fail(ErrorKind::Other, "executable has no parent");
  return helper_materialize_at(exe.parent_path(), ssh::embedded_helper_bytes());
}

}  // namespace morva::transfer
