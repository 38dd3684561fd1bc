/*
 * Builds and polices the on-disk store of transfers: it resolves the root, writes and reads each
 * job file, and deletes finished or unwanted transfers. Callers first resolve the root, which
 * creates the missing state folders; the other functions derive paths from the executable folder
 * or that root and check them again before touching anything. A job file is written once, so
 * saving the same configuration again is a comparison. Both deletions take the transfer's lock
 * before removing the tree, and share one helper that also syncs the parent folder.
 */
#include "transfer/transfer_state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "imaging/resumable_fault_point.hpp"
#include "platform/file_handle.hpp"
#include "platform/file_output.hpp"
#include "platform/file_paths.hpp"
#include "transfer/transfer_dir_lock.hpp"
#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_state_dir.hpp"

namespace morva::transfer {
namespace fs = std::filesystem;
namespace {

Error invalid_input(std::string_view message) { return Error(ErrorKind::InvalidInput, std::string(message)); }
Error invalid_data(std::string_view message) { return Error(ErrorKind::InvalidData, std::string(message)); }

// The root's own components are examined following links first, so a missing
// one is created (or a dangling link refused by the folder rule), and then
// without, so a link to a real folder is refused too.
Status root_component_require(const fs::path& prefix) {
  struct stat st {};
  // A dangling link fails here as a missing folder does. The creation then meets EEXIST, and its
  // own lstat sees a link, so the link is refused and not followed.
  if (::stat(prefix.c_str(), &st) != 0) {
    MORVA_CHECK(transfer_dir_require_real_directory(prefix));
    return {};
  }
  if (::lstat(prefix.c_str(), &st) != 0) return fail_errno(errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    return fail(invalid_data("transfer state path traverses a symlink or non-directory"));
  return {};
}

// The folder that holds "work": another user who may write it could move
// "work" away and put a folder of their own in its place.
Status executable_folder_guarded_check(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail_errno(errno);
  // Root is accepted as owner besides the running user, because a program folder may be installed
  // by root. The state folders below it have the stricter rule that only the running user may own
  // them.
  const bool owner_trusted = st.st_uid == ::geteuid() || st.st_uid == 0;
  if (!owner_trusted || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(ErrorKind::PermissionDenied,
                "program folder is writable by another user or group: " + folder.string());
  return {};
}

// Reads the whole "job.json" once the path rules passed.
Result<std::string> job_config_read_bounded(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  // The size is compared before opening, so an oversized file is refused without being read.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kJobConfigMaxBytes)
    return fail(invalid_input("SSH job config must be a bounded regular file"));
  // The path may change between lstat and open. O_NOFOLLOW refuses a link put there meanwhile, and
  // O_NONBLOCK keeps the open from hanging on a FIFO; the fstat below then confirms the type of
  // what was really opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  platform::FileHandle file(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail_errno(errno);
  if (!S_ISREG(opened.st_mode)) return fail(invalid_input("SSH job config must be a bounded regular file"));
  // Reading may go one byte past the limit, so a file that grew after the size check shows up as
  // too large instead of being silently cut at the limit.
  std::string bytes =
      MORVA_TRY(platform::file_read_to_end_limited(file, kJobConfigMaxBytes + 1, static_cast<std::size_t>(st.st_size)));
  if (bytes.size() > kJobConfigMaxBytes) return fail(invalid_input("SSH job config exceeds size limit"));
  return bytes;
}

Status stored_config_compare(const SshJobConfig& stored, const SshJobConfig& given) {
  if (!ssh_job_config_equal(stored, given)) return fail(invalid_input("saved SSH job config is immutable"));
  return {};
}

// Writes the bytes under a temporary name beside `path` and publishes them
// there without replacing anything. Ok(false): another writer's file was
// already there (untouched); the temporary is gone either way.
Result<bool> job_config_publish_new(const fs::path& path, std::string_view bytes) {
  platform::OwnedTemporary temporary = MORVA_TRY(platform::incomplete_output_create(path));
  // The job names its endpoint and destination: readable by its owner only.
  if (::fchmod(temporary.file().fd(), 0600) != 0) return fail_errno(errno);
  MORVA_CHECK(platform::file_write_all(temporary.file(), bytes));
  imaging::fault_point_reach("job_config.temporary_written");
  auto published = temporary.publish(path);
  if (published) return true;
  // Losing the race to another writer is an answer and not an error: the caller goes on to compare
  // the file that won.
  if (published.error().kind() == ErrorKind::AlreadyExists) return false;
  return fail(published.error());
}

// Syncing the parent makes the removal of the folder's entry itself durable. A folder that is
// already gone counts as success for remove_all, so callers that care must look first.
Status remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return fail_errno(ec.value());
  return platform::folder_sync(folder.parent_path());
}

}  // namespace

Result<std::string> transfer_id_generate(const platform::RandomSource& random) {
  auto id = platform::random_hex_id(random);
  if (!id) return fail(ErrorKind::Other, "could not generate transfer identifier");
  return *std::move(id);
}

Result<fs::path> transfer_state_root_resolve(const fs::path& executable_folder) {
  if (!executable_folder.is_absolute())
    return fail(invalid_data("transfer state root must be an absolute executable-parent path"));
  // Links on the given path are refused before the loop below, which could otherwise create
  // folders through them.
  MORVA_CHECK(platform::path_reject_symlink_components(executable_folder));
  const fs::path root = executable_folder / "work" / "transfers";
  fs::path prefix;
  // For /opt/app the prefixes are /, /opt and /opt/app, each required in turn, so a missing folder
  // is created only under a parent that has already passed.
  for (const fs::path& component : executable_folder) {
    prefix /= component;
    MORVA_CHECK(root_component_require(prefix));
  }
  MORVA_CHECK(executable_folder_guarded_check(executable_folder));
  // Each state folder is proven ours before anything is made inside it.
  for (const fs::path& folder : {executable_folder / "work", root}) {
    // The order matters: "work" must pass both checks before "transfers" is created inside it.
    MORVA_CHECK(root_component_require(folder));
    MORVA_CHECK(state_folder_private_check(folder));
  }
  return root;
}

Result<TransferStateLocation> transfer_state_open(const fs::path& executable_folder) {
  fs::path root = MORVA_TRY(transfer_state_root_resolve(executable_folder));
  return TransferStateLocation{executable_folder, std::move(root)};
}

// For /a/b/c it examines /, /a, /a/b and /a/b/c. The last component may be missing or of any type
// except a link, so callers that need a file or a folder test that themselves.
Status ssh_job_path_check(const fs::path& path) {
  std::vector<fs::path> components(path.begin(), path.end());
  fs::path prefix;
  for (std::size_t i = 0; i < components.size(); ++i) {
    prefix /= components[i];
    const bool whole = i + 1 == components.size();
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      const int e = errno;
      // A missing parent is still an error; only the final name may be absent, which lets a job
      // file be checked before it is first written.
      if (whole && e == ENOENT) return {};
      return fail_errno(e);
    }
    if (S_ISLNK(st.st_mode)) return fail(ErrorKind::PermissionDenied, "SSH job path contains a symlink");
    if (!S_ISDIR(st.st_mode) && !whole) return fail(invalid_input("SSH job path contains a non-directory component"));
  }
  return {};
}

fs::path transfer_folder_path(const fs::path& executable_folder, std::string_view id) {
  return executable_folder / "work" / "transfers" / std::string(id);
}

Result<SshJobConfig> ssh_job_config_load(const fs::path& executable_folder, std::string_view id) {
  MORVA_CHECK(transfer_id_check(id));
  const fs::path path = transfer_folder_path(executable_folder, id) / kJobConfigFile;
  MORVA_CHECK(ssh_job_path_check(path));
  const std::string bytes = MORVA_TRY(job_config_read_bounded(path));
  SshJobConfig config = MORVA_TRY(ssh_job_config_parse(bytes));
  MORVA_CHECK(ssh_job_config_validate(config));
  // Guards against a job file copied or moved into another transfer's folder: its contents would
  // be valid but belong to a different identifier.
  if (config.id != id) return fail(invalid_input("SSH job config identifier does not match its directory"));
  return config;
}

Status ssh_job_config_load_verified(const fs::path& executable_folder, const SshJobConfig& config) {
  MORVA_CHECK(ssh_job_config_validate(config));
  const fs::path path = transfer_folder_path(executable_folder, config.id) / kJobConfigFile;
  // This fails when the transfer folder itself is missing, since only the last component may be
  // absent. The folder must therefore exist before the job is saved.
  MORVA_CHECK(ssh_job_path_check(path));
  auto stored = ssh_job_config_load(executable_folder, config.id);
  if (stored) return stored_config_compare(*stored, config);
  // Only an absent file leads to writing one. A damaged, oversized or unreadable job file is
  // reported and left as it is.
  if (stored.error().kind() != ErrorKind::NotFound) return fail(stored.error());

  if (!path.has_parent_path()) return fail(invalid_input("SSH job config path has no parent"));
  auto bytes = ssh_job_config_to_json(config);
  if (!bytes) return fail(ErrorKind::Other, bytes.error().message());
  if (bytes->size() > kJobConfigMaxBytes) return fail(invalid_input("SSH job config exceeds size limit"));
  if (MORVA_TRY(job_config_publish_new(path, *bytes))) return {};
  // Another writer published its job file first: it stands, and ours must
  // equal it.
  return stored_config_compare(MORVA_TRY(ssh_job_config_load(executable_folder, config.id)), config);
}

Status transfer_state_finish(const fs::path& state_root, std::string_view id) {
  // A bad identifier is invalid data here, whereas transfer_id_check reports invalid input.
  if (!transfer_id_is_valid(id)) return fail(invalid_data("invalid transfer identifier"));
  const fs::path folder = state_root / std::string(id);
  MORVA_CHECK(platform::path_reject_symlink_components(state_root));
  MORVA_CHECK(platform::path_reject_symlink_components(folder));
  // The lock comes before the journal is read and stays in scope until the tree is removed, so
  // both steps happen under it.
  TransferDirLock lock = MORVA_TRY(transfer_dir_lock(id));
  // The journal's contents are not used; loading it is the condition for deletion, and a failed
  // load leaves the folder in place.
  MORVA_CHECK(transfer_journal_load(state_root, id));
  return remove_tree(folder);
}

Status transfer_state_remove(const fs::path& executable_folder, std::string_view id) {
  MORVA_CHECK(transfer_id_check(id));
  TransferDirLock lock = MORVA_TRY(transfer_dir_lock(id));
  const fs::path folder = transfer_folder_path(executable_folder, id);
  MORVA_CHECK(ssh_job_path_check(folder));
  // The path check lets a missing or non-folder last component through, so both are caught here.
  // Without this, removing an absent transfer would report success.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fail(invalid_input("transfer state must be a real directory"));
  return remove_tree(folder);
}

Result<fs::path> image_output_path_resolve(const fs::path& path) {
  const fs::path name = path.filename();
  // A path ending in a slash has an empty file name and is refused, as are names that stand for a
  // folder.
  if (!path.is_absolute() || name.empty() || name == "." || name == "..")
    return fail(invalid_input("image output must be an absolute file path"));
  const fs::path parent = path.parent_path();
  if (parent.empty()) return fail(invalid_input("image output has no parent"));
  MORVA_CHECK(ssh_job_path_check(parent));
  // Only the parent must exist, since the image may not have been created yet. For
  // /srv/a/../out/disk.img the parent resolves to /srv/out and the result is /srv/out/disk.img.
  // realpath allocates the buffer, which is freed once copied.
  char* resolved = ::realpath(parent.c_str(), nullptr);
  if (resolved == nullptr) return fail_errno(errno);
  fs::path canonical(resolved);
  std::free(resolved);
  return canonical / name;
}

}  // namespace morva::transfer
