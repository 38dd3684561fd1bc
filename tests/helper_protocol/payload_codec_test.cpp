// labels: unit
// Every record a frame carries, through its one encoder and back through its
// one decoder: a table of records with the exact bytes the encoder must write
// (the helper and the client both call these), read back equal.
#include "helper_protocol/payload_codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace morva::helper_protocol {
namespace {

const std::string kFp(64, 'c');

std::string text_of(const PayloadBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
PayloadBytes bytes_of(std::string_view text) { return PayloadBytes(text.begin(), text.end()); }

RemoteDisk disk(std::string serial) {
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

RemoteDisk bare_disk() {
  RemoteDisk d = disk("B");
  d.model.reset();
  d.connection.reset();
  return d;
}

const std::string kDiskText =
    "{\"path\":\"/dev/sdb\",\"size_bytes\":1073741824,\"logical_sector_bytes\":512,\"model\":\"Model\","
    "\"serial\":\"A\",\"source_id\":\"8:16:SER\",\"prefix_fingerprint\":\"" + kFp +
    "\",\"connection\":{\"bus\":\"usb\",\"usb_speed_kbps\":5000000,\"active_transport\":\"uas\","
    "\"vendor_id\":1921,\"product_id\":21889}}";
const std::string kBareDiskText =
    "{\"path\":\"/dev/sdb\",\"size_bytes\":1073741824,\"logical_sector_bytes\":512,\"model\":null,"
    "\"serial\":\"B\",\"source_id\":\"8:16:SER\",\"prefix_fingerprint\":\"" + kFp + "\"}";

const ReadDeviceRequest kRead{7, "8:16:SER", kFp, 1 << 20, 1 << 20, 2, -7, true};
const std::string kReadText = "{\"handle_id\":7,\"source_id\":\"8:16:SER\",\"prefix_fingerprint\":\"" + kFp +
                              "\",\"offset\":1048576,\"length\":1048576,\"codec\":2,\"level\":-7,\"checksum\":true}";

// One record's round trip: `encode` writes it, `decode_equal` reads the bytes
// back and tells whether the record came back equal.
struct Case {
  std::string name;
  std::function<Result<PayloadBytes>()> encode;
  std::string exact;
  std::function<Result<bool>(std::span<const std::uint8_t>)> decode_equal;
};

template <typename Record, typename Decode>
std::function<Result<bool>(std::span<const std::uint8_t>)> equal_to(Record record, Decode decode) {
  return [record, decode](std::span<const std::uint8_t> bytes) -> Result<bool> {
    return MORVA_TRY(decode(bytes)) == record;
  };
}

TEST(PayloadCodec, EveryRecordRoundTripsWithItsExactBytes) {
  const SourceReadRequest file_read{"/srv/img.dd", 0x0102030405060708ull, 0x00100000, 3, -1, true};
  std::string file_read_bytes = {0x00, 0x0b};
  file_read_bytes += "/srv/img.dd";
  file_read_bytes += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  file_read_bytes += std::string("\x00\x10\x00\x00", 4);
  file_read_bytes += std::string("\x03\xff\xff\xff\xff\x01", 6);
  const StreamDeviceRequest stream{kRead, 16 << 20, std::nullopt};
  const StreamDeviceRequest stream_buffered{kRead, 16 << 20, 256};
  const std::vector<RemoteDisk> disks = {disk("A"), bare_disk()};
  const DeviceOpened opened{9, "id", 1 << 30, 512, kFp};
  const HelperCapabilities caps{"x86_64", true, true, false, true};
  const HelperErrorPayload error{"permission_denied", "open /dev/sdb: \"denied\"\n"};

  const Case cases[] = {
      {"helper path", [] { return helper_path_encode("/srv/img.dd"); }, std::string("\x00\x0b/srv/img.dd", 13),
       equal_to(std::string("/srv/img.dd"), helper_path_decode)},
      {"source read", [&] { return source_read_request_encode(file_read); }, file_read_bytes,
       equal_to(file_read, source_read_request_decode)},
      {"remote disk", [] { return remote_disk_json_write(disk("A")); }, kDiskText,
       equal_to(disk("A"), remote_disk_decode)},
      {"remote disk without model or connection", [] { return remote_disk_json_write(bare_disk()); }, kBareDiskText,
       equal_to(bare_disk(), remote_disk_decode)},
      {"open request", [] { return remote_disk_request_encode(disk("A")); }, "{\"disk\":" + kDiskText + "}",
       equal_to(OpenDeviceRequest{disk("A")}, open_device_request_decode)},
      {"USB preparation request", [] { return remote_disk_request_encode(disk("A")); },
       "{\"disk\":" + kDiskText + "}", equal_to(PrepareUsbTransportRequest{disk("A")}, prepare_usb_request_decode)},
      {"read request", [] { return read_device_request_encode(kRead); }, kReadText,
       equal_to(kRead, read_device_request_decode)},
      {"stream request", [&] { return stream_device_request_encode(stream); },
       "{\"read\":" + kReadText + ",\"total_length\":16777216}", equal_to(stream, stream_device_request_decode)},
      {"stream request with a buffer", [&] { return stream_device_request_encode(stream_buffered); },
       "{\"read\":" + kReadText + ",\"total_length\":16777216,\"remote_buffer_mib\":256}",
       equal_to(stream_buffered, stream_device_request_decode)},
      {"speed test", [] { return speed_test_request_encode(30); }, "{\"duration_seconds\":30}",
       equal_to(SpeedTestRequest{30}, speed_test_request_decode)},
      {"inventory", [&] { return inventory_reply_encode(disks); }, "[" + kDiskText + "," + kBareDiskText + "]",
       equal_to(disks, inventory_reply_decode)},
      {"empty inventory", [] { return inventory_reply_encode({}); }, "[]",
       equal_to(std::vector<RemoteDisk>{}, inventory_reply_decode)},
      {"device opened", [&] { return device_opened_encode(opened); },
       "{\"handle_id\":9,\"source_id\":\"id\",\"size_bytes\":1073741824,\"logical_sector_bytes\":512,"
       "\"prefix_fingerprint\":\"" + kFp + "\"}",
       equal_to(opened, device_opened_decode)},
      {"capabilities", [&] { return capabilities_reply_encode(caps); },
       "{\"architecture\":\"x86_64\",\"aes_hardware\":true,\"device_streaming\":true,"
       "\"continuous_device_streaming\":false,\"configurable_stream_buffer\":true}",
       equal_to(caps, helper_capabilities_decode)},
      {"error", [&] { return error_reply_encode(error); },
       "{\"code\":\"permission_denied\",\"message\":\"open /dev/sdb: \\\"denied\\\"\\n\"}",
       equal_to(error, helper_error_payload_decode)},
  };
  for (const Case& c : cases) {
    auto encoded = c.encode();
    ASSERT_TRUE(encoded) << c.name << ": " << encoded.error().message();
    EXPECT_EQ(text_of(*encoded), c.exact) << c.name;
    auto equal = c.decode_equal(*encoded);
    ASSERT_TRUE(equal) << c.name << ": " << equal.error().message();
    EXPECT_TRUE(*equal) << c.name;
  }
}

TEST(PayloadCodec, EncodersRefuseWhatTheirDecodersWouldRefuse) {
  RemoteDisk bad = disk("A");
  bad.serial = "\xff";
  const struct {
    const char* name;
    Result<PayloadBytes> encoded;
    ErrorKind kind;
  } cases[] = {
      {"empty path", helper_path_encode(""), ErrorKind::InvalidInput},
      {"path of 4,097 bytes", helper_path_encode(std::string(4097, 'p')), ErrorKind::InvalidInput},
      {"NUL in a path", helper_path_encode(std::string("a\0b", 3)), ErrorKind::InvalidInput},
      {"text not UTF-8", remote_disk_json_write(bad), ErrorKind::InvalidInput},
      {"129 inventory records", inventory_reply_encode(std::vector<RemoteDisk>(129, disk("A"))),
       ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.encoded) << c.name;
    EXPECT_EQ(c.encoded.error().kind(), c.kind) << c.name;
  }
  // A path of 4,096 bytes is the largest that goes out, and comes back.
  auto longest = helper_path_encode(std::string(4096, 'p'));
  ASSERT_TRUE(longest);
  EXPECT_EQ(helper_path_decode(*longest).value_or(""), std::string(4096, 'p'));
  EXPECT_FALSE(helper_path_decode(bytes_of("\x10\x01")));
}

}  // namespace
}  // namespace morva::helper_protocol
