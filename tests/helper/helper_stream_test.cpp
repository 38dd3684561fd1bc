// labels: root
// Streams of loop devices presented as disks: bounded and continuous ranges
// decoded back to the device's bytes, follow-on requests, a pending frame, a
// slow reader and a revalidation failure in the middle of a stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/sha256.hpp"
#include "support/helper_client.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {
namespace {

constexpr uint64_t MiB = 1 << 20;

struct StreamDisk {
  TempDir dir;
  std::optional<LoopDevice> loop;
  std::string data;
  std::optional<HelperDiskFixture> fixture;
  std::optional<HelperClient> client;
  nlohmann::json record;
  uint32_t handle = 0;

  bool ready = false;

  void setup(uint64_t size) {
    // Half random, half zeros: compressible and not.
    data = random_bytes(size / 2, 11) + std::string(size - size / 2, '\0');
    write_file(dir / "disk.img", data);
    std::string why;
    if (auto l = LoopDevice::attach(dir / "disk.img", {}, &why)) loop.emplace(std::move(*l));
    ASSERT_TRUE(loop) << why;
    fixture.emplace(std::vector<FixtureDisk>{FixtureDisk{loop->device()}});
    ASSERT_TRUE(fixture->ok()) << fixture->why();
    client.emplace(std::vector<std::string>{}, fixture->env());
    client->send(3, 1, "");
    auto inv = client->read_frame();
    ASSERT_TRUE(inv && inv->kind == 0x83) << client->stderr_text();
    auto list = nlohmann::json::parse(inv->payload);
    ASSERT_EQ(list.size(), 1u);
    record = list[0];
    client->send(4, 2, "{\"disk\":" + record.dump() + "}");
    auto opened = client->read_frame();
    ASSERT_TRUE(opened && opened->kind == 0x84) << (opened ? opened->payload : "");
    handle = nlohmann::json::parse(opened->payload)["handle_id"];
    ready = true;
  }

