// labels: unit
// The client's payload codecs: exact request texts, the stream bounds, the
// reply decoders' edge cases, data replies (the check order, raw versus zstd
// 4 MiB blocks), the identity comparisons, and the helper's own
// acknowledgement and error reply read back.
#include "helper_client/helper_payload_codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "helper/helper_data_reply.hpp"
#include "helper/helper_payloads.hpp"
#include "helper_client/helper_frame_io.hpp"

namespace morva::ssh {
namespace {

using Bytes = std::vector<uint8_t>;
// Sixty-four lower-case hex digits, the length a prefix fingerprint must have; the stream bounds
// cases also try 63 digits and upper case.
const std::string kFp(64, 'c');

// Unwraps an encoder's result for comparison. A failed encode records its error message and yields
// an empty string, so the caller's comparison fails as well instead of reading a result that holds
// no value.
std::string text(const Result<Bytes>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::string(r->begin(), r->end()) : std::string();
}
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Handle 7, zstd (codec 2) at level 3 with the checksum on; only offset and length vary. The
// positional order is the one the encoder writes, as the exact text in RequestTexts shows.
ReadDeviceRequest read_request(uint64_t offset, uint32_t length) {
  return ReadDeviceRequest{7, "8:16:SER", kFp, offset, length, 2, 3, true};
}

// A fully described disk that passes the inventory checks: 2^30 bytes is a whole number of
// 512-byte sectors. The source id and fingerprint match read_request, and the USB connection
// carries the vendor and product ids that the identity comparisons change one at a time.
RemoteDisk disk(std::string serial = "SER") {
  RemoteDisk d;
  d.path = "/dev/sdb";
  d.size_bytes = 1 << 30;
  d.logical_sector_bytes = 512;
  d.model = "Model";
  d.serial = std::move(serial);
  d.source_id = "8:16:SER";
  d.prefix_fingerprint = kFp;
  d.connection = ConnectionInfo{ConnectionBus::Usb, 5'000'000, false, UsbTransport::Uas, 0x0781, 0x5581};
  return d;
}

TEST(HelperPayloadCodec, RequestTexts) {
  // Whole strings are compared, so a change of key order or spacing fails here even if the JSON
  // still means the same.
  EXPECT_EQ(text(speed_test_request_encode(10)), "{\"duration_seconds\":10}");
  EXPECT_EQ(text(read_device_request_encode(read_request(4096, 1 << 20))),
            "{\"handle_id\":7,\"source_id\":\"8:16:SER\",\"prefix_fingerprint\":\"" + kFp +
                "\",\"offset\":4096,\"length\":1048576,\"codec\":2,\"level\":3,\"checksum\":true}");
  // An absent buffer size must leave its key out altogether, not write null; once set, it becomes
  // the last key, after total_length. 64 << 20 is the 67108864 in the text.
  StreamDeviceRequest s{read_request(0, 1 << 20), 64 << 20, std::nullopt};
  std::string without = text(stream_device_request_encode(s));
  EXPECT_EQ(without.substr(0, 9), "{\"read\":{");
  EXPECT_TRUE(without.ends_with("true},\"total_length\":67108864}")) << without;
  s.remote_buffer_mib = 128;
  std::string with = text(stream_device_request_encode(s));
  EXPECT_TRUE(with.ends_with("true},\"total_length\":67108864,\"remote_buffer_mib\":128}")) << with;
  // The level is signed: -7 has to reach the text with its sign and not as a wrapped unsigned
  // number.
  StreamDeviceRequest negative{ReadDeviceRequest{1, "s", kFp, 0, 512, 2, -7, false}, 512, std::nullopt};
  EXPECT_NE(text(stream_device_request_encode(negative)).find("\"level\":-7,\"checksum\":false"), std::string::npos);
  EXPECT_EQ(text(remote_disk_request_encode(disk())).substr(0, 20), "{\"disk\":{\"path\":\"/de");
  EXPECT_EQ(stream_request_clone(s), s);
}

TEST(HelperPayloadCodec, HelperPaths) {
  // The longest path allowed. It is sent behind a two-byte big-endian length: 4096 is 0x1000,
  // hence the bytes 0x10 and 0x00 and a total of 4098.
  auto p = helper_path_encode(std::string(4096, 'p'));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 4098u);
  EXPECT_EQ((*p)[0], 0x10);
  EXPECT_EQ((*p)[1], 0x00);
  // One byte too long, empty, and holding a NUL. The explicit count of 3 matters: without it the
  // string would end at the NUL and become the acceptable path "a".
  for (const std::string& bad : {std::string(4097, 'p'), std::string(), std::string("a\0b", 3)}) {
    auto r = helper_path_encode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "invalid helper path");
  }
}

