// labels: unit
// The real helper binary over pipes: command line, frame header rules, the
// conversation rules and every payload refusal of the request handlers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/sha256.hpp"
#include "support/helper_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {
namespace {

// Runs the helper as a child process, writes frames to its stdin and checks its replies, stderr
// and exit status. Two kinds of failure are told apart: a malformed frame or a bad speed test
// request ends the process with status 1 and one stderr line, while a bad payload of the other
// requests tried here gets a 0xff error frame and the session goes on. The builder functions below
// assemble raw bytes, so a case can carry values that a valid request would not have. Replies are
// read in the order the requests were sent, with ids used to match the two.
constexpr uint32_t kLimit = 16'842'804;
const std::string kRefusal =
    "morva-ssh-helper accepts no arguments; it uses the versioned stdin/stdout protocol\n";

// Gives the whole stderr text of a helper that ends on a protocol failure. Tests compare it for
// equality, so one extra line of output fails them.
std::string failure_text(const std::string& message) {
  return "morva-ssh-helper protocol failure: " + message + "\n";
}

// Builds only the 12 header bytes: two version bytes, kind, flags, then id and payload length as
// big-endian 32-bit numbers. Each field is free, and len need not match what follows, which is how
// the cases below get wrong versions and cut payloads.
std::string header(uint8_t v0, uint8_t v1, uint8_t kind, uint8_t flags, uint32_t id, uint32_t len) {
  std::string h;
  h += static_cast<char>(v0);
  h += static_cast<char>(v1);
  h += static_cast<char>(kind);
  h += static_cast<char>(flags);
  return h + be32(id) + be32(len);
}

// The error frame's (code, message).
std::pair<std::string, std::string> error_of(const ClientFrame& f) {
  // A payload that is not JSON, or lacks either key, throws here and so fails the calling test
  // instead of comparing empty strings.
  auto j = nlohmann::json::parse(f.payload);
  return {j.at("code").get<std::string>(), j.at("message").get<std::string>()};
}

// Argument errors exit with 2, apart from the 1 used for protocol failures. An option with a
// second argument or a trailing letter is refused like an unknown one, so a prefix match is not
// enough. Without arguments and without input the helper ends quietly with 0.
TEST(HelperCommandLine, RefusesArgumentsAndServesEmptyInput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  std::vector<Case> cases = {
      {{}, 0, ""},
      {{"x"}, 2, kRefusal},
      {{"--prepare-usb-transport", "again"}, 2, kRefusal},
      {{"--prepare-usb-transportx"}, 2, kRefusal},
      {{"--help"}, 2, kRefusal},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {helper_binary_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_child(argv);
    EXPECT_EQ(r.exit_code, c.status) << argv.back();
    EXPECT_EQ(r.err, c.err) << argv.back();
    EXPECT_EQ(r.out, "") << argv.back();
  }
  EXPECT_EQ(kRefusal.size(), 83u);
}

// Each case needs its own helper, because the process does not survive the bad bytes.
TEST(HelperFrames, MalformedInputEndsTheHelper) {
  struct Case {
    std::string name;
    std::string bytes;
    bool close_input;
    std::string message;
  };
  // Valid frames here have version bytes 0, 1 and flags 0. The row with both a bad version and
  // length 0xffffffff expects the size message, which fixes the order: the length is checked
  // before the version.
  std::vector<Case> cases = {
      {"version 2", header(0, 2, 6, 0, 1, 0), true, "unsupported SSH helper protocol version"},
      {"version 0x0101", header(1, 1, 6, 0, 1, 0), true, "unsupported SSH helper protocol version"},
      {"flags 1", header(0, 1, 6, 1, 1, 0), true, "nonzero reserved frame flags"},
      {"kind 0x0a", header(0, 1, 0x0a, 0, 1, 0), true, "unknown SSH helper frame kind"},
      {"kind 0x80", header(0, 1, 0x80, 0, 1, 0), true, "unknown SSH helper frame kind"},
      {"kind 0", header(0, 1, 0, 0, 1, 0), true, "unknown SSH helper frame kind"},
      // Refused as soon as the header is there: stdin stays open and no payload follows.
      {"length over limit", header(0, 1, 6, 0, 1, kLimit + 1), false,
       "incremental frame payload exceeds size limit"},
      {"length over limit, bad version", header(0, 2, 6, 0, 1, 0xffffffff), false,
       "incremental frame payload exceeds size limit"},
      {"5 header bytes", header(0, 1, 6, 0, 1, 0).substr(0, 5), true, "truncated helper command"},
      {"payload cut short", header(0, 1, 6, 0, 1, 10) + "abc", true, "truncated helper command"},
      {"served, then truncated", frame_bytes(6, 1, "") + std::string("\x00\x01", 2), true,
       "truncated helper command"},
  };
  for (const auto& c : cases) {
    HelperClient client;
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.send_raw(c.bytes)) << c.name;
    // Closing stdin is what turns a short header or payload into a truncation; while the pipe is
    // open, the helper could still be waiting for the remaining bytes.
    if (c.close_input) client.close_input();
    std::string out = client.read_rest(std::chrono::seconds(30));
    int status = client.wait_exit();
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_EQ(client.stderr_text(), failure_text(c.message)) << c.name;
    if (c.name == "served, then truncated") {
      // The complete first frame must still be answered before the two stray bytes end the
      // process. Byte 2 of the output is the kind of that reply.
      EXPECT_EQ(static_cast<uint8_t>(out.at(2)), 0x85) << c.name;
    } else {
      EXPECT_EQ(out, "") << c.name;
    }
  }
}

TEST(HelperFrames, ConversationRules) {
  HelperClient client;
  ASSERT_TRUE(client.started());
  // Reply kinds and 0xff are answered, ids echoed (0 and the largest u32
  // included), two requests in one write are both served in order.
  std::string batch;
  // Reply kinds sent as requests are refused softly: 0x81 gets an error frame, whereas the unknown
  // kind 0x80 in the test above ends the helper. The payload "xyz" has to be consumed too, or the
  // next header would start in the wrong place.
  for (uint8_t kind : {0x81, 0x85, 0x8b, 0xff}) batch += frame_bytes(kind, 0xffffffff, "xyz");
  batch += frame_bytes(6, 0, "");
  batch += frame_bytes(6, 0xffffffff, "");
  batch += frame_bytes(6, 7, "");
  ASSERT_TRUE(client.send_raw(batch));
  for (int i = 0; i < 4; ++i) {
    auto f = client.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, 0xff);
    EXPECT_EQ(f->id, 0xffffffffu);
    EXPECT_EQ(f->version_lo, 1);
    EXPECT_EQ(f->flags, 0);
    EXPECT_EQ(error_of(*f), std::make_pair(std::string("error"), std::string("request frame kind required")));
  }
  for (uint32_t id : {0u, 0xffffffffu, 7u}) {
    auto f = client.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, 0x85);
    EXPECT_EQ(f->id, id);
  }
  // A payload of exactly the limit is a valid frame (answered: capabilities
  // must be empty), and the session goes on.
  ASSERT_TRUE(client.send(6, 9, std::string(kLimit, 'a')));
  auto big = client.read_frame();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kind, 0xff);
  EXPECT_EQ(error_of(*big).second, "capabilities request must be empty");
  // This reply shows that the refused payload was read to its end. Leftover 'a' bytes would
  // otherwise be taken for the next header.
  ASSERT_TRUE(client.send(6, 10, ""));
  auto after = client.read_frame();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, 0x85);
  EXPECT_EQ(after->id, 10u);
  EXPECT_EQ(client.wait_exit(), 0);
  EXPECT_EQ(client.stderr_text(), "");
}

