// labels: unit
// Payload readers and writers, the stream bounds, the identity rules, the
// error reply, the handle table and the data-reply encoder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/sha256.hpp"
#include "helper/helper_data_reply.hpp"
#include "helper_protocol/transport_chunk.hpp"
#include "helper/helper_devices.hpp"
#include "helper/helper_payloads.hpp"
#include "helper/helper_usb_prepare.hpp"
#include "support/helper_client.hpp"
#include "support/temp_dir.hpp"

namespace morva::helper {
namespace {

using helper_protocol::transport_chunk_encode;
using helper_protocol::TransportCodec;

// A view without ownership. A temporary string passed here lives until the end of the full
// expression, which is enough for a decode call; a span that is stored needs a named string behind
// it.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// 64 hex digits, the length that the fingerprint rule asks for.
const std::string kFp = std::string(64, 'a');

// Passes an encoder's error on unchanged, so a test can check for failure first and compare plain
// text afterwards.
Result<std::string> as_text(Result<PayloadBytes> payload) {
  if (!payload) return fail(payload.error());
  return std::string(payload->begin(), payload->end());
}

// A valid identity on which the other tests build: 8,388,608 bytes are 16,384 whole sectors of
// 512. Model and connection stay unset, so a test that needs them adds them.
RemoteDisk sample_disk() {
  RemoteDisk d;
  d.path = "/dev/sdb";
  d.size_bytes = 8 << 20;
  d.logical_sector_bytes = 512;
  d.serial = "SER1";
  d.source_id = "8:16:SER1";
  d.prefix_fingerprint = kFp;
  return d;
}

TEST(HelperJson, RemoteDiskRoundTrip) {
  RemoteDisk d = sample_disk();
  auto text = as_text(remote_disk_json_write(d));
  ASSERT_TRUE(text);
  // Comparing the whole text also fixes the key order. The two absent fields are written
  // differently: the model appears as null, while the connection key is left out.
  EXPECT_EQ(*text,
            "{\"path\":\"/dev/sdb\",\"size_bytes\":8388608,\"logical_sector_bytes\":512,"
            "\"model\":null,\"serial\":\"SER1\",\"source_id\":\"8:16:SER1\",\"prefix_fingerprint\":\"" +
                kFp + "\"}");
  auto back = remote_disk_decode(bytes(*text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, d);

  d.model = "Disk";
  // The ids are written as decimal numbers, so 0x1234 appears as 4660 and 0xabcd as 43981.
  d.connection = ConnectionInfo{ConnectionBus::Usb, 5'000'000, true, UsbTransport::Uas, 0x1234, 0xabcd};
  text = as_text(remote_disk_json_write(d));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"connection\":{\"bus\":\"usb\",\"usb_speed_kbps\":5000000,"
                       "\"usb_speed_is_lower_bound\":true,\"active_transport\":\"uas\","
                       "\"vendor_id\":4660,\"product_id\":43981}"),
            std::string::npos)
      << *text;
  back = remote_disk_decode(bytes(*text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  // The flag is written when it is true. When it is false the key is left out, and a reader takes
  // its absence as false.
  d.connection->usb_speed_is_lower_bound = false;
  text = as_text(remote_disk_json_write(d));
  EXPECT_EQ(text->find("usb_speed_is_lower_bound"), std::string::npos);
}

// Readers differ on unknown keys: disk, read and open requests ignore them, while the speed test,
// USB preparation and stream requests refuse them. Repeated keys, wrong types and out-of-range
// numbers are refused whichever reader is used.
TEST(HelperJson, LenientAndStrictReaders) {
  // An empty ConnectionInfo reads as every field absent; unknown keys are
  // ignored in RemoteDisk and ConnectionInfo.
  std::string disk = "{\"path\":\"/dev/sdb\",\"size_bytes\":512,\"logical_sector_bytes\":512,"
                     "\"serial\":\"S\",\"source_id\":\"x\",\"prefix_fingerprint\":\"" + kFp +
                     "\",\"connection\":{\"new\":1},\"future\":[1]}";
  auto d = remote_disk_decode(bytes(disk));
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(d->connection);
  EXPECT_EQ(*d->connection, ConnectionInfo{});
  EXPECT_FALSE(d->model);

  struct Case {
    std::string name, payload;
    bool ok;
  };
  // A valid read request that later cases edit as text. Its keys are in the order the encoder
  // writes, which lets the stream round trip below compare exact strings.
  std::string read = "{\"handle_id\":1,\"source_id\":\"s\",\"prefix_fingerprint\":\"" + kFp +
                     "\",\"offset\":0,\"length\":512,\"codec\":0,\"level\":-7,\"checksum\":true}";
  // Each payload becomes the connection of an otherwise valid disk. An unknown word fails the
  // whole disk rather than turning into an Unknown value, while an explicit null counts as absent.
  std::vector<Case> cases = {
      {"bus word unknown", "{\"bus\":\"firewire\"}", false},
      {"transport word unknown", "{\"active_transport\":\"bot\"}", false},
      {"vendor above u16", "{\"vendor_id\":65536}", false},
      {"nulls", "{\"bus\":null,\"usb_speed_kbps\":null,\"active_transport\":null,\"vendor_id\":null}", true},
  };
  for (const auto& c : cases) {
    std::string payload = "{\"path\":\"/dev/sdb\",\"size_bytes\":512,\"logical_sector_bytes\":512,"
                          "\"serial\":\"S\",\"source_id\":\"x\",\"prefix_fingerprint\":\"" + kFp +
                          "\",\"connection\":" + c.payload + "}";
    EXPECT_EQ(remote_disk_decode(bytes(payload)).has_value(), c.ok) << c.name;
  }
  EXPECT_TRUE(read_device_request_decode(bytes(read)));
  // substr cuts off the closing brace so that another key can be added before a new one.
  EXPECT_TRUE(read_device_request_decode(bytes(read.substr(0, read.size() - 1) + ",\"x\":1}")));
  EXPECT_FALSE(read_device_request_decode(bytes("{\"handle_id\":1}")));
  // Text after the object is an error, but whitespace around it is allowed, as the next check
  // shows.
  EXPECT_FALSE(read_device_request_decode(bytes(" " + read + " x")));
  EXPECT_TRUE(read_device_request_decode(bytes(" \n" + read + "\t ")));
  EXPECT_FALSE(read_device_request_decode(bytes(read.substr(0, read.size() - 1) + ",\"codec\":1}")));
  // 2,147,483,648 is one more than the largest signed 32-bit value, so it must be refused and not
  // wrap to a negative level.
  std::string level_wide = read;
  level_wide.replace(level_wide.find("-7"), 2, "2147483648");
  EXPECT_FALSE(read_device_request_decode(bytes(level_wide)));
  // The replaced text `"offset":0` is 10 characters long. A fraction must not be cut down to
  // offset 0, which would read a different place than was asked for.
  std::string offset_float = read;
  offset_float.replace(offset_float.find("\"offset\":0"), 10, "\"offset\":0.5");
  EXPECT_FALSE(read_device_request_decode(bytes(offset_float)));

  // The duration has to fit 8 bits: 255 passes, while 256 and -1 are refused instead of wrapping.
  EXPECT_TRUE(speed_test_request_decode(bytes("{\"duration_seconds\":255}")));
  EXPECT_FALSE(speed_test_request_decode(bytes("{\"duration_seconds\":256}")));
  EXPECT_FALSE(speed_test_request_decode(bytes("{\"duration_seconds\":-1}")));
  auto extra = speed_test_request_decode(bytes("{\"duration_seconds\":5,\"x\":0}"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "unknown field `x`");
  EXPECT_EQ(extra.error().kind(), ErrorKind::InvalidData);

  // The refusal concerns the outer object. The disk inside carries the unknown key `future` in
  // both prepare requests, and the second one is accepted.
  EXPECT_FALSE(prepare_usb_request_decode(bytes("{\"disk\":" + disk + ",\"x\":1}")));
  EXPECT_TRUE(prepare_usb_request_decode(bytes("{\"disk\":" + disk + "}")));
  EXPECT_TRUE(open_device_request_decode(bytes("{\"disk\":" + disk + ",\"x\":1}")));

  // A buffer size that was not given stays absent through decoding and encoding, and no default is
  // written in its place. Once it is set, it appears as the last key.
  auto stream = stream_device_request_decode(bytes("{\"read\":" + read + ",\"total_length\":1024}"));
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->remote_buffer_mib);
  auto ack = as_text(stream_device_request_encode(*stream));
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, "{\"read\":" + read + ",\"total_length\":1024}");
  stream->remote_buffer_mib = 64;
  EXPECT_EQ(*as_text(stream_device_request_encode(*stream)), "{\"read\":" + read + ",\"total_length\":1024,\"remote_buffer_mib\":64}");
  // The outer stream object refuses an unknown key.
  EXPECT_FALSE(stream_device_request_decode(bytes("{\"read\":" + read + ",\"total_length\":1,\"y\":2}")));
  // A stream request's read member ignores unknown keys like a read request.
  EXPECT_TRUE(stream_device_request_decode(
      bytes("{\"read\":" + read.substr(0, read.size() - 1) + ",\"z\":3},\"total_length\":1}")));

  // Most required fields are absent here as well, so the message shows that the repeated key is
  // reported first.
  auto dup = read_device_request_decode(bytes("{\"handle_id\":1,\"handle_id\":2}"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "JSON object has a duplicate key");
  // Spaces alone are not a JSON value, so the frame limit message, and not a syntax error, shows
  // that the size is judged before the content.
  std::string over(16'842'805, ' ');
  auto big = read_device_request_decode(bytes(over));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "SSH helper JSON payload exceeds frame limit");
}

// 128 records are allowed. With 129 the whole reply is refused rather than cut, so a caller cannot
// take a partial list for a complete inventory. No disks at all is a valid, empty array.
TEST(HelperJson, InventoryCountLimit) {
  std::vector<RemoteDisk> records(128, sample_disk());
  auto ok = inventory_reply_encode(records);
  ASSERT_TRUE(ok);
  EXPECT_EQ(nlohmann::json::parse(*ok).size(), 128u);
  records.push_back(sample_disk());
  auto refused = inventory_reply_encode(records);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "remote disk inventory exceeds count limit");
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(*as_text(inventory_reply_encode({})), "[]");
}

// The reply has to remain valid JSON within 1,024 bytes whatever the message holds. The
// machine-readable code must survive, so the message is the part that gives way.
TEST(HelperErrorReply, CodeCutAndSize) {
  auto parse = [](const std::string& payload) { return nlohmann::json::parse(payload); };
  // The newline and the 0x7f byte are removed without a replacement, which joins the two words.
  auto j = parse(error_reply_build(Error(ErrorKind::PermissionDenied, "no\nway\x7f")));
  EXPECT_EQ(j["code"], "permission_denied");
  EXPECT_EQ(j["message"], "noway");
  // An error kind without a code of its own here falls back to the general word "error".
  EXPECT_EQ(error_reply_build(Error(ErrorKind::NotFound, "x")), "{\"code\":\"error\",\"message\":\"x\"}");

  j = parse(error_reply_build(Error(ErrorKind::Other, std::string(300, 'a'))));
  EXPECT_EQ(j["message"].get<std::string>().size(), 256u);
  // C1 controls (U+0080..U+009F) go too; other characters count as one each.
  j = parse(error_reply_build(Error(ErrorKind::Other, "a\xc2\x85" "b\xc3\xa9")));
  // The byte pair c2 85 is U+0085 and is dropped, while c3 a9 (é) stays. The input literal is
  // split after \x85 because the following b is a hex digit and would be read as part of the
  // escape.
  EXPECT_EQ(j["message"], "ab\xc3\xa9");

  // 256 four-byte characters, or 256 quotes, would pass 1,024 bytes: the
  // message is shortened at a character boundary and the code survives.
  std::string clef;
  // Each repetition is one character of four bytes, so 256 of them fill 1,024 bytes before the
  // code and the JSON syntax are added.
  for (int i = 0; i < 300; ++i) clef += "\xf0\x9d\x84\x9e";
  for (const std::string& message : {clef, std::string(300, '"'), std::string(300, '\\')}) {
    std::string payload = error_reply_build(Error(ErrorKind::PermissionDenied, message));
    EXPECT_LE(payload.size(), 1024u);
    auto parsed = parse(payload);
    EXPECT_EQ(parsed["code"], "permission_denied");
    // A lower bound as well, so that dropping nearly the whole message would not count as meeting
    // the size limit.
    EXPECT_GT(parsed["message"].get<std::string>().size(), 200u);
  }
  // Ill-formed bytes in a message become U+FFFD rather than breaking the reply.
  j = parse(error_reply_build(Error(ErrorKind::Other, "bad \xff byte")));
  EXPECT_EQ(j["message"], "bad \xef\xbf\xbd byte");
}

// Fills in an identity that passes the rules, so a case that varies the range or the buffer is
// judged on those values.
StreamDeviceRequest stream(uint64_t offset, uint32_t length, uint64_t total,
                           std::optional<uint32_t> buffer = std::nullopt) {
  StreamDeviceRequest r;
  r.read.handle_id = 1;
  r.read.source_id = "s";
  r.read.prefix_fingerprint = kFp;
  r.read.offset = offset;
  r.read.length = length;
  r.total_length = total;
  r.remote_buffer_mib = buffer;
  return r;
}

// Runs each request twice, as a bounded and as a continuous stream. Continuous mode lifts the
// limits on total size and number of reads; the rules on identity, alignment, read length, buffer
// and disk end hold in both.
TEST(HelperStreamBounds, Rules) {
  constexpr uint64_t MiB = 1 << 20;
  constexpr uint64_t disk = 1ull << 40;
  struct Case {
    std::string name;
    StreamDeviceRequest request;
    uint32_t sector;
    bool bounded_ok, continuous_ok;
  };
  auto with = [](StreamDeviceRequest r, auto change) {
    change(r);
    return r;
  };
  // The 65-read row totals 32.5 MiB, well under 64 MiB, so the count is what refuses it: 65 × 512
  // KiB. An absent buffer is accepted; a given one must be 64 to 512. In the overflow row, offset
  // 2^64 − 4,096 plus 8,192 wraps to 4,096, which a plain sum would place inside the disk.
  std::vector<Case> cases = {
      {"64 MiB of 1 MiB reads", stream(0, MiB, 64 * MiB), 512, true, true},
      {"64 MiB plus a sector", stream(0, MiB, 64 * MiB + 512), 512, false, true},
      {"65 reads", stream(0, 512 * 1024, 32 * MiB + 512 * 1024), 512, false, true},
      {"buffer 63", stream(0, MiB, MiB, 63), 512, false, false},
      {"buffer 64", stream(0, MiB, MiB, 64), 512, true, true},
      {"buffer 512", stream(0, MiB, MiB, 512), 512, true, true},
      {"buffer 513", stream(0, MiB, MiB, 513), 512, false, false},
      {"sector 3", stream(0, 3, 3), 3, false, false},
      {"handle 0", with(stream(0, MiB, MiB), [](auto& r) { r.read.handle_id = 0; }), 512, false, false},
      {"empty source", with(stream(0, MiB, MiB), [](auto& r) { r.read.source_id = ""; }), 512, false, false},
      {"source 513", with(stream(0, MiB, MiB), [](auto& r) { r.read.source_id = std::string(513, 's'); }), 512, false, false},
      {"fingerprint upper case", with(stream(0, MiB, MiB), [](auto& r) { r.read.prefix_fingerprint = std::string(64, 'F'); }), 512, true, true},
      {"fingerprint 63", with(stream(0, MiB, MiB), [](auto& r) { r.read.prefix_fingerprint = std::string(63, 'a'); }), 512, false, false},
      {"fingerprint not hex", with(stream(0, MiB, MiB), [](auto& r) { r.read.prefix_fingerprint = std::string(64, 'g'); }), 512, false, false},
      {"length 0", stream(0, 0, MiB), 512, false, false},
      {"length 16 MiB + sector", stream(0, 16 * MiB + 512, 64 * MiB), 512, false, false},
      {"length unaligned", stream(0, 1000, 64000), 512, false, false},
      {"offset unaligned", stream(512, 4096, 4096), 4096, false, false},
      {"total 0", stream(0, 4096, 0), 512, false, false},
      {"total unaligned", stream(0, 4096, 4097), 512, false, false},
      {"past the end", stream(disk - 4096, 4096, 8192), 512, false, false},
      {"to the end", stream(disk - 4096, 4096, 4096), 512, true, true},
      {"overflow", stream(~0ull - 4095, 4096, 8192), 1, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_request_check_bounds(c.request, disk, c.sector, false).has_value(), c.bounded_ok) << c.name;
    auto cont = stream_request_check_bounds(c.request, disk, c.sector, true);
    EXPECT_EQ(cont.has_value(), c.continuous_ok) << c.name;
    // All refusals share one message and kind, so a caller learns that the request is invalid but
    // not which rule it broke.
    if (!cont) {
      EXPECT_EQ(cont.error().message(), "invalid bounded device stream range or identity");
      EXPECT_EQ(cont.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

// Each case changes a fresh sample disk, so a row shows the effect of its own edit. The first row
// changes nothing and proves that the sample itself is accepted.
TEST(HelperIdentity, RemoteDiskRules) {
  struct Case {
    std::string name;
    std::function<void(RemoteDisk&)> change;
    bool ok;
  };
  // The string with the NUL is built with an explicit length of 7, since otherwise it would end at
  // the NUL and test a harmless "/dev/". In the last row 12,800 bytes are three sectors of 4,096
  // and 512 left over. Fingerprints may be in upper case but must have exactly 64 digits.
  std::vector<Case> cases = {
      {"sample", [](RemoteDisk&) {}, true},
      {"upper-case fingerprint", [](RemoteDisk& d) { d.prefix_fingerprint = std::string(64, 'A'); }, true},
      {"empty path", [](RemoteDisk& d) { d.path = ""; }, false},
      {"path 4097", [](RemoteDisk& d) { d.path = std::string(4097, 'p'); }, false},
      {"NUL in path", [](RemoteDisk& d) { d.path = std::string("/dev/\0a", 7); }, false},
      {"empty serial", [](RemoteDisk& d) { d.serial = ""; }, false},
      {"serial 257", [](RemoteDisk& d) { d.serial = std::string(257, 's'); }, false},
      {"model 257", [](RemoteDisk& d) { d.model = std::string(257, 'm'); }, false},
      {"model 256", [](RemoteDisk& d) { d.model = std::string(256, 'm'); }, true},
      {"empty source", [](RemoteDisk& d) { d.source_id = ""; }, false},
      {"fingerprint 65", [](RemoteDisk& d) { d.prefix_fingerprint = std::string(65, 'a'); }, false},
      {"size 0", [](RemoteDisk& d) { d.size_bytes = 0; }, false},
      {"sector 0", [](RemoteDisk& d) { d.logical_sector_bytes = 0; }, false},
      {"sector 520", [](RemoteDisk& d) { d.logical_sector_bytes = 520; }, false},
      {"size not whole sectors", [](RemoteDisk& d) { d.logical_sector_bytes = 4096; d.size_bytes = 4096 * 3 + 512; }, false},
  };
  for (const auto& c : cases) {
    RemoteDisk d = sample_disk();
    c.change(d);
    auto st = remote_disk_identity_validate(d);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message(), "invalid remote disk identity");
    }
  }
}

// Opening a device takes two steps: allocate an id, then insert the device under it. The table
// owns the inserted device, which is handed over as a unique_ptr.
TEST(HelperHandles, AllocationRules) {
  HandleTable table;
  // The smallest device the table can hold. Its read reports a full buffer without writing to it,
  // which is enough because these checks do not look at data.
  class Null : public BlockSource {
   public:
    const std::string& identity() const override { return id_; }
    uint64_t capacity() const override { return 512; }
    uint32_t logical_sector_bytes() const override { return 512; }
    Status revalidate() override { return {}; }
    Status seek(uint64_t) override { return {}; }
    Result<size_t> read(std::span<uint8_t> out) override { return out.size(); }
    std::string id_ = "n";
  };
  // Ids start at 1, so 0 can stand for no handle. Sixteen open devices are the limit, and the next
  // allocation fails.
  for (uint32_t i = 1; i <= 16; ++i) {
    auto id = table.allocate();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, i);
    ASSERT_TRUE(table.insert(*id, OpenedDevice{std::make_unique<Null>(), {}}));
  }
  auto full = table.allocate();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "too many remote disk handles");
  EXPECT_EQ(full.error().kind(), ErrorKind::Other);

  // After the largest id comes 1, skipping ids still in use.
  HandleTable wrap;
  // The counter holds the id before the next one, so this setting makes the following allocation
  // return the largest 32-bit value.
  wrap.set_counter(0xfffffffe);
  auto a = wrap.allocate();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 0xffffffffu);
  ASSERT_TRUE(wrap.insert(*a, OpenedDevice{std::make_unique<Null>(), {}}));
  auto b = wrap.allocate();
  ASSERT_TRUE(b);
  // Counting on from the largest value would give 0, which is skipped.
  EXPECT_EQ(*b, 1u);
  ASSERT_TRUE(wrap.insert(*b, OpenedDevice{std::make_unique<Null>(), {}}));
  // Winding the counter back makes it meet ids that are in use: 0xffffffff and 1 are both taken,
  // so 2 is the first free one.
  wrap.set_counter(0xfffffffe);
  auto c = wrap.allocate();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 2u);

  ReadDeviceRequest r;
  // No device is stored under 0, so the lookup fails. The rest of the request is left at its
  // defaults, and the handle is still what gets reported.
  r.handle_id = 0;
  auto missing = device_read_execute(table, r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "remote disk handle is not open");
}

