// The table of helper-protocol cases that every transport to a helper must
// pass the same way: header rules and limits, reply rules, text printed in
// place of frames, the checks of a stream's frames. Some cases run against
// the scriptable fake helper, some against the real helper, some against both.
//
// The table does not know how a channel to a helper is made: a ChannelFactory
// starts the chosen helper (the fake one with the environment that selects its
// script) and hands back its channel, so the same cases run over a child on a
// socketpair and over an SSH exec channel.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "support/fake_helper_script.hpp"

namespace morva::ssh::conformance {

using Bytes = std::vector<uint8_t>;

// Builds a frame byte by byte: 0 and 1, kind, flags, then id and payload length as four bytes
// each, highest byte first. Kind and flags are plain numbers, so a case can also build frames that
// are not allowed. Example: kind 0x86, id 5 and no payload give 00 01 86 00 00 00 00 05 00 00 00
// 00.
inline Bytes raw_frame(uint8_t kind, uint32_t id, const std::string& payload, uint8_t flags = 0) {
  Bytes b = {0, 1, kind, flags, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(n >> s));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Two digits for each byte, the high half first, so 0x8a becomes "8a". The fake helper's "raw"
// command takes its bytes in this form.
inline std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) out += {digits[x >> 4], digits[x & 15]};
  return out;
}

inline const std::string kFp(64, 'a');
constexpr uint64_t kReadLength = 65'536;

// Used both to encode the request and to check the acknowledgement, so the two sides cannot drift
// apart. Its read length is also the base of the chunk sizes in the table.
inline StreamDeviceRequest stream_request() {
  return StreamDeviceRequest{ReadDeviceRequest{1, "7:0:FAKE", kFp, 0, kReadLength, 0, 0, false}, 4 * kReadLength,
                             std::nullopt};
}

// One case of the table. Rows are filled by position, so a field added in the middle shifts the
// values of the rows below; add new ones at the end. `kind` and `prefix` count only when `message`
// is set, and `check` runs only for an accepted frame.
struct Row {
  std::string name;
  std::vector<std::string> fake;  // empty: not run against the fake helper
  bool real = false;              // run against the real helper too
  Bytes request;                  // what the client sends
  FrameKind expect_kind = FrameKind::CapabilitiesReply;
  uint32_t expect_id = 5;
  bool stream = false;            // acknowledge a stream, then receive one chunk
  ErrorKind kind = ErrorKind::Other;
  std::string message;            // empty: accepted
  bool prefix = false;            // `message` is the start of the text
  std::function<void(const HelperFrame&)> check;
};

// Plays the client's side of one case and returns the first error, from whichever step it comes.
// `accepted` is filled only on success, so it may be read only then.
inline Status run_client(HelperChannel& channel, const Row& row, HelperFrame* accepted) {
  ProgressEventSink events;
  {
    // Sent as bytes: some requests are malformed on purpose.
    size_t sent = 0;
    // A write may take only part of the bytes, or none when the result is empty; the loop then
    // offers the rest again.
    while (sent < row.request.size()) {
      auto w = channel.write_some(std::span(row.request).subspan(sent), std::chrono::milliseconds(1000));
      if (!w) return fail(std::move(w).error());
      if (*w) sent += **w;
    }
  }
  if (row.stream) {
    // The acknowledgement comes first on the same channel, so it has to be read and checked before
    // the chunk can be.
    auto ack = MORVA_TRY(helper_frame_receive(channel, events, nullptr));
    MORVA_CHECK(stream_ack_receive(ack, row.expect_id, stream_request()));
    // The cursor expects offset 0 and one read length per chunk; the cases with a wrong offset or
    // size are measured against it.
    StreamCursor cursor{0, 4 * kReadLength, kReadLength, row.expect_id, 0, 0, 0};
    *accepted = MORVA_TRY(stream_chunk_receive(nullptr, nullptr, channel, cursor, events));
    return {};
  }
  // Two layers are tested here: receiving finds errors in the header or a closed channel, and the
  // step after it checks the reply's kind and id and turns an error frame into an error.
  auto frame = MORVA_TRY(helper_frame_receive(channel, events, nullptr));
  *accepted = MORVA_TRY(helper_response_expect(std::move(frame), row.expect_kind, row.expect_id));
  return {};
}