// Looks at the first "flags" line only. The added space lets "aes" match as the last word of the
// line, and the spaces around the search word keep "vaes" from matching. Without such a line the
// answer is false.
bool cpu_has_aes() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0) return (line + " ").find(" aes ") != std::string::npos;
  }
  return false;
}

// The reply is compared as text, not as parsed JSON, so key order and spacing are part of what is
// checked. Only the aes_hardware value depends on the machine.
TEST(HelperCapabilities, ExactReply) {
  HelperClient client;
  ASSERT_TRUE(client.send(6, 42, ""));
  auto f = client.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, 0x85);
  EXPECT_EQ(f->id, 42u);
  std::string aes = cpu_has_aes() ? "true" : "false";
  EXPECT_EQ(f->payload, "{\"architecture\":\"x86_64\",\"aes_hardware\":" + aes +
                            ",\"device_streaming\":true,\"continuous_device_streaming\":true,"
                            "\"configurable_stream_buffer\":true}");
  EXPECT_EQ(client.wait_exit(), 0);
}

// One request and the error frame it must produce. The payload is sent as it stands, including any
// length fields that contradict it.
struct PayloadCase {
  std::string name;
  uint8_t kind;
  std::string payload;
  std::string code;
  std::string message;  // empty: only the code is checked
};

