// morva-fake-helper: a test stand-in for morva-ssh-helper that speaks the frame
// protocol from a script (see support/fake_helper_script.hpp) and does what the
// real helper never does: wrong ids and kinds, oversize announcements, loader
// text instead of frames, stalls, frames cut short, bad stream chunks and end
// frames, and the USB preparation's lines and exit status.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_data_reply.hpp"
#include "helper/helper_payloads.hpp"
#include "helper_protocol/frame.hpp"
#include "support/fake_helper_script.hpp"

namespace {

using morva::helper_protocol::read_be32;

// Status 3 marks a script or protocol error, apart from write_all's 4. _exit runs no destructors
// and flushes no streams, hence the explicit flush.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "morva-fake-helper: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(3);
}

// Loops because a pipe may take only part of the data. main ignores SIGPIPE, so a closed reader
// shows up here as a failed write and ends the program with status 4.
void write_all(int fd, const void* data, size_t size) {
  auto p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(4);  // the client went away
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Exactly n bytes; false at the end of input before the first byte.
bool read_exact(std::vector<uint8_t>& out, size_t n) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(0, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A read error counts as the end of input too; only a stop after the first byte is fatal.
      if (got == 0) return false;
      die("input ended inside a frame");
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// A lone backslash at the end stays as it is, and an unknown escape keeps both its characters.
std::vector<uint8_t> unescape(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(static_cast<uint8_t>(c));
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x':
        // Here i stands on the x, so both digits, at i + 1 and i + 2, must exist. For \x41B the
        // digits give 0x41, i moves to the 1, and the loop goes on at B.
        if (i + 2 >= text.size()) die("bad \\x escape");
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
        break;
      default: out.push_back('\\'); out.push_back(static_cast<uint8_t>(e));
    }
  }
  return out;
}

// Highest byte first: 0x01020304 becomes 01 02 03 04. The shift count is signed so that the loop
// can end below zero.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_be64(std::vector<uint8_t>& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Twelve bytes: kind at 2, id at 4 to 7, length at 8 to 11, the same places expect reads. The
// length is a separate argument so that a script can announce bytes that never follow.
void send_header(uint8_t kind, uint32_t id, uint32_t length) {
  std::vector<uint8_t> h = {0x00, 0x01, kind, 0x00};
  put_be32(h, id);
  put_be32(h, length);
  write_all(1, h.data(), h.size());
}

void send_frame(uint8_t kind, uint32_t id, const std::vector<uint8_t>& payload) {
  send_header(kind, id, static_cast<uint32_t>(payload.size()));
  write_all(1, payload.data(), payload.size());
}

// The cursor of an acknowledged stream. Both positions are absolute source offsets and end is
// exclusive: a request at 4096 with a total of 8192 bytes ends at 12288.
struct Stream {
  morva::helper::StreamDeviceRequest request;
  uint64_t offset = 0;
  uint64_t end = 0;
};