// Each request is checked in bounded and in continuous mode. Bounded mode adds two caps, 64 reads
// and 64 MiB in total; the fingerprint, buffer, read length and empty stream rules hold in both.
TEST(HelperPayloadCodec, StreamBounds) {
  const uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    uint64_t total;
    uint32_t length;
    std::optional<uint32_t> buffer;
    std::string fingerprint;
    bool bounded_ok, continuous_ok;
  };
  const std::string upper(64, 'F');
  // Most rows sit on a limit or just past it. Reads of 1 MiB - 512 need 65 to cover 64 MiB, one
  // over the cap. The 64 MiB + 512 row needs just five reads of 16 MiB, so only its total breaks
  // the bounded rule. The row above 16 MiB is still a sector multiple, which leaves the length cap
  // as the reason.
  const Case cases[] = {
      {"64 MiB in 1 MiB reads", 64 * MiB, static_cast<uint32_t>(MiB), std::nullopt, kFp, true, true},
      {"65 reads", 64 * MiB, static_cast<uint32_t>(MiB - 512), std::nullopt, kFp, false, true},
      {"more than 64 MiB", 64 * MiB + 512, static_cast<uint32_t>(16 * MiB), std::nullopt, kFp, false, true},
      {"buffer 63 MiB", 64 * MiB, static_cast<uint32_t>(MiB), 63, kFp, false, false},
      {"buffer 64 MiB", 64 * MiB, static_cast<uint32_t>(MiB), 64, kFp, true, true},
      {"buffer 512 MiB", 64 * MiB, static_cast<uint32_t>(MiB), 512, kFp, true, true},
      {"buffer 513 MiB", 64 * MiB, static_cast<uint32_t>(MiB), 513, kFp, false, false},
      {"upper-case fingerprint", 64 * MiB, static_cast<uint32_t>(MiB), std::nullopt, upper, true, true},
      {"63-digit fingerprint", 64 * MiB, static_cast<uint32_t>(MiB), std::nullopt, upper.substr(1), false, false},
      {"read length above 16 MiB", 64 * MiB, static_cast<uint32_t>(16 * MiB + 512), std::nullopt, kFp, false, false},
      {"read length not a sector multiple", 4 * MiB, 1000, std::nullopt, kFp, false, false},
      {"empty stream", 0, static_cast<uint32_t>(MiB), std::nullopt, kFp, false, false},
  };
  for (const auto& c : cases) {
    // The handle, offset, device size (2^40) and sector size stay fixed and valid, so the outcome
    // depends on the row's own fields.
    StreamDeviceRequest r{ReadDeviceRequest{7, "id", c.fingerprint, 0, c.length, 2, 3, true}, c.total, c.buffer};
    auto bounded = stream_request_check_bounds(r, 1ull << 40, 512, false);
    auto continuous = stream_request_check_bounds(r, 1ull << 40, 512, true);
    EXPECT_EQ(bool(bounded), c.bounded_ok) << c.name;
    EXPECT_EQ(bool(continuous), c.continuous_ok) << c.name;
    if (!bounded) {
      EXPECT_EQ(bounded.error().message(), "invalid bounded device stream range or identity");
    }
  }
  // Starts at 1 MiB and runs for 1 MiB, so it ends exactly at 2 MiB. A device of that size accepts
  // it, one a single sector shorter does not, and a sector size of zero is refused.
  StreamDeviceRequest end{ReadDeviceRequest{7, "id", kFp, 1 << 20, 1 << 20, 2, 3, true}, 1 << 20, std::nullopt};
  EXPECT_TRUE(stream_request_check_bounds(end, 2 << 20, 512, false));
  EXPECT_FALSE(stream_request_check_bounds(end, (2 << 20) - 512, 512, false));
  EXPECT_FALSE(stream_request_check_bounds(end, 2 << 20, 0, false));
  // The offset is 2^64 - 512, still a sector multiple. Adding 1 MiB would wrap to 1048064, which
  // looks well inside the device, so the end must not be judged by a wrapped sum.
  end.read.offset = UINT64_MAX - 511;
  EXPECT_FALSE(stream_request_check_bounds(end, UINT64_MAX, 512, true));
}