TEST(HelperDataReply, CodecsLevelsAndBounds) {
  struct Case {
    uint8_t codec;
    int32_t level;
    bool ok;
    std::string message;
  };
  // Each codec has its own range of levels: 0 for codec 0, 0 to 9 for codec 1, and -7 to 22 for
  // codec 2; codec 3 refuses negative levels. An unknown codec is reported as such whatever its
  // level.
  std::vector<Case> cases = {
      {4, 0, false, "unknown transport codec"}, {255, 3, false, "unknown transport codec"},
      {0, 0, true, ""}, {0, 1, false, "compression level is out of range"},
      {1, 0, true, ""}, {1, 9, true, ""}, {1, -1, false, "compression level is out of range"},
      {1, 10, false, "compression level is out of range"},
      {2, -7, true, ""}, {2, 22, true, ""}, {2, -8, false, "compression level is out of range"},
      {2, 23, false, "compression level is out of range"},
      {3, 0, true, ""}, {3, -1, false, "compression level is out of range"},
  };
  for (const auto& c : cases) {
    auto st = transport_codec_level_check(c.codec, c.level);
    EXPECT_EQ(st.has_value(), c.ok) << int(c.codec) << " " << c.level;
    if (!st) {
      EXPECT_EQ(st.error().message(), c.message);
      // The kinds differ on purpose here: a codec number outside the known set is InvalidData,
      // while a bad level for a known codec is InvalidInput.
      EXPECT_EQ(st.error().kind(), c.codec > 3 ? ErrorKind::InvalidData : ErrorKind::InvalidInput);
    }
  }
  auto empty = transport_chunk_encode(helper_protocol::TransportCodec::Raw, {}, 0);
  ASSERT_TRUE(empty);
  // An empty raw block is sent as the nine-byte chunk header alone. The frame checks further down
  // skip these same nine bytes.
  EXPECT_EQ(empty->size(), 9u);
  // Exactly 16 MiB is accepted. The single byte pushed afterwards takes it over the decoded bound,
  // and this limit applies to the block before compression.
  std::vector<uint8_t> big(16 << 20, 7);
  EXPECT_TRUE(transport_chunk_encode(helper_protocol::TransportCodec::Zstd, big, 1));
  big.push_back(7);
  auto over = transport_chunk_encode(helper_protocol::TransportCodec::Raw, big, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "transport frame exceeds decoded bound");

  // The digest is the raw block's, whatever the codec; each chunk decodes with
  // the standard tool; the parallel hash gives the same bytes.
  std::string data = test::random_bytes(1 << 20, 3) + std::string(1 << 20, 'z');
  // A view of `data`, which must stay unchanged while it is in use. Half of the data is random and
  // hardly shrinks; the other half is one repeated byte and shrinks well, so the codecs meet both
  // kinds.
  std::span<const uint8_t> raw = bytes(data);
  auto want = sha256(raw);
  for (uint8_t codec : {0, 1, 2, 3}) {
    // A level that is valid for each codec: 6 for codec 1, 3 for codec 2 and 0 for the others.
    int32_t level = codec == 1 ? 6 : codec == 2 ? 3 : 0;
    auto reply = read_reply_encode(raw, codec, level, true, false);
    ASSERT_TRUE(reply);
    std::string text(reply->begin(), reply->end());
    std::string decoded, digest, why;
    ASSERT_TRUE(test::data_reply_decode(text, &decoded, &digest, &why)) << why;
    EXPECT_TRUE(decoded == data);
    EXPECT_EQ(digest, std::string(want.begin(), want.end()));
    // The last argument may change how the work is done but not a single byte of the result.
    auto parallel = read_reply_encode(raw, codec, level, true, true);
    ASSERT_TRUE(parallel);
    EXPECT_TRUE(*parallel == *reply) << int(codec);
    auto plain = read_reply_encode(raw, codec, level, false, true);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[0], 0);
    // With a checksum the chunk starts at byte 33, after one flag byte and a 32-byte SHA-256
    // digest. Without one it starts at byte 1, and from there on both replies must be the same.
    EXPECT_TRUE(std::equal(plain->begin() + 1, plain->end(), reply->begin() + 33));
  }
  // zstd declares the content size and uses a window of at most 16 MiB; LZ4
  // blocks are independent with no checksums and no content size.
  auto z = transport_chunk_encode(helper_protocol::TransportCodec::Zstd, raw, 19);
  ASSERT_TRUE(z);
  // Skips the nine-byte chunk header and the four-byte zstd magic to reach the frame header
  // descriptor. Its top two bits give the size of the content size field, which is not zero for
  // these 2 MiB.
  uint8_t fhd = (*z)[9 + 4];
  EXPECT_NE(fhd >> 6, 0) << "content size field";
  auto l = transport_chunk_encode(helper_protocol::TransportCodec::Lz4, raw, 0);
  ASSERT_TRUE(l);
  // The FLG byte of the LZ4 frame, directly after its four-byte magic. The mask 0x20 is block
  // independence; 0x1d combines block checksum (0x10), content size (0x08), content checksum
  // (0x04) and dictionary id (0x01).
  uint8_t flg = (*l)[9 + 4];
  EXPECT_EQ(flg & 0x20, 0x20) << "independent blocks";
  EXPECT_EQ(flg & 0x1d, 0) << "no checksums, size or dictionary";
}

