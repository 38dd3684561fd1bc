// labels: root e2e
// The helper run through a real OpenSSH server on loopback as the remote
// command: inventory, open and a continuous zstd stream of a loop device
// presented as a disk, decoded back to the device's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/helper_client.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {
namespace {
namespace fs = std::filesystem;

// Takes one session through the order the protocol needs: capabilities, inventory, open, then the
// stream. Each step feeds the next, since the disk entry from the inventory is sent back to open
// it, and the returned handle goes into the read together with that entry's source id and
// fingerprint. The test is skipped without OpenSSH and needs root. The fixture and the server must
// be up before the client starts, because the remote command uses the fixture's PATH.
TEST(HelperOverSsh, StreamsALoopDeviceThroughSshd) {
  MORVA_REQUIRE_ROOT();
  if (!fs::exists("/usr/sbin/sshd") || !have_program("ssh")) GTEST_SKIP() << "OpenSSH is not installed";
  TempDir dir;
  // The 24 MiB of random bytes barely compress and the 16 MiB of one letter compress very well, so
  // the stream carries both large and tiny chunks.
  std::string data = random_bytes(24 << 20, 31) + std::string(16 << 20, 'm');
  write_file(dir / "disk.img", data);
  std::string why;
  auto loop = LoopDevice::attach(dir / "disk.img", {}, &why);
  ASSERT_TRUE(loop) << why;
  HelperDiskFixture fixture({FixtureDisk{loop->device()}});
  ASSERT_TRUE(fixture.ok()) << fixture.why();
  SshdServer sshd;
  ASSERT_TRUE(sshd.up()) << sshd.why();

  // The remote command line: the fake lsblk first on PATH, then the helper.
  HelperClient client(sshd.root_command("PATH=" + fixture.env().at("PATH") + " exec " + helper_binary_path()));
  ASSERT_TRUE(client.send(6, 1, ""));
  auto caps = client.read_frame(std::chrono::seconds(30));
  ASSERT_TRUE(caps) << client.stderr_text();
  EXPECT_EQ(caps->kind, 0x85);
  client.send(3, 2, "");
  auto inv = client.read_frame();
  ASSERT_TRUE(inv && inv->kind == 0x83) << (inv ? inv->payload : client.stderr_text());
  auto list = nlohmann::json::parse(inv->payload);
  ASSERT_EQ(list.size(), 1u);
  client.send(4, 3, "{\"disk\":" + list[0].dump() + "}");
  auto opened = client.read_frame();
  ASSERT_TRUE(opened && opened->kind == 0x84) << (opened ? opened->payload : "");
  uint32_t handle = nlohmann::json::parse(opened->payload)["handle_id"];
  nlohmann::ordered_json read = {{"handle_id", handle}, {"source_id", list[0]["source_id"]},
                                 {"prefix_fingerprint", list[0]["prefix_fingerprint"]}, {"offset", 0},
                                 {"length", 4 << 20}, {"codec", 2}, {"level", 3}, {"checksum", true}};
  // With 4 MiB blocks the 40 MiB disk takes several chunks. No remote_buffer_mib is given, and the
  // request must be accepted without it.
  nlohmann::ordered_json req = {{"read", read}, {"total_length", data.size()}};
  client.send(9, 4, req.dump());
  auto ack = client.read_frame();
  ASSERT_TRUE(ack && ack->kind == 0x89);
  std::string got;
  for (;;) {
    auto f = client.read_frame();
    ASSERT_TRUE(f) << client.stderr_text();
    EXPECT_EQ(f->id, 4u);
    if (f->kind == 0x8b) {
      EXPECT_EQ(read_be64(f->payload, 0), data.size());
      break;
    }
    ASSERT_EQ(f->kind, 0x8a) << f->payload;
    // Each chunk starts with its 8-byte device offset. The stream begins at 0, so that offset must
    // equal the bytes collected so far; a gap, repeat or swap fails here. The data reply follows
    // from byte 8.
    ASSERT_EQ(read_be64(f->payload, 0), got.size());
    std::string raw, digest, why2;
    ASSERT_TRUE(data_reply_decode(f->payload.substr(8), &raw, &digest, &why2)) << why2;
    got += raw;
  }
  EXPECT_TRUE(got == data);
  EXPECT_EQ(client.wait_exit(), 0) << client.stderr_text();
}

}  // namespace
}  // namespace morva::test