// One inventory entry with a null model and no connection key; the decoder has to accept both. The
// index keeps path and serial different between entries.
std::string disk_json(int i) {
  return "{\"path\":\"/dev/sd" + std::to_string(i) + "\",\"size_bytes\":1024,\"logical_sector_bytes\":512,"
         "\"model\":null,\"serial\":\"S" + std::to_string(i) + "\",\"source_id\":\"id\",\"prefix_fingerprint\":\"" +
         kFp + "\"}";
}

// The helper's words are data: only a plain /dev/ name with a consistent
// geometry is listed; everything else is refused with one line naming it.
TEST(HelperPayloadCodec, TheInventoryListsOnlyPlainDevicesWithConsistentGeometry) {
  // Bad rows are built to break one rule where possible: 3 * 1024 bytes is a whole number of
  // 3-byte sectors, and 2^63 is a multiple of 4096, so only the sector size and the upper limit
  // refuse them. The largest size listed, 2^63 - 512, is the last 512-byte multiple below the
  // limit. In a refusal, control and non-ASCII bytes appear as \x escapes, and a long path is cut
  // to 64 characters, "/dev/" plus 59, before the dots.
  struct Case {
    const char* name;
    std::string path;
    uint64_t size;
    uint32_t sector;
    std::string refusal;  // empty: listed
  } cases[] = {
      {"plain", "/dev/sdb", 1 << 30, 512, ""},
      {"4K sectors", "/dev/nvme0n1", 1ull << 40, 4096, ""},
      {"a device folder", "/dev/cciss/c0d0", 1 << 20, 512, ""},
      {"largest size", "/dev/sdc", (1ull << 63) - 512, 512, ""},
      {"escaping /dev", "/dev/../../etc/shadow", 1 << 20, 512,
       "Remote disk refused: /dev/../../etc/shadow (its path is not a plain /dev/ name)"},
      {"a dot", "/dev/./sda", 1 << 20, 512, "Remote disk refused: /dev/./sda (its path is not a plain /dev/ name)"},
      {"outside /dev", "/etc/shadow", 1 << 20, 512,
       "Remote disk refused: /etc/shadow (its path is not a plain /dev/ name)"},
      {"/dev alone", "/dev/", 1 << 20, 512, "Remote disk refused: /dev/ (its path is not a plain /dev/ name)"},
      {"an empty part", "/dev//sda", 1 << 20, 512,
       "Remote disk refused: /dev//sda (its path is not a plain /dev/ name)"},
      {"control bytes and a quote", "/dev/sd\n\xff'", 1 << 20, 512,
       "Remote disk refused: /dev/sd\\x0a\\xff' (its path is not a plain /dev/ name)"},
      {"a long path", "/dev/" + std::string(300, 'a'), 1 << 20, 512,
       "Remote disk refused: /dev/" + std::string(59, 'a') + "... (its path is not a plain /dev/ name)"},
      {"sector size 3", "/dev/sdd", 3 * 1024, 3,
       "Remote disk refused: /dev/sdd (its sector size is not 512 or 4096 bytes)"},
      {"sector size 0", "/dev/sdd", 0, 0, "Remote disk refused: /dev/sdd (its sector size is not 512 or 4096 bytes)"},
      {"size 2^64-1", "/dev/sde", UINT64_MAX, 512,
       "Remote disk refused: /dev/sde (its size is not a whole number of sectors below 2^63 bytes)"},
      {"size 2^63", "/dev/sde", 1ull << 63, 4096,
       "Remote disk refused: /dev/sde (its size is not a whole number of sectors below 2^63 bytes)"},
      {"a partial sector", "/dev/sdf", (1 << 20) + 100, 512,
       "Remote disk refused: /dev/sdf (its size is not a whole number of sectors below 2^63 bytes)"},
  };
  // All rows go through a single screening, so a refused disk must not stop the ones after it, and
  // both result lists must keep the input order.
  std::vector<RemoteDisk> all;
  std::vector<std::string> listed, refused;
  for (const auto& c : cases) {
    // The case name goes into the serial, which plays no part in the expected lists.
    RemoteDisk d = disk(c.name);
    d.path = c.path;
    d.size_bytes = c.size;
    d.logical_sector_bytes = c.sector;
    all.push_back(d);
    (c.refusal.empty() ? listed : refused).push_back(c.refusal.empty() ? c.path : c.refusal);
  }
  InventoryScreen screen = inventory_screen(all);
  std::vector<std::string> listed_paths;
  for (const auto& d : screen.listed) listed_paths.push_back(d.path);
  EXPECT_EQ(listed_paths, listed);
  EXPECT_EQ(screen.refused, refused);
}

