// The writable sector interface GPT finalisation works on: capacity by seeking
// to the end and back, seeks, reads, writes and the two flushes of a held
// destination. The held raw disk implements it; FileGptDestination serves
// regular files and block devices (loop devices in tests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.hpp"

namespace morva::disk {

class GptDestination {
 public:
  virtual ~GptDestination() = default;
  // Capacity in bytes: seek to the end, then back to the previous position.
  virtual Result<std::uint64_t> stream_len() = 0;
  virtual Status seek(std::uint64_t offset) = 0;
  // One read or write at the current position; the count of bytes moved.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  virtual Result<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  // The disk layer's flush (its error names the disk).
  virtual Status flush() = 0;
  // The plain flush of the device handle's buffers (a plain OS error).
  virtual Status flush_buffers() = 0;
};

class FileGptDestination final : public GptDestination {
 public:
  static Result<FileGptDestination> open(const std::filesystem::path& path);
  FileGptDestination(FileGptDestination&& other) noexcept;
  FileGptDestination& operator=(FileGptDestination&&) = delete;
  FileGptDestination(const FileGptDestination&) = delete;
  ~FileGptDestination() override;

  Result<std::uint64_t> stream_len() override;
  Status seek(std::uint64_t offset) override;
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  Status flush() override;
  Status flush_buffers() override;

 private:
  FileGptDestination(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace morva::disk
