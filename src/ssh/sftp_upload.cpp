/*
 * Uploads one local file over an SSH channel by speaking SFTP version 3 directly. The exchange is
 * strictly one request, one reply: version, open, a write per chunk, an optional flush, close.
 * Small helpers build the big-endian packets, a bounds-checked reader takes replies apart, and a
 * session object moves whole packets under a deadline and a cancel flag. Request numbers rise by
 * one and each reply must carry the number just sent.
 */
#include "ssh/sftp_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace morva::ssh {
namespace {

using Clock = std::chrono::steady_clock;

// Packet type numbers fixed by the SFTP protocol; they go on the wire as a single byte.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kWrite = 6,
  kStatus = 101,
  kHandle = 102,
  kExtended = 200,
};
constexpr uint32_t kOpenWrite = 0x02, kOpenCreate = 0x08, kOpenTruncate = 0x10;
constexpr uint32_t kMaxReplyBytes = 256 * 1024;

// Most significant byte first, as SFTP requires: 259 becomes 00 00 01 03.
void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}
// A 32-bit byte count and then the raw bytes, without a terminator: "abc" becomes 00 00 00 03 61
// 62 63.
void put_string(std::string& out, std::string_view s) {
  put32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads fields from a reply in order. The position never passes the end of the data, so the size
// minus the position cannot wrap. The view is not owned: the reply must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::optional<uint32_t> u32() {
    if (data_.size() - at_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[at_ + i]);
    at_ += 4;
    return v;
  }
  std::optional<std::string> str() {
    auto n = u32();
    // Compares the count with what remains instead of adding it to the position, so a huge count
    // from the server cannot overflow. On failure the four count bytes may already be consumed.
    if (!n || data_.size() - at_ < *n) return std::nullopt;
    std::string s(data_.substr(at_, *n));
    at_ += *n;
    return s;
  }
  bool done() const { return at_ >= data_.size(); }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

Error sftp_error(std::string text) { return Error(ErrorKind::Other, "SFTP: " + std::move(text)); }

// Frames packets on the channel, which it only borrows. Calls must alternate between send and
// receive, because replies are not sorted by request number here.
class SftpSession {
 public:
  SftpSession(SshExecChannel& channel, const std::atomic<bool>* cancel, const Error& cancel_error,
              std::chrono::milliseconds step)
      : channel_(channel), cancel_(cancel), cancel_error_(cancel_error), step_(step) {}

  Status send(uint8_t type, std::string body) {
    std::string packet;
    // The length counts the type byte as well but not itself: the 4-byte version body gives 5.
    put32(packet, static_cast<uint32_t>(body.size() + 1));
    packet += static_cast<char>(type);
    packet += body;
    // One deadline for the whole packet; partial writes do not extend it.
    auto deadline = Clock::now() + step_;
    std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    while (!rest.empty()) {
      MORVA_TRY(check(deadline));
      auto n = MORVA_TRY(channel_.write_some(rest, std::chrono::milliseconds(20)));
      // Nothing could be written within 20 ms; going round again tests the cancel flag and the
      // deadline.
      if (!n) continue;
      if (*n == 0) return fail(ErrorKind::WriteZero, "write zero byte into writer");
      rest = rest.subspan(*n);
    }
    return {};
  }

  // One reply packet: its type and body.
  Result<std::pair<uint8_t, std::string>> receive() {
    auto deadline = Clock::now() + step_;
    std::string header = MORVA_TRY(read_exact(4, deadline));
    uint32_t len = 0;
    for (char c : header) len = (len << 8) | static_cast<uint8_t>(c);
    // At least one byte is needed for the type taken from body[0] below; the upper bound keeps a
    // bad length from making the client collect endless data.
    if (len < 1 || len > kMaxReplyBytes) return fail(sftp_error("reply length is out of bounds"));
    std::string body = MORVA_TRY(read_exact(len, deadline));
    return std::pair<uint8_t, std::string>(static_cast<uint8_t>(body[0]), body.substr(1));
  }

 private:
  Status check(Clock::time_point deadline) {
    if (cancel_ && cancel_->load(std::memory_order_acquire)) return fail(cancel_error_);
    if (Clock::now() >= deadline) return fail(ErrorKind::TimedOut, "SSH operation timed out");
    return {};
  }

  Result<std::string> read_exact(size_t n, Clock::time_point deadline) {
    std::string out;
    uint8_t buf[65536];
    while (out.size() < n) {
      MORVA_TRY(check(deadline));
      // Never asks for more than the rest of this item, so bytes of a following packet stay in the
      // channel.
      size_t want = std::min(sizeof buf, n - out.size());
      auto r = MORVA_TRY(channel_.read_some({buf, want}, std::chrono::milliseconds(20)));
      // Data is taken before the end mark is looked at, so bytes arriving together with the end
      // are not lost.
      if (r.bytes > 0) {
        out.append(reinterpret_cast<const char*>(buf), r.bytes);
        continue;
      }
      if (r.end) return fail(ErrorKind::UnexpectedEof, "SFTP server closed the channel");
    }
    return out;
  }

