// FileHandle: an owned file descriptor, and the few whole-buffer I/O helpers
// the engine's file rules need. Stands in for a Windows file HANDLE.
//
// Linux backend: plain POSIX descriptors; reads and writes retry EINTR and
// short transfers. Closing errors are reported only by close().
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace morva::platform {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  explicit operator bool() const { return is_open(); }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  // Closes and reports the system's error (the descriptor is gone either way).
  Status close();

 private:
  int fd_ = -1;
};

// The size through the open handle (fstat).
Result<std::uint64_t> file_size(const FileHandle& file);

// Writes every byte; a write that makes no progress gives kind write zero.
Status file_write_all(const FileHandle& file, std::span<const std::uint8_t> bytes);
Status file_write_all(const FileHandle& file, std::string_view bytes);

// Reads as many bytes as arrive, up to buffer.size(); fewer only at end of file.
Result<std::size_t> file_read_full(const FileHandle& file, std::span<std::uint8_t> buffer);

// Reads to the end but at most `limit` bytes. A caller that must refuse files
// larger than L passes L + 1 and refuses a result longer than L. The buffer
// starts at the handle's reported size, at most `initial_capacity` bytes, so an
// untrusted size never decides an allocation alone.
Result<std::string> file_read_to_end_limited(const FileHandle& file, std::size_t limit,
                                             std::size_t initial_capacity = 65536);

// fsync of the file's data and metadata.
Status file_sync(const FileHandle& file);

// Starts writing back the dirty pages of a range without waiting for them, so
// that a later file_sync has little left to do. It promises nothing about
// durability (only file_sync does) and is a hint: a failure is ignored.
void file_writeback_start(const FileHandle& file, std::uint64_t offset, std::uint64_t length);

// Tests watch file flushes through this hook: it is called after each
// successful file_sync with the descriptor. nullptr removes it; the product
// never sets it. Set it before the operation under test starts.
using FileSyncHook = void (*)(int fd);
void file_sync_hook_set(FileSyncHook hook);

// fsync of a folder, so a rename or create in it is durable. Every folder
// flush of the program goes through here.
Status folder_sync(const std::filesystem::path& folder);

// Tests watch folder flushes through this hook: it is called after each
// successful folder_sync with the folder. nullptr removes it; the product never
// sets it. Set it before the operation under test starts.
using FolderSyncHook = void (*)(const std::filesystem::path& folder);
void folder_sync_hook_set(FolderSyncHook hook);

}  // namespace morva::platform