  std::string read_json(uint64_t offset, uint64_t length, int codec, int level, bool checksum) const {
    return "{\"handle_id\":" + std::to_string(handle) + ",\"source_id\":" + record["source_id"].dump() +
           ",\"prefix_fingerprint\":" + record["prefix_fingerprint"].dump() + ",\"offset\":" +
           std::to_string(offset) + ",\"length\":" + std::to_string(length) + ",\"codec\":" +
           std::to_string(codec) + ",\"level\":" + std::to_string(level) + ",\"checksum\":" +
           (checksum ? "true" : "false") + "}";
  }
  std::string stream_json(uint64_t offset, uint64_t length, uint64_t total, int codec, int level,
                          bool checksum, std::optional<int> buffer = std::nullopt) const {
    std::string s = "{\"read\":" + read_json(offset, length, codec, level, checksum) +
                    ",\"total_length\":" + std::to_string(total);
    if (buffer) s += ",\"remote_buffer_mib\":" + std::to_string(*buffer);
    return s + "}";
  }
};

std::string error_message(const ClientFrame& f) {
  return nlohmann::json::parse(f.payload)["message"].get<std::string>();
}

// Reads one stream's frames and checks them against the device's bytes.
void expect_stream(HelperClient& client, const std::string& data, uint32_t id, uint64_t offset,
                   uint64_t length, uint64_t total, bool checksum, const std::string& ack,
                   unsigned slow_ms = 0) {
  auto first = client.read_frame();
  ASSERT_TRUE(first) << client.stderr_text();
  ASSERT_EQ(first->kind, 0x89) << first->payload;
  EXPECT_EQ(first->id, id);
  EXPECT_EQ(first->payload, ack);
  uint64_t at = offset;
  for (;;) {
    if (slow_ms) usleep(slow_ms * 1000);
    auto f = client.read_frame();
    ASSERT_TRUE(f) << client.stderr_text();
    EXPECT_EQ(f->id, id);
    if (f->kind == 0x8b) {
      EXPECT_EQ(read_be64(f->payload, 0), offset + total);
      EXPECT_EQ(f->payload.size(), 8u);
      EXPECT_EQ(at, offset + total);
      return;
    }
    ASSERT_EQ(f->kind, 0x8a) << f->payload;
    ASSERT_EQ(read_be64(f->payload, 0), at);
    std::string raw, digest, why;
    ASSERT_TRUE(data_reply_decode(f->payload.substr(8), &raw, &digest, &why)) << why;
    uint64_t expect_len = std::min(length, offset + total - at);
    ASSERT_EQ(raw.size(), expect_len);
    ASSERT_TRUE(raw == data.substr(at, expect_len)) << "bytes at " << at;
    if (checksum) {
      auto d = sha256(raw);
      EXPECT_EQ(digest, std::string(d.begin(), d.end()));
    }
    at += raw.size();
  }
}

TEST(HelperStream, BoundedAndContinuousRangesDecodeToTheDevice) {
  MORVA_REQUIRE_ROOT();
  StreamDisk disk;
  disk.setup(80 * MiB);
  ASSERT_TRUE(disk.ready);
  auto& c = *disk.client;
  struct Case {
    uint8_t kind;
    uint64_t offset, length, total;
    int codec, level;
    bool checksum;
    std::optional<int> buffer;
  };
  std::vector<Case> cases = {
      {8, 0, MiB, 3 * MiB, 2, 3, true, std::nullopt},
      {8, 512, MiB, 2 * MiB + 1024, 0, 0, false, 64},
      {8, 4 * MiB, 4 * MiB, 64 * MiB, 1, 1, true, 512},
      {9, 0, 4 * MiB, 80 * MiB, 2, 1, true, std::nullopt},
      {9, 38 * MiB, 16 * MiB, 42 * MiB, 3, 0, true, 256},
      // Raw chunks with checksums are hashed on two encoders and still leave in order.
      {9, 0, 4 * MiB, 80 * MiB, 0, 0, true, std::nullopt},
      {8, 4096, MiB, 9 * MiB + 512, 0, 0, true, 64},
  };
  uint32_t id = 10;
  for (const auto& k : cases) {
    std::string req = disk.stream_json(k.offset, k.length, k.total, k.codec, k.level, k.checksum, k.buffer);
    ASSERT_TRUE(c.send(k.kind, id, req));
    expect_stream(c, disk.data, id, k.offset, k.length, k.total, k.checksum, req);
    // Another kind of request ends the pipeline, so the next case may choose
    // another buffer size.
    ASSERT_TRUE(c.send(6, id + 100, ""));
    auto caps = c.read_frame();
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->kind, 0x85);
    ++id;
  }
  // More than 64 MiB is only for the continuous kind; 16 MiB reads do not fit a 64 MiB budget.
  ASSERT_TRUE(c.send(8, 50, disk.stream_json(0, 4 * MiB, 68 * MiB, 0, 0, false)));
  auto refused = c.read_frame();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, 0xff);
  EXPECT_EQ(refused->id, 50u);
  EXPECT_EQ(error_message(*refused), "invalid bounded device stream range or identity");
  ASSERT_TRUE(c.send(9, 51, disk.stream_json(0, 16 * MiB, 32 * MiB, 0, 0, false, 64)));
  refused = c.read_frame();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, 51u);
  EXPECT_EQ(error_message(*refused), "chunk exceeds remote buffer budget");
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_EQ(c.stderr_text(), "");
}

