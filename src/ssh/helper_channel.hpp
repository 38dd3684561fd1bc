// The byte channel to a running helper: its standard input for writing, its
// standard output (with standard error merged in) for reading.
//
// HelperChannel is what the frame exchanges need of a channel and nothing more:
// read what is there (waiting at most a given time, and returning early when
// woken from another thread), write what fits (waiting at most a given time for
// room), end the write side (the helper sees the end of its input and exits),
// close. One thread uses a channel at a time; wake() is the one call another
// thread may make while a read waits.
//
// FdHelperChannel is the backend over descriptors: a socketpair (one
// descriptor) or two pipes. The SSH exec channel of a connection sits behind the
// same interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/error.hpp"

namespace morva::ssh {

struct ChannelRead {
  size_t bytes = 0;  // bytes placed at the front of the buffer
  bool end = false;  // the output has ended; no byte will follow
  // Neither set: nothing arrived within the wait, or the read was woken.
};

class HelperChannel {
 public:
  virtual ~HelperChannel() = default;

  // Reads at most out.size() bytes of what has arrived, waiting at most `wait`
  // for the first of them.
  virtual Result<ChannelRead> read_some(std::span<uint8_t> out, std::chrono::milliseconds wait) = 0;
  // Writes a prefix of `data`, waiting at most `wait` for room. None: no room
  // within the wait. 0: the channel accepted nothing (a write-zero failure).
  virtual Result<std::optional<size_t>> write_some(std::span<const uint8_t> data,
                                                   std::chrono::milliseconds wait) = 0;
  // The peer sees the end of its input; reading goes on.
  virtual Status end_write() = 0;
  // Ends both directions; later calls fail with not connected.
  virtual void close() = 0;
  // Makes a read that waits now (or the next one) return at once.
  virtual void wake() = 0;
};

using HelperChannelPtr = std::unique_ptr<HelperChannel>;

class FdHelperChannel final : public HelperChannel {
 public:
  // Takes ownership of the descriptors; `write_fd` may equal `read_fd` (a socket).
  static Result<std::unique_ptr<FdHelperChannel>> adopt(int read_fd, int write_fd);
  ~FdHelperChannel() override;

  Result<ChannelRead> read_some(std::span<uint8_t> out, std::chrono::milliseconds wait) override;
  Result<std::optional<size_t>> write_some(std::span<const uint8_t> data, std::chrono::milliseconds wait) override;
  Status end_write() override;
  void close() override;
  void wake() override;

 private:
  FdHelperChannel(int read_fd, int write_fd, int wake_fd, bool socket)
      : read_fd_(read_fd), write_fd_(write_fd), wake_fd_(wake_fd), socket_(socket) {}
  int read_fd_;
  int write_fd_;
  int wake_fd_;
  bool socket_;
};

}  // namespace morva::ssh