// Lays out the kind 2 payload: path length (2 bytes), path, offset (8), length (4), codec (1),
// level (4), checksum flag (1). Without the path that is 20 bytes, so 19 bytes count as truncated
// while 20 zero bytes get as far as the path length check. A negative level travels as two's
// complement: -1 becomes ff ff ff ff.
std::string read_request(const std::string& path, uint64_t offset, uint32_t length, uint8_t codec,
                         int32_t level, uint8_t flag) {
  return be16(static_cast<uint16_t>(path.size())) + path + be64(offset) + be32(length) +
         std::string(1, static_cast<char>(codec)) + be32(static_cast<uint32_t>(level)) +
         std::string(1, static_cast<char>(flag));
}

std::string stat_request(const std::string& path) {
  return be16(static_cast<uint16_t>(path.size())) + path;
}

const std::string kFp(64, 'a');

// The extra text goes in just before the closing brace, so it must bring its own leading comma, as
// in ",\"extra\":1".
std::string read_json(uint32_t handle, const std::string& extra = "", int codec = 0, int level = 0) {
  return "{\"handle_id\":" + std::to_string(handle) + ",\"source_id\":\"s\",\"prefix_fingerprint\":\"" +
         kFp + "\",\"offset\":0,\"length\":512,\"codec\":" + std::to_string(codec) +
         ",\"level\":" + std::to_string(level) + ",\"checksum\":false" + extra + "}";
}

// One helper takes the whole table in a single session. A refusal that ended the process or sent a
// second frame would show up at the next case, since the id would no longer match.
TEST(HelperPayloads, EveryRefusalIsOneErrorFrame) {
  TempDir dir;
  write_file(dir / "file", "hello");
  std::string file = (dir / "file").string();
  // Some rows have two faults and so fix the order of checks. Handle 1 is never opened, yet codec
  // 4 on it reports the codec, so codec and level are checked before the handle is looked up. The
  // 16'777'217 byte read is one over 16 MiB and is refused for its length although its path does
  // not exist. An extra key in a kind 5 request gets the handle error, while an unknown top-level
  // key in kind 8 is named.
  std::vector<PayloadCase> cases = {
      {"stat empty", 1, "", "error", "truncated path"},
      {"stat one byte", 1, std::string(1, '\0'), "error", "truncated path"},
      {"stat L=0", 1, be16(0), "error", "invalid path length"},
      {"stat L too long", 1, be16(4097) + std::string(4097, 'a'), "error", "invalid path length"},
      {"stat L mismatch", 1, be16(5) + "abc", "error", "invalid path length"},
      {"stat extra byte", 1, be16(3) + "abcd", "error", "invalid path length"},
      {"stat not UTF-8", 1, be16(2) + "\xff\xfe", "error", "path is not UTF-8"},
      {"stat NUL", 1, be16(3) + std::string("a\0b", 3), "error", "NUL in path"},
      {"read 19 bytes", 2, std::string(19, '\0'), "error", "truncated read request"},
      {"read L=0", 2, std::string(20, '\0'), "error", "invalid read request length"},
      {"read L mismatch", 2, read_request(file, 0, 1, 0, 0, 0) + "x", "error", "invalid read request length"},
      {"read not UTF-8", 2, read_request("\xc3(", 0, 1, 0, 0, 0), "error", "path is not UTF-8"},
      {"read NUL", 2, read_request(std::string("a\0", 2), 0, 1, 0, 0, 0), "error", "NUL in path"},
      {"read flag 2", 2, read_request(file, 0, 1, 0, 0, 2), "error", "invalid checksum flag"},
      {"read codec 4", 2, read_request(file, 0, 1, 4, 0, 0), "error", "unknown transport codec"},
      {"read raw level 1", 2, read_request(file, 0, 1, 0, 1, 0), "error", "compression level is out of range"},
      {"read gzip -1", 2, read_request(file, 0, 1, 1, -1, 0), "error", "compression level is out of range"},
      {"read zstd 23", 2, read_request(file, 0, 1, 2, 23, 0), "error", "compression level is out of range"},
      {"read zstd -8", 2, read_request(file, 0, 1, 2, -8, 0), "error", "compression level is out of range"},
      {"read lz4 1", 2, read_request(file, 0, 1, 3, 1, 0), "error", "compression level is out of range"},
      {"read too long", 2, read_request("/nonexistent", 0, 16'777'217, 0, 0, 0), "error",
       "read request exceeds data bound"},
      {"stat missing file", 1, stat_request((dir / "missing").string()), "error", ""},
      {"stat folder", 1, stat_request(dir.path().string()), "permission_denied",
       "helper source must be a regular file"},
      {"stat device", 1, stat_request("/dev/null"), "permission_denied",
       "helper source must be a regular file"},
      {"inventory payload", 3, "x", "error", "inventory request must be empty"},
      {"capabilities payload", 6, "x", "error", "capabilities request must be empty"},
      {"open not JSON", 4, "{", "error", ""},
      {"open missing disk", 4, "{}", "error", "missing field `disk`"},
      {"open bad identity", 4,
       "{\"disk\":{\"path\":\"/dev/sda\",\"size_bytes\":0,\"logical_sector_bytes\":512,"
       "\"model\":null,\"serial\":\"S\",\"source_id\":\"x\",\"prefix_fingerprint\":\"" + kFp + "\"}}",
       "error", "invalid remote disk identity"},
      {"open duplicate key", 4, "{\"disk\":{},\"disk\":{}}", "error", "JSON object has a duplicate key"},
      {"read handle 0", 5, read_json(0), "error", "remote disk handle is not open"},
      {"read handle 5 extra key", 5, read_json(5, ",\"extra\":1"), "error", "remote disk handle is not open"},
      {"read codec 4", 5, read_json(1, "", 4), "error", "unknown transport codec"},
      {"read level", 5, read_json(1, "", 3, 2), "error", "compression level is out of range"},
      {"read bad u32", 5, "{\"handle_id\":4294967296}", "error", ""},
      {"stream unknown key", 8, "{\"read\":" + read_json(1) + ",\"total_length\":512,\"x\":1}",
       "error", "unknown field `x`"},
      {"stream handle not open", 8, "{\"read\":" + read_json(1) + ",\"total_length\":512}", "error",
       "remote disk handle is not open"},
      {"continuous handle not open", 9,
       "{\"read\":" + read_json(1) + ",\"total_length\":512,\"remote_buffer_mib\":64}", "error",
       "remote disk handle is not open"},
  };
  HelperClient client;
  ASSERT_TRUE(client.started());
  uint32_t id = 100;
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send(c.kind, id, c.payload)) << c.name;
    auto f = client.read_frame();
    ASSERT_TRUE(f) << c.name << ": " << client.stderr_text();
    EXPECT_EQ(f->kind, 0xff) << c.name;
    EXPECT_EQ(f->id, id) << c.name;
    auto [code, message] = error_of(*f);
    EXPECT_EQ(code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name;
    } else {
      // For these rows the wording is left open, but a refusal must still say something.
      EXPECT_FALSE(message.empty()) << c.name;
    }
    ++id;
  }
  EXPECT_EQ(client.wait_exit(), 0);
  EXPECT_EQ(client.stderr_text(), "");
}