TEST(HelperPayloadCodec, ReplyDecoders) {
  auto inventory = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + disk_json(i);
    return bytes(s + "]");
  };
  // 128 entries is the most an inventory may hold; the 129th makes the whole reply fail rather
  // than cutting the list short.
  auto ok = inventory_reply_decode(inventory(128));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 128u);
  auto over = inventory_reply_decode(inventory(129));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "remote disk inventory exceeds count limit");
  auto not_array = inventory_reply_decode(bytes(disk_json(1)));
  EXPECT_FALSE(not_array);
  // Valid JSON of the wrong type fails with a message naming the expected structure, which tells
  // it apart from a syntax error.
  auto wrong_type = inventory_reply_decode(bytes("[7]"));
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().message().find("struct RemoteDisk"), std::string::npos);

  // A record may arrive as an array, its values in field order, or as an object with keys in any
  // order. Both must decode to the same value, and the object form ignores the unknown key "x".
  auto opened = device_opened_decode(bytes("[3,\"id\",1048576,4096,\"" + kFp + "\"]"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, (DeviceOpened{3, "id", 1048576, 4096, kFp}));
  auto opened_obj = device_opened_decode(bytes("{\"prefix_fingerprint\":\"" + kFp +
                                               "\",\"handle_id\":3,\"x\":1,\"source_id\":\"id\","
                                               "\"size_bytes\":1048576,\"logical_sector_bytes\":4096}"));
  ASSERT_TRUE(opened_obj);
  EXPECT_EQ(*opened_obj, *opened);
  EXPECT_NE(device_opened_decode(bytes("true")).error().message().find("struct DeviceOpened"), std::string::npos);

  // Architecture and aes_hardware are required. The other three flags read as false when absent,
  // and unknown keys are skipped, so a helper that reports fewer or more capabilities can still be
  // read.
  auto caps = helper_capabilities_decode(bytes("{\"architecture\":\"x86_64\",\"aes_hardware\":false,\"new\":1}"));
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, (HelperCapabilities{"x86_64", false, false, false, false}));
  EXPECT_FALSE(helper_capabilities_decode(bytes("{\"architecture\":\"x86_64\"}")));
  EXPECT_NE(helper_capabilities_decode(bytes("[]]")).error().message().find("syntax"), std::string::npos);
  EXPECT_NE(helper_capabilities_decode(bytes("\"x\"")).error().message().find("struct HelperCapabilities"),
            std::string::npos);

  // Unlike the capabilities and the opened device, an error payload refuses keys it does not know.
  auto err = helper_error_payload_decode(bytes("{\"code\":\"error\",\"message\":\"m\",\"extra\":0}"));
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("unknown field"), std::string::npos);
  EXPECT_NE(helper_error_payload_decode(bytes("1")).error().message().find("struct HelperErrorPayload"),
            std::string::npos);
  // Blank text is not valid JSON either, so getting the limit message instead of a syntax error
  // shows that the size is tested before parsing.
  auto huge = device_opened_decode(Bytes(16'842'805, ' '));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "SSH helper JSON payload exceeds frame limit");
}

