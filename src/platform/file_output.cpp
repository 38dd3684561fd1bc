/*
 * Creates temporary outputs beside their final name and moves them into place.
 * incomplete_output_create returns an OwnedTemporary, which deletes its file unless publish or
 * take_path has cleared the path. publish goes through file_move_no_replace, while
 * state_file_replace does its own replacing rename. File data is flushed before the move and the
 * folders after it, so that a new name does not become durable ahead of its contents.
 */
#include "platform/file_output.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>

#include "core/windows_path.hpp"
#include "platform/process.hpp"

namespace morva::platform {
namespace {

// Shared by all threads. Relaxed order is enough because only the uniqueness of each number
// matters, not its order against other memory.
std::atomic<std::uint64_t> g_incomplete_counter{0};

bool has_file_name(const std::filesystem::path& path) {
  auto name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

// A bare "disk.img" has an empty parent, which cannot be opened or synced as a folder; "." names
// the same place.
std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Status output_path_check_absent(const std::filesystem::path& path) {
  MORVA_CHECK(windows_path_check(path.native()));
  if (!has_file_name(path)) return fail(ErrorKind::InvalidInput, "output must name a file");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0)
    return fail(ErrorKind::AlreadyExists, "output already exists; refusing to overwrite");
  // ENOENT is the one result that proves absence. Other errors, such as a denied search, leave the
  // question open and are returned.
  if (errno == ENOENT) return {};
  return fail_errno(errno);
}

OwnedTemporary& OwnedTemporary::operator=(OwnedTemporary&& other) noexcept {
  if (this != &other) {
    // The old temporary must be unlinked before path_ is overwritten, or its name would be lost
    // and the file left behind. Assigning file_ then closes the old descriptor.
    remove_owned();
    path_ = std::exchange(other.path_, std::nullopt);
    file_ = std::move(other.file_);
  }
  return *this;
}

OwnedTemporary::~OwnedTemporary() { remove_owned(); }

void OwnedTemporary::remove_owned() {
  if (path_) {
    (void)::unlink(path_->c_str());
    path_.reset();
  }
}

Status OwnedTemporary::publish(const std::filesystem::path& final_path) {
  if (!path_) return fail(ErrorKind::InvalidInput, "temporary output was already published");
  // A file that was closed earlier gets no flush here, so its owner must sync it before closing.
  if (file_) MORVA_CHECK(file_sync(file_));
  MORVA_CHECK(file_move_no_replace(*path_, final_path));
  // Cleared only after the move succeeded; until then the destructor still has to delete the
  // temporary.
  path_.reset();
  return {};
}

Result<OwnedTemporary> incomplete_output_create(const std::filesystem::path& final_path) {
  if (!has_file_name(final_path)) return fail(ErrorKind::InvalidInput, "output must name a file");
  // The same folder keeps the later rename within one file system, where it can be atomic.
  const std::filesystem::path folder = parent_or_dot(final_path);
  std::string prefix(".");
  prefix.append(final_path.filename().string());
  prefix.append(".");
  prefix.append(std::to_string(process_id()));
  prefix.append(".");
  // For "disk.img", process 4321 and counter 7 the name is ".disk.img.4321.7.incomplete". A taken
  // name costs one attempt and the next counter value; other errors end the loop at once.
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::uint64_t n = g_incomplete_counter.fetch_add(1, std::memory_order_relaxed);
    std::filesystem::path candidate = folder / (prefix + std::to_string(n) + ".incomplete");
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) return OwnedTemporary(std::move(candidate), FileHandle(fd));
    if (errno != EEXIST) return fail_errno(errno);
  }
  return fail(ErrorKind::AlreadyExists, "could not allocate a unique incomplete output");
}

// The local takes over the path and descriptor, and its destructor unlinks the file on return.
void owned_temporary_drop(OwnedTemporary&& temporary) { OwnedTemporary gone(std::move(temporary)); }

namespace {

Status sync_folders_of(const std::filesystem::path& source, const std::filesystem::path& target) {
  const std::filesystem::path target_folder = parent_or_dot(target);
  const std::filesystem::path source_folder = parent_or_dot(source);
  // The target folder goes first, so the new name is durable before the removal of the old one is
  // flushed.
  MORVA_CHECK(folder_sync(target_folder));
  if (source_folder != target_folder) MORVA_CHECK(folder_sync(source_folder));
  return {};
}

}  // namespace

namespace detail {
Status file_move_by_link(const std::filesystem::path& source, const std::filesystem::path& target) {
  // Linking before unlinking means that a crash between the two leaves both names, never neither.
  if (::link(source.c_str(), target.c_str()) != 0) return fail_errno(errno);
  if (::unlink(source.c_str()) != 0) return fail_errno(errno);
  return sync_folders_of(source, target);
}
}  // namespace detail

Status file_move_no_replace(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return sync_folders_of(source, target);
  // EINVAL/ENOSYS: the file system has no RENAME_NOREPLACE.
  if (errno == EINVAL || errno == ENOSYS) return detail::file_move_by_link(source, target);
  return fail_errno(errno);
}

Status file_move_replace(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) return fail_errno(errno);
  return sync_folders_of(source, target);
}

Status file_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link_path) {
  if (::link(existing.c_str(), link_path.c_str()) != 0) return fail_errno(errno);
  return folder_sync(parent_or_dot(link_path));
}

Status file_set_length(const FileHandle& file, std::uint64_t length) {
  // off_t is signed; a larger length would turn negative in the cast below.
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(ErrorKind::InvalidInput, "file length is too large");
  while (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

Status state_file_replace(const std::filesystem::path& path, std::string_view bytes) {
  OwnedTemporary temporary = MORVA_TRY(incomplete_output_create(path));
  MORVA_CHECK(file_write_all(temporary.file(), bytes));
  MORVA_CHECK(file_sync(temporary.file()));
  MORVA_CHECK(temporary.file().close());
  // publish cannot serve here because it refuses an existing target, and replacing one is the
  // purpose. An error before this point leaves the old file as it was, and the guard deletes the
  // temporary.
  if (::rename(temporary.path()->c_str(), path.c_str()) != 0) return fail_errno(errno);
  temporary.take_path();
  return folder_sync(parent_or_dot(path));
}

}  // namespace morva::platform