// The reply in parts (what the stream writes without copying the block) is
// byte for byte the checksum flag, the digest and the transport chunk.
TEST(HelperDataReply, PartsAreTheFlagDigestAndChunk) {
  std::string data = test::random_bytes(3 << 20, 5) + std::string(1 << 20, 'q');
  // An empty block, a small one taken from the random part, and the whole 4 MiB with its
  // compressible end.
  for (std::size_t size : {std::size_t{0}, std::size_t{4096}, data.size()}) {
    std::span<const uint8_t> raw = bytes(data).first(size);
    for (uint8_t codec : {0, 1, 2, 3}) {
      for (bool checksum : {false, true}) {
        SCOPED_TRACE(std::to_string(size) + " codec " + std::to_string(codec) + " checksum " +
                     std::to_string(checksum));
        int32_t level = codec == 1 ? 6 : codec == 2 ? 3 : 0;
        // The expected reply is put together by hand from the separate hash and chunk functions,
        // so both reply encoders are measured against something other than each other.
        std::vector<uint8_t> want{static_cast<uint8_t>(checksum ? 1 : 0)};
        if (checksum) {
          auto digest = sha256(raw);
          want.insert(want.end(), digest.begin(), digest.end());
        }
        auto chunk = transport_chunk_encode(static_cast<helper_protocol::TransportCodec>(codec), raw, level);
        ASSERT_TRUE(chunk);
        want.insert(want.end(), chunk->begin(), chunk->end());
        for (bool parallel : {false, true}) {
          auto parts = read_reply_encode_parts(raw, codec, level, checksum, parallel);
          ASSERT_TRUE(parts);
          // For codec 0 the block is not copied into the parts: the caller has to send it right
          // after the head. For the other codecs the compressed bytes are in `chunk`.
          EXPECT_EQ(parts->block_follows, codec == 0);
          // The order matters to the reader: the head comes first, then either the original block
          // or the chunk. Sending both, or neither, would not match what the header announces.
          std::vector<uint8_t> joined = parts->head;
          if (parts->block_follows) {
            EXPECT_TRUE(parts->chunk.empty());
            joined.insert(joined.end(), raw.begin(), raw.end());
          } else {
            joined.insert(joined.end(), parts->chunk.begin(), parts->chunk.end());
          }
          EXPECT_TRUE(joined == want);
          // The one-piece encoder must agree with the parts, so a client cannot tell which of the
          // two produced a reply.
          auto whole = read_reply_encode(raw, codec, level, checksum, parallel);
          ASSERT_TRUE(whole);
          EXPECT_TRUE(*whole == want);
        }
      }
    }
  }
  // One byte above 16 MiB. The encoder in parts has to refuse it as well, even though codec 0
  // would not copy the block.
  std::vector<uint8_t> over((16u << 20) + 1, 0);
  auto refused = read_reply_encode_parts(over, 0, 0, true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "transport frame exceeds decoded bound");
}

