// labels: root e2e
// What the real helper never does, with the fake helper over a real sshd and
// the fault relay. The bound on recoveries: a helper whose data replies
// declare a longer decoded length than they carry fails the same way after
// every reconnect (a kind that also means a lost connection), and a helper that
// quits on every open; both calls return the last error after 3 recoveries
// instead of reconnecting for ever. A connection cut while only part of a
// chunk frame's header has arrived, on the calling thread and on the receiver
// thread: the read reconnects and goes on with the same bytes. And the Force
// Bulk preparation of a UAS disk before its open: run when asked, skipped
// otherwise, a refusal returned.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/sha256.hpp"
#include "helper_client/helper_launch.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "helper_client/remote_block_read.hpp"
#include "helper_client/remote_source.hpp"
#include "helper_client/usb_prepare.hpp"
#include "helper_protocol/transport_chunk.hpp"
#include "support/fake_helper_script.hpp"
#include "support/remote_source_rig.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::SshRemoteRig;

const std::string kCaps =
    "{\"architecture\":\"x86_64\",\"aes_hardware\":true,\"device_streaming\":true,"
    "\"continuous_device_streaming\":true,\"configurable_stream_buffer\":true}";

RemoteDisk fake_disk() {
  RemoteDisk d;
  d.path = "/dev/fake0";
  d.size_bytes = 1 << 20;
  d.logical_sector_bytes = 512;
  d.model = "Fake Disk";
  d.serial = "FAKE-1";
  d.source_id = "fake-source-1";
  d.prefix_fingerprint = std::string(64, 'a');
  ConnectionInfo c;
  c.bus = ConnectionBus::Sata;
  d.connection = c;
  return d;
}

std::string disk_json(const RemoteDisk& d) {
  auto wrapped = remote_disk_request_encode(d);
  std::string text(wrapped->begin(), wrapped->end());
  // {"disk":{...}} without the wrapper.
  return text.substr(8, text.size() - 9);
}

std::string opened_json(const RemoteDisk& d) {
  return "{\"size_bytes\":" + std::to_string(d.size_bytes) + ",\"logical_sector_bytes\":512,\"source_id\":\"" +
         d.source_id + "\",\"prefix_fingerprint\":\"" + d.prefix_fingerprint + "\",\"handle_id\":1}";
}

std::string escaped(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A data reply without a digest whose LZ4 chunk declares 8,192 decoded bytes
// and carries 4,096.
std::string lying_data_reply() {
  std::vector<uint8_t> data(4096, 0x42);
  auto chunk = helper_protocol::transport_chunk_encode(helper_protocol::TransportCodec::Lz4, data, 0);
  EXPECT_TRUE(chunk);
  (*chunk)[5] = 0;
  (*chunk)[6] = 0;
  (*chunk)[7] = 0x20;
  (*chunk)[8] = 0;
  std::vector<uint8_t> payload{0};
  payload.insert(payload.end(), chunk->begin(), chunk->end());
  return escaped(payload);
}

std::unique_ptr<SshRemoteRig> fake_rig(test::TempDir& dir, const std::vector<std::string>& lines,
                                       const std::vector<std::string>& usb_lines = {}) {
  test::SshRemoteRigOptions options;
  options.root_login = true;
  options.helper = test::fake_helper_path();
  options.session_env = test::fake_helper_env(dir.path(), lines);
  if (!usb_lines.empty())
    options.session_env["MORVA_FAKE_HELPER_USB_SCRIPT"] =
        test::fake_helper_env(dir.path(), usb_lines).at("MORVA_FAKE_HELPER_SCRIPT");
  return std::make_unique<SshRemoteRig>(std::vector<test::RigDisk>{}, options);
}

ssh::TransferOptions lz4_options() {
  ssh::TransferOptions o;
  o.compression = ssh::TransferCompression::Lz4;
  o.chunk_size = 1 << 20;
  o.checksum = false;
  return o;
}

TEST(RemoteSourceMend, AHelperThatAnswersEveryReadWronglyEndsAfterThreeRecoveries) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const RemoteDisk disk = fake_disk();
  auto rig =
      fake_rig(dir, {"expect 6", "reply 0x85 " + kCaps, "expect 3", "reply 0x83 [" + disk_json(disk) + "]", "expect 4",
                     "reply 0x84 " + opened_json(disk), "expect 5", "reply 0x82 " + lying_data_reply(), "expect 5",
                     "reply 0x82 " + lying_data_reply(), "wait-eof"});
  ASSERT_TRUE(rig->ok()) << rig->why();
  ASSERT_EQ(rig->disks().size(), 1u);
  auto s = remote_disk_open(rig->session(), rig->disks()[0], lz4_options(), false, rig->timing());
  ASSERT_TRUE(s) << s.error().message();
  const int before = rig->relay().connections();
  std::vector<uint8_t> buffer(4096);
  auto r = remote_source_read(*s, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().message(), "transport frame decoded length mismatch");
  EXPECT_EQ(rig->relay().connections() - before, 3);
  auto kinds = rig->page().event_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 16), 3);
  // The bound holds for the next read too: no byte was delivered since.
  auto again = remote_source_read(*s, buffer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "transport frame decoded length mismatch");
  EXPECT_EQ(rig->relay().connections() - before, 3);
  EXPECT_EQ(s->position, 0u);
  remote_source_drop(*s);
}

