/*
 * Opens an existing working copy and reads it. workspace_open reads the manifest of a folder,
 * checks that it names that folder, proves working.raw through workspace_raw_open and lists its
 * partitions. The listing wraps a checked read-only handle in a lock and hands it to the image
 * browser behind a WorkspaceFileReader, which keeps its own position and reads by absolute offset.
 */
#include "workspace/workspace_raw.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/file_identity.hpp"
#include "platform/file_input.hpp"
#include "platform/file_paths.hpp"
#include "platform/file_share_lock.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChangedWhileAcquiring = "Working image changed while acquiring its handle.";

std::unexpected<Error> changed_while_acquiring() { return fail(ErrorKind::InvalidInput, kChangedWhileAcquiring); }

// Paths compared component by component.
bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->empty() && ib->empty()) continue;
    if (*ia != *ib) return false;
  }
  // A trailing slash adds an empty last component. For /a/b/ against /a/b the loop ends after
  // three equal components, and the one left over is empty, so the paths count as equal.
  auto rest_empty = [](fs::path::iterator it, fs::path::iterator end) {
    for (; it != end; ++it)
      if (!it->empty()) return false;
    return true;
  };
  return rest_empty(ia, a.end()) && rest_empty(ib, b.end());
}

}  // namespace

Result<platform::FileHandle> workspace_raw_open(const ImageWorkspace& workspace, bool writable) {
  MORVA_CHECK(platform::path_reject_symlink_components(workspace.directory));
  const fs::path path = workspace.working_raw_path();
  std::uint64_t size = 0;
  std::string identity;
  {
    // The scope ends the first handle's life before the second open and its lock, so the two are
    // not held together.
    platform::FileHandle first = MORVA_TRY(platform::input_file_open_regular(path));
    size = MORVA_TRY(platform::file_size(first));
    identity = MORVA_TRY(platform::image_file_identity(first));
    if (size != workspace.decoded_bytes || identity != workspace.raw_identity)
      return fail(ErrorKind::InvalidInput, "Working image identity or size changed.");
  }
  // O_NOFOLLOW makes a link put in the file's place fail with ELOOP, and O_NONBLOCK keeps the open
  // from hanging if the name has become a pipe.
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return changed_while_acquiring();
    return fail_errno(errno);
  }
  platform::FileHandle file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return changed_while_acquiring();
  // Non-blocking mode served the open alone; it is cleared once the file is known to be regular.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno(errno);
  MORVA_CHECK(platform::file_share_lock(
      file, writable ? platform::FileShareMode::Exclusive : platform::FileShareMode::ReadOnly));
  // Measured again after the lock is held, on the handle that will be returned, since the name may
  // have come to mean another file between the two opens.
  const std::uint64_t again_size = MORVA_TRY(platform::file_size(file));
  auto again_identity = platform::image_file_identity(file);
  if (!again_identity || again_size != size || *again_identity != identity) return changed_while_acquiring();
  return file;
}

Result<std::size_t> WorkspaceFileReader::read(std::span<std::uint8_t> buffer) {
  auto guard = file_->lock();
  if (guard.was_poisoned()) return fail(ErrorKind::Other, "Workspace file lock poisoned");
  // Returning here at or past the end also keeps the unsigned subtraction below from wrapping.
  if (position_ >= length_ || buffer.empty()) return std::size_t{0};
  // With length 100, position 90 and a 64-byte buffer, want is 10.
  const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), length_ - position_);
  std::size_t done = 0;
  while (done < want) {
    // pread takes its offset from position_ and leaves the descriptor's own offset alone, so
    // readers sharing the file do not move each other.
    const ssize_t n = ::pread(guard->fd(), buffer.data() + done, want - done, static_cast<off_t>(position_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, "working copy read");
    }
    // The file ended before length_; the bytes read so far are returned as a short count.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Reached on success only, so a failed read leaves the position where it was.
  position_ += done;
  return done;
}

Result<std::uint64_t> WorkspaceFileReader::seek(browse::SeekFrom whence, std::int64_t offset) {
  const auto outside = [] { return fail(ErrorKind::InvalidInput, "Seek outside workspace."); };
  std::uint64_t base = 0;
  if (whence == browse::SeekFrom::End) base = length_;
  if (whence == browse::SeekFrom::Current) base = position_;
  if (whence == browse::SeekFrom::Start && offset < 0) return outside();
  std::uint64_t target = 0;
  if (offset >= 0) {
    if (__builtin_add_overflow(base, static_cast<std::uint64_t>(offset), &target)) return outside();
  } else {
    // Negating INT64_MIN directly would overflow, so 1 is added before the negation and again
    // after it. From position 10, offset -3 gives 2 + 1 = 3 and target 7.
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) return outside();
    target = base - back;
  }
  // Seeking exactly to length_ is allowed; the next read then returns 0.
  if (target > length_) return outside();
  position_ = target;
  return target;
}

Result<std::vector<browse::BrowsePartition>> workspace_partitions_list(const ImageWorkspace& workspace) {
  platform::FileHandle handle = MORVA_TRY(workspace_raw_open(workspace, false));
  auto file = std::make_shared<PoisonLock<platform::FileHandle>>(std::move(handle));
  auto reader = std::make_unique<WorkspaceFileReader>(std::move(file), workspace.decoded_bytes);
  browse::OpenedImage opened =
      MORVA_TRY(browse::image_browser_open(std::move(reader), workspace.decoded_bytes, workspace.sector_bytes));
  return opened.partitions;
}

Result<Ready> workspace_open(const fs::path& folder) {
  const fs::path canonical = MORVA_TRY(platform::output_folder_canonicalize(folder.native()));
  ImageWorkspace manifest;
  {
    platform::FileHandle file = MORVA_TRY(platform::input_file_open_regular(canonical / kManifestName));
    const std::uint64_t size = MORVA_TRY(platform::file_size(file));
    if (size > kWorkspaceManifestMaxBytes) return fail(ErrorKind::InvalidInput, "Workspace manifest exceeds its limit.");
    // The file may grow after its size was taken. Reading up to one byte over the limit tells a
    // text of exactly 65,536 bytes, which is accepted, from a longer one.
    std::string text = MORVA_TRY(platform::file_read_to_end_limited(file, kWorkspaceManifestMaxBytes + 1));
    if (text.size() > kWorkspaceManifestMaxBytes)
      return fail(ErrorKind::InvalidInput, "Workspace manifest exceeds its limit.");
    manifest = MORVA_TRY(workspace_manifest_parse(text));
  }
  // The copy is opened through manifest.directory and not through the chosen folder, so a manifest
  // that was moved or copied elsewhere must be refused before that path is used.
  if (manifest.version != 1 || !same_path(manifest.directory, canonical))
    return fail(ErrorKind::InvalidInput, "Workspace manifest does not identify this folder.");
  { MORVA_TRY(workspace_raw_open(manifest, false)); }
  auto partitions = MORVA_TRY(workspace_partitions_list(manifest));
  return Ready{std::move(manifest), std::move(partitions)};
}

void workspace_open_run(const fs::path& folder, WorkspaceReplySender sender, WorkspaceJobShared) {
  workspace_job_run(std::move(sender), [&]() -> WorkspaceReply {
    auto ready = workspace_open(folder);
    if (!ready) return fail(ready.error());
    return WorkspaceReplyValue(std::move(*ready));
  });
}

}  // namespace morva::workspace