TEST(HelperStream, FollowOnRequestsAndThePendingFrame) {
  MORVA_REQUIRE_ROOT();
  StreamDisk disk;
  disk.setup(16 * MiB);
  ASSERT_TRUE(disk.ready);
  auto& c = *disk.client;
  std::string a = disk.stream_json(0, MiB, 2 * MiB, 2, 3, true, 128);
  std::string b = disk.stream_json(2 * MiB, MiB, 3 * MiB, 2, 3, true, 128);
  std::string changed = disk.stream_json(5 * MiB, MiB, MiB, 2, 3, true);
  // Everything in one write: two streams, a capabilities request that waits
  // for the stream to end, then a follow-on with another buffer size.
  ASSERT_TRUE(c.send_raw(frame_bytes(8, 1, a) + frame_bytes(9, 2, b) + frame_bytes(6, 3, "") +
                         frame_bytes(8, 4, a) + frame_bytes(8, 5, changed)));
  expect_stream(c, disk.data, 1, 0, MiB, 2 * MiB, true, a);
  expect_stream(c, disk.data, 2, 2 * MiB, MiB, 3 * MiB, true, b);
  auto caps = c.read_frame();
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->kind, 0x85);
  EXPECT_EQ(caps->id, 3u);
  expect_stream(c, disk.data, 4, 0, MiB, 2 * MiB, true, a);
  auto err = c.read_frame();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, 0xff);
  EXPECT_EQ(err->id, 5u);
  EXPECT_EQ(error_message(*err), "remote buffer cannot change within a stream pipeline");
  // A follow-on that fails validation is answered with its own id.
  ASSERT_TRUE(c.send_raw(frame_bytes(8, 6, a) + frame_bytes(8, 7, "{\"read\":1}")));
  expect_stream(c, disk.data, 6, 0, MiB, 2 * MiB, true, a);
  err = c.read_frame();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->id, 7u);
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(HelperStream, SlowReaderAndRevalidationFailure) {
  MORVA_REQUIRE_ROOT();
  StreamDisk disk;
  disk.setup(128 * MiB);
  ASSERT_TRUE(disk.ready);
  auto& c = *disk.client;
  // Back-pressure: a reader that takes its time still gets every byte.
  std::string slow = disk.stream_json(0, 4 * MiB, 48 * MiB, 0, 0, true, 64);
  ASSERT_TRUE(c.send(9, 1, slow));
  expect_stream(c, disk.data, 1, 0, 4 * MiB, 48 * MiB, true, slow, 30);

  // The disk changes identity while the stream is held up by the reader.
  std::string whole = disk.stream_json(0, 4 * MiB, 128 * MiB, 0, 0, false, 64);
  ASSERT_TRUE(c.send(9, 2, whole));
  auto ack = c.read_frame();
  ASSERT_TRUE(ack && ack->kind == 0x89);
  auto first = c.read_frame();
  ASSERT_TRUE(first && first->kind == 0x8a);
  // Replaced in one step, as the kernel would show another disk.
  auto serial = disk.fixture->disk_dir(disk.loop->device()) / "serial";
  write_file(serial.string() + ".new", "SWAPPED\n");
  std::filesystem::rename(serial.string() + ".new", serial);
  uint64_t at = 4 * MiB;
  std::optional<ClientFrame> f;
  for (;;) {
    f = c.read_frame();
    ASSERT_TRUE(f) << c.stderr_text();
    if (f->kind != 0x8a) break;
    EXPECT_EQ(read_be64(f->payload, 0), at);
    at += 4 * MiB;
  }
  EXPECT_LT(at, 128 * MiB) << "the change must stop the stream before its end";
  ASSERT_EQ(f->kind, 0xff);
  EXPECT_EQ(f->id, 2u);
  EXPECT_EQ(error_message(*f), "raw disk identity/state revalidation failed for " + disk.loop->device() +
                                   ": held disk identity, geometry, or exclusive-use state changed");
  // The handle stays, but every later read fails the same way.
  ASSERT_TRUE(c.send(5, 3, disk.read_json(0, 4096, 0, 0, false)));
  f = c.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, 0xff);
  EXPECT_EQ(c.wait_exit(), 0);
}

}  // namespace
}  // namespace morva::test
