// Stand-ins for the shared file rules that the imaging formats call on: the
// opening of an existing input as a regular file.
// They keep the shape and the messages of the shared versions so callers do not
// change when those arrive; this file then goes away.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morva {

// An owned file descriptor, closed when the value goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Opens an existing file for reading. Only a regular file is accepted: the entry
// is examined without following a final link, opened with O_NOFOLLOW and
// O_NONBLOCK (so a FIFO swapped in never blocks), and must still be the same
// regular file (device and inode) through the handle.
Result<UniqueFd> input_file_open_regular(const std::string& path);

}  // namespace morva
