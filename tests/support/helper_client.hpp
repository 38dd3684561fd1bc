// A test client of the helper protocol: starts the real morva-ssh-helper
// binary as a child over pipes, writes request frames to its stdin and reads
// reply frames from its stdout. Every helper and transport test uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morva::test {

// The helper built with the tests (this build tree), or $MORVA_HELPER_BINARY.
std::string helper_binary_path();

struct ClientFrame {
  uint8_t version_hi = 0, version_lo = 1;
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint32_t id = 0;
  std::string payload;
};

// The 12-byte header and payload of a frame as bytes.
std::string frame_bytes(uint8_t kind, uint32_t id, const std::string& payload);

class HelperClient {
 public:
  // Starts `argv` (by default the helper with no arguments). `env` entries are
  // added to the inherited environment.
  explicit HelperClient(std::vector<std::string> argv = {},
                        const std::map<std::string, std::string>& env = {});
  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  bool started() const { return pid_ > 0; }

  // Raw bytes to the helper's stdin; false when the pipe is closed.
  bool send_raw(const std::string& bytes);
  bool send(uint8_t kind, uint32_t id, const std::string& payload = {});
  void close_input();

  // The next frame from stdout; nullopt at end of output, on a malformed
  // header, or when nothing arrives within `timeout`.
  std::optional<ClientFrame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Exactly `n` bytes from stdout (fewer at end of output or time-out).
  std::string read_bytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything left on stdout until it closes.
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Closes stdin, waits for the exit and collects stderr. -1 for a signal.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  const std::string& stderr_text() const { return err_; }

 private:
  void drain_stderr(bool block);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errfd_ = -1;
  std::string err_;
  std::optional<int> status_;
};

// Payload helpers.
std::string be16(uint16_t v);
std::string be32(uint32_t v);
std::string be64(uint64_t v);
uint32_t read_be32(const std::string& s, size_t at);
uint64_t read_be64(const std::string& s, size_t at);

// Decodes a data reply (flag, optional digest, transport chunk) with the
// standard tools (zstd, gzip, lz4 -d). `digest` gets the 32 digest bytes when
// the flag is set. False (with the reason in `why`) when it cannot.
bool data_reply_decode(const std::string& reply, std::string* raw, std::string* digest,
                       std::string* why);

}  // namespace morva::test