TEST(RemoteSourceMend, AnOpenThatFailsAfterEveryRecoveryEndsAfterThree) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const RemoteDisk disk = fake_disk();
  auto rig = fake_rig(dir, {"expect 6", "reply 0x85 " + kCaps, "expect 3", "reply 0x83 [" + disk_json(disk) + "]",
                            "expect 4", "exit 0"});
  ASSERT_TRUE(rig->ok()) << rig->why();
  ASSERT_EQ(rig->disks().size(), 1u);
  const int before = rig->relay().connections();
  auto s = remote_disk_open(rig->session(), rig->disks()[0], lz4_options(), false, rig->timing());
  ASSERT_FALSE(s);
  EXPECT_TRUE(error_is_connection_loss(s.error())) << s.error().message();
  EXPECT_EQ(rig->relay().connections() - before, 3);
}

TEST(RemoteSourceMend, ACutInsideAFrameHeaderReconnectsAndGoesOn) {
  MORVA_REQUIRE_ROOT();
  using namespace std::chrono_literals;
  constexpr uint64_t kMiB = 1 << 20;
  for (uint32_t receive_buffer_mib : {0u, 256u}) {
    SCOPED_TRACE(receive_buffer_mib == 0 ? "calling thread" : "receiver thread");
    test::TempDir dir;
    RemoteDisk disk = fake_disk();
    disk.size_bytes = 8 * kMiB;
    const fs::path marker = dir / "header-sent";
    // The first helper sends two chunks and the first 6 bytes of the third
    // chunk's 12-byte header, then stalls until the link is cut; the helper of
    // the reconnect streams from where the client asks.
    auto rig = fake_rig(
        dir, {"expect 6", "reply 0x85 " + kCaps, "expect 3", "reply 0x83 [" + disk_json(disk) + "]", "expect 4",
              "reply 0x84 " + opened_json(disk), "expect 8", "ack", "first-run-only " + (dir / "first-run").string(),
              "chunks 2", "raw 00018a000000", "save " + marker.string(), "sleep 10000", "exit 0", "all-runs",
              "chunks 64", "end", "wait-eof"});
    ASSERT_TRUE(rig->ok()) << rig->why();
    ASSERT_EQ(rig->disks().size(), 1u);
    auto s = remote_disk_open(rig->session(), rig->disks()[0], lz4_options(), false, rig->timing());
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(remote_source_set_receive_buffer(*s, receive_buffer_mib));
    ASSERT_TRUE(remote_source_enable_streaming(*s));
    (void)rig->page().event_kinds();
    const int before = rig->relay().connections();
    std::thread cutter([&] {
      for (int i = 0; i < 400 && !fs::exists(marker); ++i) std::this_thread::sleep_for(25ms);
      // Long enough for the partial header to cross sshd and the relay.
      std::this_thread::sleep_for(300ms);
      rig->relay().cut_all();
    });
    Sha256 digest;
    std::vector<uint8_t> buffer(kMiB);
    uint64_t done = 0;
    Status failed;
    while (done < disk.size_bytes) {
      auto n = remote_source_read(*s, buffer);
      if (!n) {
        failed = std::unexpected(n.error());
        break;
      }
      if (*n == 0) break;
      digest.update(std::span<const uint8_t>(buffer.data(), *n));
      done += *n;
    }
    cutter.join();
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(done, disk.size_bytes);
    EXPECT_EQ(sha256_digest_hex(digest.finish()), sha256_digest_hex(sha256(test::fake_pattern(0, disk.size_bytes))));
    EXPECT_EQ(rig->relay().connections() - before, 1);
    auto kinds = rig->page().event_kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 16), 1);  // reconnected once
    remote_source_drop(*s);
  }
}