// A USB disk may come back under another name after it is reconnected, so the search goes by what
// stays with the device and needs exactly one match.
TEST(HelperUsbIdentity, FindDisk) {
  RemoteDisk usb = sample_disk();
  usb.connection = ConnectionInfo{ConnectionBus::Usb, std::nullopt, false, UsbTransport::Uas, 1, 2};
  RemoteDisk moved = usb;
  // Path and source id both change and the disk is still found. The record returned is the one
  // from the inventory, with its new path.
  moved.path = "/dev/sdc";
  moved.source_id = "other";
  auto found = inventory_find_disk({moved}, usb);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "/dev/sdc");
  // Two records fit, and the search refuses even though one of them has the very path that was
  // asked for. Choosing one could send later operations to the wrong disk.
  auto twice = inventory_find_disk({moved, usb}, usb);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "selected USB identity is ambiguous; refresh inventory");
  // A different product id rules out a match even though serial, size and path agree, and the
  // error asks for a new inventory.
  RemoteDisk other_product = usb;
  other_product.connection->product_id = 3;
  auto none = inventory_find_disk({other_product}, usb);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "selected USB identity changed; refresh inventory");
  // The bus has to be USB too: equal ids and an equal serial on a Sata connection do not count.
  RemoteDisk sata = usb;
  sata.connection->bus = ConnectionBus::Sata;
  EXPECT_FALSE(inventory_find_disk({sata}, usb));
}

}  // namespace
}  // namespace morva::helper