// Uses a file of 3 MiB + 17 bytes, so reads can end inside, exactly at and beyond its end.
TEST(HelperSourceFile, StatAndReadRealFiles) {
  TempDir dir;
  std::string data = random_bytes(3 * 1024 * 1024 + 17, 5);
  write_file(dir / "file", data);
  std::filesystem::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  HelperClient client;
  uint32_t id = 1;
  // Takes the next id on each call, and the reads further down continue from the same counter.
  // EXPECT is used because ASSERT returns without a value, which a lambda returning a frame cannot
  // do.
  auto stat_of = [&](const std::filesystem::path& p) {
    EXPECT_TRUE(client.send(1, id++, stat_request(p.string())));
    return client.read_frame();
  };
  auto st = stat_of(dir / "file");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->kind, 0x81);
  EXPECT_EQ(st->payload, be64(data.size()));
  // The link points to a file that was just accepted, so its refusal is about the link itself. The
  // fifo has no writer, and a plain blocking open for reading would hang on it instead of giving a
  // reply.
  for (const char* name : {"link", "fifo"}) {
    auto f = stat_of(dir / name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->kind, 0xff) << name;
    if (std::string(name) == "fifo") {
      EXPECT_EQ(error_of(*f).second, "helper source must be a regular file");
    }
  }

  struct ReadCase {
    uint64_t offset;
    uint32_t length;
    uint8_t codec;
    int32_t level;
    bool checksum;
    size_t expect;
  };
  // The last column is the length after clipping at the end of the file. From offset 17, 3 MiB
  // ends exactly there; from five bytes before the end, a request for 100 gives 5; past the end
  // the reply is valid but empty.
  std::vector<ReadCase> reads = {
      {0, 1 << 20, 0, 0, true, 1 << 20},
      {4096, 2 << 20, 1, 6, true, 2 << 20},
      {17, 3 << 20, 2, 3, true, 3 << 20},
      {0, 16 << 20, 2, -7, false, data.size()},
      {1 << 20, 1 << 20, 3, 0, true, 1 << 20},
      {data.size() - 5, 100, 2, 22, true, 5},
      {data.size() + 100, 4096, 0, 0, true, 0},
      {0, 0, 1, 9, false, 0},
  };
  for (const auto& r : reads) {
    ASSERT_TRUE(client.send(2, id, read_request((dir / "file").string(), r.offset, r.length, r.codec,
                                                r.level, r.checksum ? 1 : 0)));
    auto f = client.read_frame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->kind, 0x82) << (f->kind == 0xff ? error_of(*f).second : "");
    EXPECT_EQ(f->id, id);
    std::string raw, digest, why;
    ASSERT_TRUE(data_reply_decode(f->payload, &raw, &digest, &why)) << why;
    // The codec byte follows the flag byte, the 32-byte digest if there is one, and four more
    // bytes: index 37 with a checksum, 5 without.
    EXPECT_EQ(static_cast<uint8_t>(f->payload[(r.checksum ? 33 : 1) + 4]), r.codec);
    ASSERT_EQ(raw.size(), r.expect);
    // substr throws when the offset lies past the end, as in the row at size + 100, so an empty
    // result is handled separately.
    std::string want = r.expect ? data.substr(r.offset, r.expect) : "";
    EXPECT_TRUE(raw == want);
    if (r.checksum) {
      // The digest covers the uncompressed bytes, so it does not depend on codec or level. For the
      // empty read it is the hash of no bytes.
      auto d = sha256(want);
      EXPECT_EQ(digest, std::string(d.begin(), d.end()));
    } else {
      EXPECT_EQ(f->payload[0], '\0');
    }
    ++id;
  }
  // A read through the link is refused.
  ASSERT_TRUE(client.send(2, id, read_request((dir / "link").string(), 0, 10, 0, 0, 0)));
  auto f = client.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, 0xff);
  EXPECT_EQ(client.wait_exit(), 0);
}