inline std::vector<Row> rows() {
  const Bytes caps = raw_frame(0x06, 5, "");
  // Sent with id 9. One row expects id 10 and so gets a mismatch from a correct reply, and another
  // expects 9 and gets the helper's own error.
  const Bytes open_bad = raw_frame(0x04, 9, "{}");
  auto stream_json = *stream_device_request_encode(stream_request());
  const Bytes stream = raw_frame(0x08, 5, std::string(stream_json.begin(), stream_json.end()));
  auto error_reply = [](const std::string& json) { return "reply 0xff " + json; };
  // The JSON around the message takes 29 bytes, so 995 letters make exactly 1,024 bytes and 996
  // make 1,025.
  const std::string at_limit = "{\"code\":\"error\",\"message\":\"" + std::string(1024 - 29, 'm') + "\"}";
  const std::string over_limit = "{\"code\":\"error\",\"message\":\"" + std::string(1025 - 29, 'm') + "\"}";
  // A line as the dynamic loader prints it when the C library is too old. It must be reported as
  // Unsupported, while other text is InvalidData. The newline that the script adds shows up as a
  // space at the end of the expected message.
  const std::string loader = "/tmp/morva-ssh-0/morva-ssh-helper: /lib/x86_64-linux-gnu/libc.so.6: version "
                             "`GLIBC_2.99' not found (required by /tmp/morva-ssh-0/morva-ssh-helper)";
  std::vector<Row> out;
  {
    Row r{"capabilities", {"expect 6", "reply 0x85 {\"architecture\":\"x86_64\",\"aes_hardware\":true,"
                                       "\"device_streaming\":true,\"continuous_device_streaming\":true,"
                                       "\"configurable_stream_buffer\":true}"},
          true, caps};
    // The check leaves out aes_hardware, because this row also runs against the real helper, whose
    // answer may differ from the script's.
    r.check = [](const HelperFrame& f) {
      auto c = helper_capabilities_decode(f.payload);
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(c->architecture, "x86_64");
      EXPECT_TRUE(c->device_streaming);
      EXPECT_TRUE(c->continuous_device_streaming);
    };
    out.push_back(r);
  }
  {
    // The reply has no streaming fields at all: a missing one must decode as false and not as an
    // error.
    Row r{"capabilities without AES or streaming",
          {"expect 6", "reply 0x85 {\"architecture\":\"x86_64\",\"aes_hardware\":false}"}, false, caps};
    r.check = [](const HelperFrame& f) {
      auto c = helper_capabilities_decode(f.payload);
      ASSERT_TRUE(c);
      EXPECT_EQ(*c, (HelperCapabilities{"x86_64", false, false, false, false}));
    };
    out.push_back(r);
  }
  out.push_back(Row{"error frame with a wrong id",
                    {"expect 4", error_reply("{\"code\":\"permission_denied\",\"message\":\"no\"}")}, true, open_bad,
                    FrameKind::DeviceOpened, 10, false, ErrorKind::InvalidData, "invalid remote helper response id"});
  out.push_back(Row{"error frame of the request", {}, true, open_bad, FrameKind::DeviceOpened, 9, false,
                    ErrorKind::Other, "remote helper error: ", true});
  // The code in the JSON picks the kind of the error. This one has a kind of its own, and the
  // unknown code in the next row falls back to Other.
  out.push_back(Row{"permission_denied", {"expect 6", error_reply("{\"code\":\"permission_denied\",\"message\":\"x\"}")},
                    false, caps, FrameKind::CapabilitiesReply, 5, false, ErrorKind::PermissionDenied,
                    "remote helper error: x"});
  out.push_back(Row{"another code", {"expect 6", error_reply("{\"code\":\"busy\",\"message\":\"x\"}")}, false, caps,
                    FrameKind::CapabilitiesReply, 5, false, ErrorKind::Other, "remote helper error: x"});
  // A payload that cannot be parsed is not lost: its text becomes the message.
  out.push_back(Row{"an error that is not JSON", {"expect 6", "reply 0xff it broke"}, false, caps,
                    FrameKind::CapabilitiesReply, 5, false, ErrorKind::Other, "remote helper error: it broke"});
  // The limit of 1,024 bytes is for the whole payload. The message is then cut on its own, so 256
  // of the 995 letters remain.
  out.push_back(Row{"an error of 1,024 bytes", {"expect 6", error_reply(at_limit)}, false, caps,
                    FrameKind::CapabilitiesReply, 5, false, ErrorKind::Other,
                    "remote helper error: " + std::string(256, 'm')});
  // One byte over the limit, and the error is refused as a whole instead of being cut.
  out.push_back(Row{"an error of 1,025 bytes", {"expect 6", error_reply(over_limit)}, false, caps,
                    FrameKind::CapabilitiesReply, 5, false, ErrorKind::InvalidData,
                    "remote helper error exceeds limit"});
  // The four backslashes become two in C++ and one after the script's own escapes, so the JSON
  // holds \t and \r. Each arrives as one space, giving 5 + 295 = 300 characters, of which the
  // first 256 are kept.
  out.push_back(Row{"300 characters with a tab and a carriage return",
                    {"expect 6", error_reply("{\"code\":\"error\",\"message\":\"a\\\\tb\\\\rc" + std::string(295, 'x') +
                                             "\"}")},
                    false, caps, FrameKind::CapabilitiesReply, 5, false, ErrorKind::Other,
                    "remote helper error: " + ("a b c" + std::string(295, 'x')).substr(0, 256)});
  // The largest payload accepted for a reply; the next row announces one byte more.
  out.push_back(Row{"a payload of 16,842,804 bytes", {"expect 6", "frame 0x85 16842804"}, false, caps});
  // Only the header is sent and the helper then sleeps, so the client must refuse on the announced
  // length without waiting for the payload.
  out.push_back(Row{"a header announcing 16,842,805 bytes", {"expect 6", "header 0x85 16842805", "sleep 60000"}, false,
                    caps, FrameKind::CapabilitiesReply, 5, false, ErrorKind::InvalidData,
                    "helper response exceeds frame limit"});
  out.push_back(Row{"kind 0x0a", {"expect 6", "raw " + hex(raw_frame(0x0a, 5, ""))}, false, caps,
                    FrameKind::CapabilitiesReply, 5, false, ErrorKind::InvalidData, "unknown SSH helper frame kind"});
  // The real helper answers a bad frame with text on standard error, which is merged into the
  // channel. The client therefore sees text where a frame should be, and only its start is
  // compared.
  out.push_back(Row{"the helper refuses kind 0x0a", {}, true, raw_frame(0x0a, 5, ""), FrameKind::CapabilitiesReply, 5,
                    false, ErrorKind::InvalidData,
                    "invalid helper output: morva-ssh-helper protocol failure: unknown SSH helper frame kind", true});
  out.push_back(Row{"flags 1 on a known kind", {"expect 6", "raw " + hex(raw_frame(0x85, 5, "{}", 1))}, false, caps,
                    FrameKind::CapabilitiesReply, 5, false, ErrorKind::InvalidData, "nonzero reserved frame flags"});
  // Both the kind and the flags are wrong here. The expected message fixes the order of the
  // checks: the flags come before the kind.
  out.push_back(Row{"flags 1 on an unknown kind", {"expect 6", "raw " + hex(raw_frame(0x0a, 5, "", 1))}, false, caps,
                    FrameKind::CapabilitiesReply, 5, false, ErrorKind::InvalidData, "nonzero reserved frame flags"});
  out.push_back(Row{"the helper refuses flags 1", {}, true, raw_frame(0x06, 5, "", 1), FrameKind::CapabilitiesReply, 5,
                    false, ErrorKind::InvalidData,
                    "invalid helper output: morva-ssh-helper protocol failure: nonzero reserved frame flags", true});
  // No message, so the frame must be accepted: with length 0 the frame is complete after its 12
  // header bytes, and the client must not wait for more.
  out.push_back(Row{"12 bytes of kind 0x86 and length 0", {"expect 6", "raw " + hex(raw_frame(0x86, 5, ""))}, false,
                    caps, FrameKind::SpeedTestStarted, 5});
  // A helper that prints text in place of frames reads the request first: one
  // that was gone before the client's write would end the send instead (a
  // broken pipe over a socketpair, a closed channel over SSH), and which of the
  // two comes first would be the scheduler's choice.
  out.push_back(Row{"the loader names the C library", {"expect 6", "text " + loader + "\\n", "exit 127"}, false, caps,
                    FrameKind::CapabilitiesReply, 5, false, ErrorKind::Unsupported,
                    "helper libc is incompatible with the remote host: " + loader + " "});
  out.push_back(Row{"other text", {"expect 6", "text bash: ./morva-ssh-helper: cannot execute binary file\\n",
                                  "exit 126"}, false,
                    caps, FrameKind::CapabilitiesReply, 5, false, ErrorKind::InvalidData,
                    "invalid helper output: bash: ./morva-ssh-helper: cannot execute binary file "});
  // The header promises 100 bytes, but only the four of "abcd" come before the exit, hence "4 of
  // 100" in the message.
  out.push_back(Row{"closed inside a frame", {"expect 6", "header 0x85 100", "text abcd", "exit 0"}, false, caps,
                    FrameKind::CapabilitiesReply, 5, false, ErrorKind::UnexpectedEof,
                    "SSH frame closed after 4 of 100 bytes"});
  // 65,536 + 65,665 = 131,201 bytes are too many for the frame limit of a stream, so the header
  // alone is refused; the helper sends nothing more.
  out.push_back(Row{"a chunk of read length + 65,665 bytes",
                    {"expect 8", "ack", "header 0x8a " + std::to_string(kReadLength + 65'665), "sleep 60000"}, false,
                    stream, FrameKind::StreamChunk, 5, true, ErrorKind::InvalidData,
                    "helper response exceeds frame limit"});
  // 65,536 + 65,601 = 131,137 bytes pass the frame limit and are received in full. The narrower
  // bound of the chunk check then refuses them, with a different message.
  out.push_back(Row{"a chunk of read length + 65,601 bytes",
                    {"expect 8", "ack", "frame 0x8a " + std::to_string(kReadLength + 65'601)}, false, stream,
                    FrameKind::StreamChunk, 5, true, ErrorKind::InvalidData,
                    "invalid device stream offset or frame bound"});
  // The cursor stands at 0, so a chunk that says 512 is refused.
  out.push_back(Row{"a chunk at the wrong offset", {"expect 8", "ack", "chunk-offset 512"}, false, stream,
                    FrameKind::StreamChunk, 5, true, ErrorKind::InvalidData,
                    "invalid device stream offset or frame bound"});
  out.push_back(Row{"a good chunk", {"expect 8", "ack", "chunks 1"}, false, stream, FrameKind::StreamChunk, 5, true});
  return out;
}

// Compares one result with its row. An ASSERT that fails here returns from this function only, so
// the table goes on with the next case.
inline void expect_outcome(const Row& row, const std::string& peer, const Status& result, const HelperFrame& frame) {
  SCOPED_TRACE(row.name + " against the " + peer);
  if (row.message.empty()) {
    ASSERT_TRUE(result) << result.error().message();
    if (row.check) row.check(frame);
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), row.kind) << result.error().message();
  if (row.prefix) {
    EXPECT_TRUE(result.error().message().starts_with(row.message)) << result.error().message();
  } else {
    EXPECT_EQ(result.error().message(), row.message);
  }
}

enum class Peer { Fake, Real };

// A channel to a started helper and whatever keeps that helper alive.
struct PeerChannel {
  // `channel` is a plain pointer and valid only as long as `keep` holds the helper, so the two
  // must be kept together.
  std::shared_ptr<void> keep;
  HelperChannel* channel = nullptr;
};

// Starts the fake helper (with `env` selecting its script) or the real one.
using ChannelFactory =
    std::function<Result<PeerChannel>(Peer peer, const std::map<std::string, std::string>& env)>;

// Every case of the table over channels from `open`; `transport` names them in
// failure messages.
inline void run_conformance_table(const ChannelFactory& open, const std::filesystem::path& script_dir,
                                  const std::string& transport) {
  // Each run opens a channel of its own, because many cases leave theirs closed or in the middle
  // of a frame. If opening fails, the ASSERT leaves only the lambda and the other cases still run.
  for (const Row& row : rows()) {
    auto run = [&](Peer peer, const std::map<std::string, std::string>& env, const std::string& name) {
      auto peer_channel = open(peer, env);
      ASSERT_TRUE(peer_channel) << row.name << " over " << transport << ": " << peer_channel.error().message();
      HelperFrame frame;
      auto result = run_client(*peer_channel->channel, row, &frame);
      expect_outcome(row, name + " over " + transport, result, frame);
    };
    // A row can run twice, once against each helper, and both runs must meet the same expectation.
    if (!row.fake.empty()) run(Peer::Fake, test::fake_helper_env(script_dir, row.fake), "fake helper");
    if (row.real) run(Peer::Real, {}, "real helper");
  }
}

}  // namespace morva::ssh::conformance
