/*
 * Runs a helper over three pipes and exchanges frames with it, and decodes the data replies it
 * sends back. Requests pass through `frame_bytes` to the child's stdin; replies are built up by
 * `read_bytes`, which also moves stderr into `err_` so that a full stderr pipe cannot stall the
 * child. `wait_exit` closes stdin, discards unread stdout and records the exit status, so a test
 * reads the replies it needs before calling it.
 */
#include "support/helper_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {

std::string helper_binary_path() {
  if (const char* p = std::getenv("MORVA_HELPER_BINARY"); p && *p) return p;
  return std::string(MORVA_BINARY_DIR) + "/morva-ssh-helper";
}

std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
// The caller makes sure that four bytes exist at `at`. The cast to uint8_t keeps a byte such as
// 0xFF from being sign-extended over the bytes already gathered.
uint32_t read_be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
uint64_t read_be64(const std::string& s, size_t at) {
  return (uint64_t{read_be32(s, at)} << 32) | read_be32(s, at + 4);
}

// Two version bytes, kind, flags, then id and payload length in big-endian order. Kind 3, id 7 and
// payload "ab" give 00 01 03 00, 00 00 00 07, 00 00 00 02 and the two letters, 14 bytes in all.
std::string frame_bytes(uint8_t kind, uint32_t id, const std::string& payload) {
  std::string f;
  f += '\x00';
  f += '\x01';
  f += static_cast<char>(kind);
  f += '\x00';
  f += be32(id);
  f += be32(static_cast<uint32_t>(payload.size()));
  return f + payload;
}

HelperClient::HelperClient(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  // This also gives `argv` a first element before the spawn.
  if (argv.empty()) argv.push_back(helper_binary_path());
  ::signal(SIGPIPE, SIG_IGN);
  PipedChild child = spawn_piped(argv, env);
  if (child.pid < 0) {
    err_ = child.error;
    return;
  }
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  errfd_ = child.err;
  // `drain_stderr` reads until nothing is left; on a blocking pipe its last read would hang while
  // the child lives.
  fcntl(errfd_, F_SETFL, O_NONBLOCK);
}

HelperClient::~HelperClient() {
  // With `status_` set the child is already reaped, and its pid may belong to another process by
  // now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, errfd_})
    if (fd >= 0) ::close(fd);
}

bool HelperClient::send_raw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (in_ < 0) return false;
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may take part of a large write, so the loop goes on from the first unsent byte.
    done += static_cast<size_t>(n);
  }
  return true;
}

bool HelperClient::send(uint8_t kind, uint32_t id, const std::string& payload) {
  return send_raw(frame_bytes(kind, id, payload));
}

void HelperClient::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Without `block` it takes what is there and returns. With `block` it waits up to 5 seconds for
// each further piece, until end of file. At end of file the descriptor becomes -1, which makes
// later calls return at once and takes it out of the poll in `read_bytes`.
void HelperClient::drain_stderr(bool block) {
  if (errfd_ < 0) return;
  char buf[4096];
  for (;;) {
    if (block) {
      pollfd p{errfd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
    }
    ssize_t n = ::read(errfd_, buf, sizeof buf);
    if (n > 0) {
      err_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ::close(errfd_);
      errfd_ = -1;
    }
    return;
  }
}

std::string HelperClient::read_bytes(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  // One deadline covers the whole call, however many pieces the bytes arrive in.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<char> buf(1 << 16);
  while (out.size() < n && out_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{out_, POLLIN, 0}, {errfd_, POLLIN, 0}};
    int r = ::poll(p, errfd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (errfd_ >= 0 && p[1].revents) drain_stderr(false);
    if (!p[0].revents) continue;
    // Asking for no more than is still missing leaves the start of the next frame in the pipe.
    ssize_t got = ::read(out_, buf.data(), std::min(buf.size(), n - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf.data(), static_cast<size_t>(got));
  }
  return out;
}

std::string HelperClient::read_rest(std::chrono::milliseconds timeout) {
  std::string out;
  for (;;) {
    // The time-out applies anew to each part of up to 1 MiB. A short part is kept and reading goes
    // on; an empty one, from end of output or a time-out, ends the loop.
    std::string part = read_bytes(1 << 20, timeout);
    if (part.empty()) return out;
    out += part;
  }
}

std::optional<ClientFrame> HelperClient::read_frame(std::chrono::milliseconds timeout) {
  std::string header = read_bytes(12, timeout);
  if (header.size() != 12) return std::nullopt;
  ClientFrame f;
  // Version, kind and flags are passed on unchecked, for the test to judge.
  f.version_hi = static_cast<uint8_t>(header[0]);
  f.version_lo = static_cast<uint8_t>(header[1]);
  f.kind = static_cast<uint8_t>(header[2]);
  f.flags = static_cast<uint8_t>(header[3]);
  f.id = read_be32(header, 4);
  uint32_t len = read_be32(header, 8);
  // Refused before the payload is read, so the stream no longer stands at the start of a frame.
  if (len > 16'842'804) return std::nullopt;
  f.payload = read_bytes(len, timeout);
  if (f.payload.size() != len) return std::nullopt;
  return f;
}

int HelperClient::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  close_input();
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    drain_stderr(false);
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    // Keep stdout flowing so a helper blocked on a full pipe can finish.
    pollfd p{out_, POLLIN, 0};
    // The 20 ms limit also paces the loop between two looks at the child's state.
    if (::poll(&p, 1, 20) > 0 && p.revents) {
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      (void)n;
    }
  }
  drain_stderr(true);
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return *status_;
}

// `raw` must point to a string, while `digest` and `why` may be null. `raw` is written on success
// alone, but `digest` may already be filled when a later check fails. The digest is handed over
// without being compared with the data.
bool data_reply_decode(const std::string& reply, std::string* raw, std::string* digest,
                       std::string* why) {
  auto bad = [&](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  if (reply.empty()) return bad("empty data reply");
  size_t at = 1;
  uint8_t flag = static_cast<uint8_t>(reply[0]);
  if (flag > 1) return bad("bad checksum flag");
  if (flag == 1) {
    if (reply.size() < 33) return bad("short digest");
    if (digest) *digest = reply.substr(1, 32);
    at = 33;
  } else if (digest) {
    digest->clear();
  }
  std::string chunk = reply.substr(at);
  // The chunk header is the four letters, a codec byte and the decoded length in four bytes; the
  // body starts at 9. With flag 0, codec 0 and body "abc" the length field holds 3 and the whole
  // reply is 1 + 9 + 3 = 13 bytes.
  if (chunk.size() < 9 || chunk.compare(0, 4, "MTC1") != 0) return bad("bad chunk header");
  uint8_t codec = static_cast<uint8_t>(chunk[4]);
  uint32_t decoded = read_be32(chunk, 5);
  std::string body = chunk.substr(9);
  std::string out;
  if (codec == 0) {
    out = body;
  } else {
    const char* tool = codec == 1 ? "gzip" : codec == 2 ? "zstd" : codec == 3 ? "lz4" : nullptr;
    if (!tool) return bad("unknown codec");
    TempDir dir;
    write_file(dir / "in", body);
    // `-c` sends the decoded bytes to stdout, where `r.out` picks them up.
    auto r = run_child({tool, "-d", "-c", (dir / "in").string()});
    if (r.exit_code != 0) return bad(std::string(tool) + " -d failed: " + r.err);
    out = r.out;
  }
  if (out.size() != decoded) return bad("decoded length mismatch");
  *raw = std::move(out);
  return true;
}

}  // namespace morva::test