// Unlike other requests, a bad kind 7 payload is fatal and sends no error frame, hence a new
// helper for each case.
TEST(HelperSpeedTest, UnsupportedRequestsEndTheHelper) {
  struct Case {
    std::string payload;
    std::string message;
  };
  std::vector<Case> cases;
  for (int d : {0, 1, 6, 7, 31, 255})
    cases.push_back({"{\"duration_seconds\":" + std::to_string(d) + "}", "unsupported speed test duration"});
  cases.push_back({"{\"duration_seconds\":256}", ""});
  cases.push_back({"{\"duration_seconds\":5,\"extra\":true}", "unknown field `extra`"});
  cases.push_back({"", ""});
  for (const auto& c : cases) {
    HelperClient client;
    ASSERT_TRUE(client.send(7, 3, c.payload));
    std::string out = client.read_rest(std::chrono::seconds(30));
    EXPECT_EQ(client.wait_exit(), 1) << c.payload;
    EXPECT_EQ(out, "") << c.payload;
    if (!c.message.empty()) {
      EXPECT_EQ(client.stderr_text(), failure_text(c.message)) << c.payload;
    } else {
      EXPECT_EQ(client.stderr_text().rfind("morva-ssh-helper protocol failure: ", 0), 0u) << c.payload;
    }
  }
}

// The stream is one empty 0x86 frame, then 0x87 data frames, then one empty 0x88. Request 78 is
// already waiting in the pipe meanwhile; its reply must come after the 0x88 and not between data
// frames, which the id check in the loop would catch.
TEST(HelperSpeedTest, FiveSecondsOfRandomFrames) {
  HelperClient client;
  ASSERT_TRUE(client.send(7, 77, "{ \"duration_seconds\" : 5 }"));
  ASSERT_TRUE(client.send(6, 78, ""));
  auto begin = client.read_frame();
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->kind, 0x86);
  EXPECT_EQ(begin->id, 77u);
  EXPECT_EQ(begin->payload, "");
  std::string first;
  size_t data_frames = 0;
  for (;;) {
    auto f = client.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, 77u);
    if (f->kind == 0x88) {
      EXPECT_EQ(f->payload, "");
      break;
    }
    ASSERT_EQ(f->kind, 0x87);
    ASSERT_EQ(f->payload.size(), 65'536u);
    // The first block is kept as the reference, because the helper repeats the same 64 KiB in each
    // data frame.
    if (first.empty()) {
      first = f->payload;
    } else {
      ASSERT_TRUE(f->payload == first);
    }
    ++data_frames;
  }
  EXPECT_GT(data_frames, 0u);
  EXPECT_NE(first, std::string(65'536, '\0'));
  // The next request is served after the test.
  auto next = client.read_frame();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, 0x85);
  EXPECT_EQ(next->id, 78u);
  EXPECT_EQ(client.wait_exit(), 0);
}

}  // namespace
}  // namespace morva::test
