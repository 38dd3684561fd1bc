// Where extraction writes: new local files and folders only, never an
// existing one, each parent a real folder.
//
// The parent of the destination is checked by path (no component may be a
// symbolic link or anything but a folder), then opened without following
// links; from there on everything is made relative to the descriptor of its
// parent folder with O_NOFOLLOW, so a folder swapped for a link while the
// extraction runs is never followed and nothing is written outside the
// destination.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace morva::browse {

// An owned file descriptor, closed when dropped.
class DestinationFd {
 public:
  DestinationFd() = default;
  explicit DestinationFd(int fd) : fd_(fd) {}
  ~DestinationFd() { reset(); }
  DestinationFd(DestinationFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DestinationFd& operator=(DestinationFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// "destination has no parent" (invalid data); "destination parent is not a
// real directory" (permission denied) when a component of the parent that
// exists is not a folder or is a symbolic link. A component whose metadata
// cannot be read (following links) is passed over.
Status destination_parent_check(const std::filesystem::path& path);

// The parent folder of `path`, after the parent check, opened without
// following any link on the way.
Result<DestinationFd> destination_parent_open(const std::filesystem::path& path);

// A new file `name` for writing inside the open folder `dir` (fails when it exists).
Result<DestinationFd> destination_file_create_at(int dir, const std::string& name);
// A new folder `name` inside the open folder `dir`, opened (fails when it exists).
Result<DestinationFd> destination_folder_create_at(int dir, const std::string& name);

// The parent check, then a new file for writing (fails when the file exists).
Result<DestinationFd> destination_file_create(const std::filesystem::path& path);
// The parent check, then a new folder, opened (fails when it exists).
Result<DestinationFd> destination_folder_create(const std::filesystem::path& path);

}  // namespace morva::browse