helper_protocol::HelperFrame ack_frame(uint32_t id, const std::string& payload) {
  return helper_protocol::HelperFrame{FrameKind::StreamAccepted, id, bytes(payload)};
}

// The helper accepts a stream by echoing the request, and the client compares the echo with what
// it sent. A differing field means the two sides disagree about the stream, so it must not start.
TEST(HelperPayloadCodec, StreamAcknowledgement) {
  StreamDeviceRequest sent{read_request(0, 1 << 20), 8 << 20, std::nullopt};
  std::string exact = text(stream_device_request_encode(sent));
  EXPECT_TRUE(stream_ack_receive(ack_frame(4, exact), 4, sent));
  // Strictness depends on the level: an unknown key inside the nested read object is ignored,
  // while one beside total_length is refused.
  std::string inner_extra = exact;
  inner_extra.insert(inner_extra.find("\"checksum\""), "\"later\":[1],");
  EXPECT_TRUE(stream_ack_receive(ack_frame(4, inner_extra), 4, sent));
  // Drops the closing brace and adds the key after total_length, which places it in the outer
  // object.
  std::string outer_extra = exact.substr(0, exact.size() - 1) + ",\"later\":1}";
  auto r = stream_ack_receive(ack_frame(4, outer_extra), 4, sent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_NE(r.error().message().find("unknown field `later`"), std::string::npos);
  // Here the request asked for a 64 MiB buffer but the echo has no such key. The missing value
  // counts as a mismatch and is not taken as agreement.
  StreamDeviceRequest buffered = sent;
  buffered.remote_buffer_mib = 64;
  EXPECT_EQ(stream_ack_receive(ack_frame(4, exact), 4, buffered).error().message(),
            "device stream acknowledgement mismatch");
  StreamDeviceRequest other_level = sent;
  other_level.read.level = 4;
  EXPECT_EQ(stream_ack_receive(ack_frame(4, exact), 4, other_level).error().message(),
            "device stream acknowledgement mismatch");
  EXPECT_EQ(stream_ack_receive(ack_frame(5, exact), 4, sent).error().message(), "invalid remote helper response id");
  // An error frame with the matching id is the helper's refusal. Its message is passed on behind a
  // "remote helper error: " prefix and not reported as a mismatch.
  auto refused = stream_ack_receive(
      helper_protocol::HelperFrame{FrameKind::Error, 4, bytes("{\"code\":\"error\",\"message\":\"busy\"}")}, 4, sent);
  EXPECT_EQ(refused.error().message(), "remote helper error: busy");
}

// Builds replies with the helper's own encoder, so the client's decoder is tested against what the
// helper really writes. Level 3 applies to zstd only; other codecs get 0.
Bytes reply_of(const Bytes& raw, uint8_t codec, bool checksum) {
  auto r = helper::read_reply_encode(raw, codec, codec == 2 ? 3 : 0, checksum, false);
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

TEST(HelperPayloadCodec, DataReplies) {
  Bytes block(4'194'304);
  // In each run of 251 bytes the first 100 are zero and the rest follow the index, so zstd has
  // something to shrink while a misplaced byte still shows up in the comparison.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i % 251 < 100 ? 0 : i);
  auto raw = data_reply_decode(reply_of(block, 0, true), helper_protocol::TransportCodec::Raw, 1, 4'194'304, 8192, 0);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw->data, block);
  // The reply itself carries no offset; the block takes the one the caller passed in.
  EXPECT_EQ(raw->offset, 8192u);
  EXPECT_FALSE(raw->frame_codec);
  EXPECT_TRUE(raw->encoded.empty());
  EXPECT_EQ(raw->frame_digest, Sha256Digest{});
  // The helper's digest of the block, checked on arrival, stays with it.
  EXPECT_EQ(raw->data_digest, sha256(block));

  Bytes zreply = reply_of(block, 2, true);
  auto z = data_reply_decode(zreply, helper_protocol::TransportCodec::Zstd, 1, 4'194'304, 0, 3);
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_EQ(*z->data, block);
  ASSERT_TRUE(z->frame_codec);
  EXPECT_EQ(*z->frame_codec, helper_protocol::TransportCodec::Zstd);
  // Skips the envelope and the chunk header to reach the compressed bytes: one flag byte plus a
  // 32-byte SHA-256 makes 33, and the header takes 9 more.
  Bytes encoded(zreply.begin() + 33 + 9, zreply.end());
  EXPECT_EQ(z->encoded, encoded);
  // Two digests with different subjects: frame_digest covers the compressed bytes as received,
  // data_digest the block after decompression.
  EXPECT_EQ(z->frame_digest, sha256(encoded));
  EXPECT_EQ(z->data_digest, sha256(block));
  EXPECT_EQ(z->level, 3);

  // A short zstd reply still decodes, but its compressed form is not kept for reuse as a frame.
  Bytes small(4096, 7);
  auto zsmall = data_reply_decode(reply_of(small, 2, false), helper_protocol::TransportCodec::Zstd, 0, 1 << 20, 0, 3);
  ASSERT_TRUE(zsmall);
  EXPECT_FALSE(zsmall->frame_codec);
  EXPECT_FALSE(zsmall->data_digest);  // the helper sent none

  Bytes digest_bad = reply_of(small, 0, true);
  // With the checksum on, bytes 1 to 32 hold the digest, so flipping a bit in byte 5 damages the
  // digest and leaves the data intact.
  digest_bad[5] ^= 1;
  Bytes no_digest = reply_of(small, 0, false);
  struct Case {
    const char* name;
    Bytes payload;
    helper_protocol::TransportCodec codec;
    uint8_t checksum;
    uint64_t max;
    std::string message;
  };
  // The rows follow the order of the checks. The flag is judged before the length, so three bytes
  // with flag 2 report the flag. The shortest envelopes are 33 + 9 = 42 bytes with a digest and 1
  // + 9 = 10 without, so 41 and 9 each fall one short. Twelve zero bytes pass that test and fail
  // as a chunk; their empty message means only the error kind is compared. The 4096-byte block is
  // one over a maximum of 4095.
  const Case cases[] = {
      {"empty", {}, helper_protocol::TransportCodec::Raw, 0, 1 << 20, "empty remote data response"},
      {"flag 2", Bytes{2, 0, 0}, helper_protocol::TransportCodec::Raw, 1, 1 << 20, "invalid response checksum flag"},
      {"flag 1 with 41 bytes", Bytes(41, 1), helper_protocol::TransportCodec::Raw, 1, 1 << 20,
       "remote checksum envelope mismatch"},
      {"flag 0 with 9 bytes", Bytes(9, 0), helper_protocol::TransportCodec::Raw, 0, 1 << 20,
       "remote checksum envelope mismatch"},
      {"flag differs", no_digest, helper_protocol::TransportCodec::Raw, 1, 1 << 20,
       "remote checksum envelope mismatch"},
      {"not a chunk", Bytes(12, 0), helper_protocol::TransportCodec::Raw, 0, 1 << 20, ""},
      {"codec differs", no_digest, helper_protocol::TransportCodec::Zstd, 0, 1 << 20,
       "remote decoded block length or codec mismatch"},
      {"longer than asked", no_digest, helper_protocol::TransportCodec::Raw, 0, 4095,
       "remote decoded block length or codec mismatch"},
      {"digest differs", digest_bad, helper_protocol::TransportCodec::Raw, 1, 1 << 20, "remote block SHA-256 mismatch"},
  };
  for (const auto& c : cases) {
    auto r = data_reply_decode(c.payload, c.codec, c.checksum, c.max, 0, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  auto unknown = transport_codec_from_byte(4);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown transport codec");
}

TEST(HelperPayloadCodec, IdentityComparisons) {
  RemoteDisk selected = disk();
  // The same disk after moving to another port: path, source id, link speed and USB transport may
  // all differ without making it a different disk.
  RemoteDisk candidate = selected;
  candidate.path = "/dev/sdc";
  candidate.source_id = "8:32:SER";
  candidate.connection->usb_speed_kbps = 480'000;
  candidate.connection->active_transport = UsbTransport::BulkOnly;
  EXPECT_TRUE(remote_disk_identity_eq(candidate, selected));

  // Works on fresh copies of the matching pair, so each change below is judged alone and none
  // carries over to the next.
  auto with = [&](auto change) {
    RemoteDisk c = candidate;
    RemoteDisk s = selected;
    change(c, s);
    return remote_disk_identity_eq(c, s);
  };
  EXPECT_FALSE(with([](RemoteDisk& c, RemoteDisk&) { c.serial = "OTHER"; }));
  EXPECT_FALSE(with([](RemoteDisk& c, RemoteDisk&) { c.model.reset(); }));
  // Two absent models count as equal; one absent model, as in the line before, does not.
  EXPECT_TRUE(with([](RemoteDisk& c, RemoteDisk& s) { c.model.reset(), s.model.reset(); }));
  EXPECT_FALSE(with([](RemoteDisk& c, RemoteDisk&) { c.size_bytes += 512; }));
  EXPECT_FALSE(with([](RemoteDisk& c, RemoteDisk&) { c.logical_sector_bytes = 4096; }));
  EXPECT_FALSE(with([](RemoteDisk& c, RemoteDisk&) { c.prefix_fingerprint = std::string(64, 'd'); }));
  EXPECT_FALSE(with([](RemoteDisk& c, RemoteDisk&) { c.connection.reset(); }));
  // An unknown bus proves nothing, so two of them do not match even though the values are equal.
  EXPECT_FALSE(with([](RemoteDisk& c, RemoteDisk& s) {
    c.connection->bus = ConnectionBus::Unknown;
    s.connection->bus = ConnectionBus::Unknown;
  }));
  EXPECT_FALSE(with([](RemoteDisk&, RemoteDisk& s) { s.connection.reset(); }));
  EXPECT_FALSE(with([](RemoteDisk& c, RemoteDisk&) { c.connection->bus = ConnectionBus::Sata; }));
  EXPECT_FALSE(with([](RemoteDisk& c, RemoteDisk&) { c.connection->vendor_id = 1; }));
  EXPECT_FALSE(with([](RemoteDisk& c, RemoteDisk&) { c.connection->product_id.reset(); }));
  // The comparison is not symmetric: ids the selected disk lacks are not demanded of the
  // candidate, but an id the selected disk has must be present in the candidate. Swapping the
  // arguments changes the result.
  EXPECT_TRUE(with([](RemoteDisk&, RemoteDisk& s) {
    s.connection->vendor_id.reset();
    s.connection->product_id.reset();
  }));

  // Matching an opened device is stricter about the source id than the identity comparison: the
  // moved candidate passes the one above and fails here. A changed size is refused too.
  DeviceOpened source{1, selected.source_id, selected.size_bytes, selected.logical_sector_bytes, kFp};
  EXPECT_TRUE(remote_disk_matches_source(source, selected));
  EXPECT_FALSE(remote_disk_matches_source(source, candidate));
  RemoteDisk resized = selected;
  resized.size_bytes *= 2;
  EXPECT_FALSE(remote_disk_matches_source(source, resized));
}

TEST(HelperPayloadCodec, TheHelpersAcknowledgementAndErrorReplyAreAccepted) {
  // The records' round trips are helper_protocol's (payload_codec_test); here
  // what the client does with the helper's own replies.
  StreamDeviceRequest s{read_request(1 << 20, 1 << 20), 16 << 20, 256};
  // The acknowledgement text comes from the helper's encoder, with the optional buffer size set,
  // so the two sides' field names and optional key have to agree.
  EXPECT_TRUE(stream_ack_receive(ack_frame(2, text(helper::stream_device_request_encode(s))), 2, s));
  // The kind must survive the trip through the payload: PermissionDenied comes back as itself and
  // not as a general error, with the client's prefix put before the helper's text.
  std::string built = helper::error_reply_build(Error(ErrorKind::PermissionDenied, "open /dev/sdb: denied"));
  auto as_error = helper_error_from_payload(bytes(built));
  EXPECT_EQ(as_error.kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(as_error.message(), "remote helper error: open /dev/sdb: denied");
}

}  // namespace
}  // namespace morva::ssh
