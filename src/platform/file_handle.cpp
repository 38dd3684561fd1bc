/*
 * Wraps descriptor calls for closing, sizing, reading, writing and syncing files, with failures
 * reported from errno. Reads and writes move the descriptor's own offset, so consecutive calls
 * continue where the last one stopped, and both retry when a signal interrupts them.
 */
#include "platform/file_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace morva::platform {

// Drops any close error; close() is the variant that reports it.
void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status FileHandle::close() {
  if (fd_ < 0) return {};
  // The member is cleared first because Linux releases the descriptor even when close reports an
  // error. A second close could hit a number already reused elsewhere, which is also why EINTR
  // counts as done.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail_errno(errno);
  return {};
}

Result<std::uint64_t> file_size(const FileHandle& file) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail_errno(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// A write may take only part of the data: if 4 of 10 bytes go out, the next round offers the other
// 6. After an error, the bytes already written stay in the file.
Status file_write_all(const FileHandle& file, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status file_write_all(const FileHandle& file, std::string_view bytes) {
  return file_write_all(file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A count below the buffer size means the end was reached: 7 bytes left and a buffer of 10 give 7.
Result<std::size_t> file_read_full(const FileHandle& file, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(file.fd(), buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::string> file_read_to_end_limited(const FileHandle& file, std::size_t limit,
                                             std::size_t initial_capacity) {
  std::string out;
  std::uint64_t reported = MORVA_TRY(file_size(file));
  // The reported size is only a hint for reserving, held down by both caps: 5000000 reported,
  // capacity 65536 and limit 1000 reserve 1000. The loop reads to the real end even if the size
  // was reported as 0.
  out.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>({reported, initial_capacity, limit})));
  char chunk[65536];
  while (out.size() < limit) {
    // Never asks for more than the limit leaves, so a result of exactly limit bytes may mean that
    // more data follows.
    std::size_t want = std::min(sizeof chunk, limit - out.size());
    ssize_t n = ::read(file.fd(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {
std::atomic<FolderSyncHook> g_folder_sync_hook{nullptr};
std::atomic<FileSyncHook> g_file_sync_hook{nullptr};
}  // namespace

void file_sync_hook_set(FileSyncHook hook) { g_file_sync_hook.store(hook); }

Status file_sync(const FileHandle& file) {
  if (::fsync(file.fd()) != 0) return fail_errno(errno);
  // Loaded once, so the pointer tested is the one called even if another thread changes the hook;
  // it runs only after a successful fsync.
  if (FileSyncHook hook = g_file_sync_hook.load()) hook(file.fd());
  return {};
}

void file_writeback_start(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
  // sync_file_range takes length 0 as "to the end of the file", so an empty range must stop here.
  if (length == 0) return;
  (void)::sync_file_range(file.fd(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

void folder_sync_hook_set(FolderSyncHook hook) { g_folder_sync_hook.store(hook); }

Status folder_sync(const std::filesystem::path& folder) {
  // An empty path, such as the parent of a bare file name, means the current directory.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  FileHandle handle(fd);
  if (::fsync(fd) != 0) return fail_errno(errno);
  MORVA_CHECK(handle.close());
  if (FolderSyncHook hook = g_folder_sync_hook.load()) hook(folder);
  return {};
}

}  // namespace morva::platform