// Runs the script line by line. The steps share the last request's id and payload and the stream
// cursor, so a reply needs an earlier expect, and the chunk and end commands need an ack.
class Script {
 public:
  void run(std::istream& in) {
    std::string line;
    bool skipping = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // Tested before the skip check, since this line is what ends the skipping.
      if (line == "all-runs") {
        skipping = false;
        continue;
      }
      if (skipping) continue;
      if (line.starts_with("first-run-only ")) {
        // The lines up to "all-runs" run only in the first start that gets
        // here; it leaves the marker file behind for the later ones.
        const std::string marker = line.substr(15);
        // Being able to open the marker is the test for an earlier start. A skipped first-run-only
        // line never gets here, so its marker is not created.
        if (std::ifstream(marker)) {
          skipping = true;
        } else {
          // The temporary stream closes at the end of this statement, so the marker exists before
          // the next step runs.
          std::ofstream(marker) << "first run\n";
        }
        continue;
      }
      step(line);
    }
    // Staying until the client closes its side keeps the output open, so a finished script does
    // not look like a helper that died.
    wait_eof();
    _exit(0);
  }

 private:
  // Drops the blanks before the text; a payload that starts with a space has to write it as \x20.
  static std::string rest(std::istringstream& words) {
    std::string r;
    std::getline(words >> std::ws, r);
    return r;
  }
  // Base 0 reads the prefix: 0x8a and 138 are the same kind, while a leading 0 means octal.
  static uint64_t number(const std::string& word) { return std::stoull(word, nullptr, 0); }

  void wait_eof() {
    uint8_t buf[4096];
    for (;;) {
      ssize_t r = ::read(0, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
    }
  }

  void expect(uint8_t kind) {
    std::vector<uint8_t> header;
    // Input that ends between frames is a normal hang-up, so it exits with 0 and not through die.
    if (!read_exact(header, 12)) _exit(0);
    uint32_t length = read_be32(header.data() + 8);
    // Checked before read_exact sizes its buffer by this number.
    if (length > morva::helper_protocol::kFramePayloadLimit) die("request too long");
    if (!read_exact(payload_, length) && length != 0) die("input ended inside a frame");
    if (header[2] != kind) die("unexpected request kind " + std::to_string(header[2]));
    id_ = read_be32(header.data() + 4);
  }

  // The data always matches the true cursor, even when the claimed offset differs. The cursor
  // advances by a full chunk whatever data_bytes is, so a short chunk leaves a gap before the next
  // one.
  void send_chunk(uint64_t claimed_offset, size_t data_bytes) {
    auto& r = stream_->request.read;
    auto data = morva::test::fake_pattern(stream_->offset, data_bytes);
    auto reply = morva::helper::read_reply_encode(data, r.codec, r.level, r.checksum, false);
    if (!reply) die("cannot encode a chunk: " + reply.error().message());
    std::vector<uint8_t> payload;
    put_be64(payload, claimed_offset);
    payload.insert(payload.end(), reply->begin(), reply->end());
    send_frame(0x8a, id_, payload);
    stream_->offset += std::min<uint64_t>(stream_->end - stream_->offset, r.length);
  }

  // The last chunk may be smaller: with 10000 bytes in all and a request length of 4096, the
  // chunks hold 4096, 4096 and 1808 bytes.
  uint64_t next_chunk_length() const {
    return std::min<uint64_t>(stream_->end - stream_->offset, stream_->request.read.length);
  }

  void step(const std::string& line) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "expect") {
      std::string k;
      words >> k;
      expect(static_cast<uint8_t>(number(k)));
    } else if (cmd == "reply") {
      std::string k;
      words >> k;
      send_frame(static_cast<uint8_t>(number(k)), id_, unescape(rest(words)));
    } else if (cmd == "reply-id") {
      std::string d, k;
      words >> d >> k;
      // A negative delta works through unsigned wraparound: id 5 with -1 gives 4.
      send_frame(static_cast<uint8_t>(number(k)), id_ + static_cast<uint32_t>(std::stol(d)), unescape(rest(words)));
    } else if (cmd == "header") {
      std::string k, n;
      words >> k >> n;
      send_header(static_cast<uint8_t>(number(k)), id_, static_cast<uint32_t>(number(n)));
    } else if (cmd == "frame") {
      std::string k, n;
      words >> k >> n;
      send_frame(static_cast<uint8_t>(number(k)), id_, std::vector<uint8_t>(number(n), 0));
    } else if (cmd == "raw") {
      std::string hex = rest(words);
      std::vector<uint8_t> bytes;
      // Takes the digits in pairs with no separators; an odd last digit is dropped.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      write_all(1, bytes.data(), bytes.size());
    } else if (cmd == "text") {
      auto bytes = unescape(rest(words));
      write_all(1, bytes.data(), bytes.size());
    } else if (cmd == "stderr") {
      auto bytes = unescape(rest(words));
      write_all(2, bytes.data(), bytes.size());
    } else if (cmd == "sleep") {
      std::string ms;
      words >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(number(ms)));
    } else if (cmd == "ack") {
      auto request = morva::helper::stream_device_request_decode(payload_);
      if (!request) die("not a stream request: " + request.error().message());
      // A later ack replaces the cursor, so one script can serve several streams in turn.
      stream_ = Stream{*request, request->read.offset, request->read.offset + request->total_length};
      send_frame(0x89, id_, payload_);
    } else if (cmd == "chunks") {
      std::string n;
      words >> n;
      if (!stream_) die("chunks before ack");
      // Stops at the stream's end, so a count larger than what is left just sends the rest.
      for (uint64_t i = number(n); i > 0 && stream_->offset < stream_->end; --i)
        send_chunk(stream_->offset, next_chunk_length());
    } else if (cmd == "chunk-offset") {
      std::string d;
      words >> d;
      if (!stream_) die("chunk before ack");
      send_chunk(stream_->offset + static_cast<uint64_t>(std::stoll(d)), next_chunk_length());
    } else if (cmd == "chunk-short") {
      std::string n;
      words >> n;
      if (!stream_) die("chunk before ack");
      send_chunk(stream_->offset, number(n));
    } else if (cmd == "end" || cmd == "end-bad") {
      if (!stream_) die("end before ack");
      std::vector<uint8_t> payload;
      // Carries the stream's planned end, not the cursor, so a script can end a stream before all
      // its chunks were sent.
      put_be64(payload, stream_->end + (cmd == "end-bad" ? 1 : 0));
      send_frame(0x8b, id_, payload);
    } else if (cmd == "read-prefixed") {
      std::vector<uint8_t> len;
      if (!read_exact(len, 4)) die("no request");
      // Fills the same payload that save writes out, but leaves the current id alone, as this
      // request has none.
      if (!read_exact(payload_, read_be32(len.data()))) die("no request");
    } else if (cmd == "save") {
      // The file closes with this branch; a later _exit would not flush it.
      std::ofstream out(rest(words), std::ios::binary);
      out.write(reinterpret_cast<const char*>(payload_.data()), static_cast<std::streamsize>(payload_.size()));
    } else if (cmd == "wait-eof") {
      wait_eof();
    } else if (cmd == "exit") {
      std::string s;
      words >> s;
      _exit(static_cast<int>(number(s)));
    } else {
      die("unknown script command: " + cmd);
    }
  }

  uint32_t id_ = 0;
  std::vector<uint8_t> payload_;
  std::optional<Stream> stream_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* path = std::getenv("MORVA_FAKE_HELPER_SCRIPT");
  // The USB preparation run may follow a script of its own.
  const char* usb = std::getenv("MORVA_FAKE_HELPER_USB_SCRIPT");
  // An unset or empty USB variable falls back to the main script.
  if (argc > 1 && std::string(argv[1]) == "--prepare-usb-transport" && usb && *usb) path = usb;
  if (!path || !*path) die("MORVA_FAKE_HELPER_SCRIPT is not set");
  std::ifstream in(path);
  if (!in) die(std::string("cannot read the script ") + path);
  // Does not return: run leaves through _exit.
  Script().run(in);
}