// The disk as the inventory lists it once it runs with the bulk-only driver,
// and as the user selected it before, with UAS.
RemoteDisk usb_disk(UsbTransport transport) {
  RemoteDisk d = fake_disk();
  d.connection->bus = ConnectionBus::Usb;
  d.connection->active_transport = transport;
  d.connection->usb_speed_kbps = 5'000'000;
  return d;
}

TEST(RemoteSourceForceBulk, AUasDiskIsPreparedBeforeItsOpenOnlyWhenAsked) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path saved = dir / "usb-request";
  const RemoteDisk listed = usb_disk(UsbTransport::BulkOnly);
  const RemoteDisk selected = usb_disk(UsbTransport::Uas);
  auto rig = fake_rig(dir,
                      {"expect 6", "reply 0x85 " + kCaps, "expect 3", "reply 0x83 [" + disk_json(listed) + "]",
                       "expect 4", "reply 0x84 " + opened_json(listed), "wait-eof"},
                      {"text MORVA_USB_PREPARE_READY_V1\\n", "read-prefixed", "save " + saved.string(), "exit 0"});
  ASSERT_TRUE(rig->ok()) << rig->why();
  // Not asked: no preparation.
  auto plain = remote_disk_open(rig->session(), selected, lz4_options(), false, rig->timing());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(fs::exists(saved));
  remote_source_drop(*plain);
  // Asked: the helper receives the disk's request first, then the disk opens.
  auto bulk = remote_disk_open(rig->session(), selected, lz4_options(), true, rig->timing());
  ASSERT_TRUE(bulk) << bulk.error().message();
  EXPECT_TRUE(bulk->force_bulk);
  auto request = remote_disk_request_encode(selected);
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(test::file_range(saved, 0, request->size() + 10), std::string(request->begin(), request->end()));
  remote_source_drop(*bulk);
}

TEST(RemoteSourceForceBulk, ARefusedPreparationIsTheOpensError) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const RemoteDisk listed = usb_disk(UsbTransport::BulkOnly);
  auto rig = fake_rig(
      dir, {"expect 6", "reply 0x85 " + kCaps, "expect 3", "reply 0x83 [" + disk_json(listed) + "]", "wait-eof"},
      {"text MORVA_USB_PREPARE_READY_V1\\n", "read-prefixed",
       "text morva-ssh-helper USB transport preparation failed: "
       "the disk has mounted volumes\\n",
       "exit 1"});
  ASSERT_TRUE(rig->ok()) << rig->why();
  const int before = rig->relay().connections();
  auto s = remote_disk_open(rig->session(), usb_disk(UsbTransport::Uas), lz4_options(), true, rig->timing());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("USB transport preparation refused:")) << s.error().message();
  EXPECT_TRUE(s.error().has_payload<UsbPreparationRefused>());
  EXPECT_EQ(rig->relay().connections(), before);  // not a lost connection
}

TEST(RemoteSourceOpen, ADiskMissingFromTheFreshInventoryIsAnIdentityChange) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  auto rig = fake_rig(dir, {"expect 6", "reply 0x85 " + kCaps, "expect 3", "reply 0x83 []", "wait-eof"});
  ASSERT_TRUE(rig->ok()) << rig->why();
  auto s = remote_disk_open(rig->session(), fake_disk(), lz4_options(), false, rig->timing());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(s.error().message(), "remote disk hardware identity changed since inventory; refresh inventory");
  EXPECT_TRUE(s.error().has_payload<RemoteDiskIdentityChanged>());
}

}  // namespace
}  // namespace morva::ssh