  SshExecChannel& channel_;
  const std::atomic<bool>* cancel_;
  Error cancel_error_;
  std::chrono::milliseconds step_;
};

// A status reply for request `id`: success or the server's message.
Status expect_status(const std::pair<uint8_t, std::string>& reply, uint32_t id, ErrorKind kind) {
  Reader r(reply.second);
  auto got = r.u32();
  if (reply.first != kStatus || !got || *got != id) return fail(sftp_error("unexpected reply"));
  auto code = r.u32();
  // The message is optional: a reply with a code but no readable text still counts, and a failure
  // then reads "request failed".
  auto message = r.str();
  if (!code) return fail(sftp_error("malformed status reply"));
  if (*code != 0) return fail(kind, "SFTP: " + (message && !message->empty() ? *message : "request failed"));
  return {};
}

}  // namespace

Result<SftpUploadReport> sftp_upload_file(SshClient& client, const std::filesystem::path& local,
                                          const std::string& remote_path, const std::atomic<bool>* cancel,
                                          const Error& cancel_error) {
  auto channel = MORVA_TRY(client.exec("\x01subsystem:sftp", cancel, false));
  SftpSession sftp(*channel, cancel, cancel_error, client.timing().step_deadline);

  // Start: version 3 and the extensions the server names.
  std::string init;
  put32(init, 3);
  MORVA_TRY(sftp.send(kInit, init));
  auto version = MORVA_TRY(sftp.receive());
  if (version.first != kVersion) return fail(sftp_error("server did not answer the version request"));
  bool has_fsync = false;
  {
    Reader r(version.second);
    (void)r.u32();
    // The rest of the version reply is pairs of name and data. A malformed pair ends the scan
    // without failing the upload; extensions found before it still count.
    while (!r.done()) {
      auto name = r.str();
      auto data = r.str();
      if (!name || !data) break;
      if (*name == "fsync@openssh.com") has_fsync = true;
    }
  }

  uint32_t id = 0;
  std::string open;
  // The version request carried no number, so the open is request 1.
  put32(open, ++id);
  put_string(open, remote_path);
  // Creates the remote file if needed and cuts an existing one to zero length, so no old tail
  // remains after a shorter upload.
  put32(open, kOpenWrite | kOpenCreate | kOpenTruncate);
  put32(open, 0);  // no attributes
  MORVA_TRY(sftp.send(kOpen, open));
  auto opened = MORVA_TRY(sftp.receive());
  // A refusal returns the server's message. A status of success is an error too, since it brings
  // no handle to write to.
  if (opened.first == kStatus) {
    MORVA_TRY(expect_status(opened, id, ErrorKind::Other));
    return fail(sftp_error("server opened no file"));
  }
  std::string handle;
  {
    Reader r(opened.second);
    auto got = r.u32();
    auto h = r.str();
    if (opened.first != kHandle || !got || *got != id || !h) return fail(sftp_error("unexpected reply to open"));
    handle = *h;
  }

  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  // Closes the local file on every return below, including those hidden in the macros.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  SftpUploadReport report;
  std::vector<char> buffer(kUploadChunkBytes);
  uint64_t offset = 0;
  for (;;) {
    if (cancel && cancel->load(std::memory_order_acquire)) return fail(cancel_error);
    // A short read is fine: the packet and the offset use the count actually read. An empty file
    // sends no write and reports zero chunks.
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    std::string write;
    put32(write, ++id);
    put_string(write, handle);
    put64(write, offset);
    put_string(write, std::string_view(buffer.data(), static_cast<size_t>(n)));
    MORVA_TRY(sftp.send(kWrite, std::move(write)));
    // Waits for each chunk's status before reading the next, so the offset advances only past data
    // the server has acknowledged.
    MORVA_TRY(expect_status(MORVA_TRY(sftp.receive()), id, ErrorKind::Other));
    offset += static_cast<uint64_t>(n);
    ++report.chunks;
  }
  // Sent before the close because it needs the open handle. Without the extension the upload still
  // succeeds and the flushed mark is not set.
  if (has_fsync) {
    std::string fsync;
    put32(fsync, ++id);
    put_string(fsync, "fsync@openssh.com");
    put_string(fsync, handle);
    MORVA_TRY(sftp.send(kExtended, fsync));
    MORVA_TRY(expect_status(MORVA_TRY(sftp.receive()), id, ErrorKind::Other));
    report.flushed = true;
  }
  std::string close;
  put32(close, ++id);
  put_string(close, handle);
  MORVA_TRY(sftp.send(kClose, close));
  // The close reply is checked as well, because a server may report a failed write only at this
  // point.
  MORVA_TRY(expect_status(MORVA_TRY(sftp.receive()), id, ErrorKind::Other));
  channel->end_write();
  channel->close();
  return report;
}

}  // namespace morva::ssh
