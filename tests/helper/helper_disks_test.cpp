// labels: root
// The helper's Linux disks: the inventory on this machine, loop devices
// presented as SATA and USB disks through sysfs fixtures and a fake lsblk,
// open and read against dd, identity changes, rights, protection and the
// destination lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/sha256.hpp"
#include "disk/destination_lock.hpp"
#include "helper/helper_destination_lock.hpp"
#include "helper/helper_linux_inventory.hpp"
#include "support/helper_client.hpp"
#include "support/helper_disk_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {
namespace {

using morva::disk::DiskProtection;

// Splits an error payload into code and message. A payload that is not JSON or lacks either field
// throws, which fails the calling test.
std::pair<std::string, std::string> error_of(const ClientFrame& f) {
  auto j = nlohmann::json::parse(f.payload);
  return {j.at("code").get<std::string>(), j.at("message").get<std::string>()};
}

// Reads the device without the helper, as the reference for its replies. Offset and length must be
// multiples of 512, because the divisions drop any remainder: offset 4096 becomes skip=8.
std::string dd_read(const std::string& device, unsigned long long offset, unsigned long long length) {
  auto r = run_child({"dd", "if=" + device, "bs=512", "skip=" + std::to_string(offset / 512),
                      "count=" + std::to_string(length / 512), "status=none"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string hex_sha(const std::string& bytes) { return sha256_hex_of_text(bytes); }

// A loop device over a file of seeded random bytes. Members are destroyed in reverse order, so the
// loop object goes before the folder that holds its image.
struct Disk {
  TempDir dir;
  std::optional<LoopDevice> loop;
  std::string data;
  explicit Disk(size_t size, unsigned seed, unsigned sector = 512) {
    data = random_bytes(size, seed);
    write_file(dir / "disk.img", data);
    std::string why;
    LoopOptions options;
    options.sector_size = sector;
    // A constructor cannot stop the test, so a failed attach leaves the optional empty; tests must
    // assert it before calling dev(), which dereferences it.
    if (auto attached = LoopDevice::attach(dir / "disk.img", options, &why)) loop.emplace(std::move(*attached));
    EXPECT_TRUE(loop) << why;
  }
  const std::string& dev() const { return loop->device(); }
};

// Asks for the inventory and parses the reply. An error frame and a missing frame both give
// nullopt; only the error frame fills the caller's string, with the raw payload, so its exact text
// can be compared.
std::optional<nlohmann::json> inventory(HelperClient& client, uint32_t id, std::string* error = nullptr) {
  client.send(3, id, "");
  auto f = client.read_frame();
  if (!f) return std::nullopt;
  if (f->kind == 0xff) {
    if (error) *error = f->payload;
    return std::nullopt;
  }
  EXPECT_EQ(f->kind, 0x83);
  return nlohmann::json::parse(f->payload);
}

TEST(HelperDisks, ThisMachineProtectsItsRootDiskAndListsNoLoopDevice) {
  MORVA_REQUIRE_ROOT();
  // Keeps a loop device attached while the lists are taken, so that its absence from them proves
  // something.
  Disk disk(4 << 20, 1);
  auto records = helper::linux_disk_inventory();
  ASSERT_TRUE(records) << records.error().message();
  bool root_found = false;
  for (const auto& r : *records) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_NE(r.disk.path.rfind("/dev/loop", 0), 0u) << r.disk.path;
    if (r.disk.is_system) {
      root_found = true;
      EXPECT_NE(disk::local_disk_protection_class(r.disk), DiskProtection::Eligible);
    }
  }
  // Without this the checks above would also pass on an empty list.
  EXPECT_TRUE(root_found);
  HelperClient client;
  auto list = inventory(client, 1);
  ASSERT_TRUE(list);
  for (const auto& d : *list) EXPECT_NE(d["path"].get<std::string>().rfind("/dev/loop", 0), 0u);
  EXPECT_EQ(client.wait_exit(), 0);
}

TEST(HelperDisks, FixtureDisksAreListedOpenedAndRead) {
  MORVA_REQUIRE_ROOT();
  Disk sata(8 << 20, 2);
  Disk usb(6 << 20, 3, 4096);
  ASSERT_TRUE(sata.loop && usb.loop);
  FixtureDisk a{sata.dev()};
  FixtureDisk b{usb.dev()};
  b.tran = "usb";
  // No serial is given here, yet the list must show USBSERIAL1, so the helper has to find it
  // elsewhere in the fixture.
  b.serial = std::nullopt;
  b.model = "USB Stick";
  // Matches the sector size the loop device was attached with above.
  b.sector = 4096;
  b.usb = FixtureUsb{};
  HelperDiskFixture fixture({a, b});
  ASSERT_TRUE(fixture.ok()) << fixture.why();

  HelperClient client({}, fixture.env());
  auto list = inventory(client, 1);
  ASSERT_TRUE(list) << client.stderr_text();
  ASSERT_EQ(list->size(), 2u) << list->dump();
  auto& d0 = (*list)[0];
  EXPECT_EQ(d0["path"], sata.dev());
  EXPECT_EQ(d0["serial"], "SER-1");
  EXPECT_EQ(d0["model"], "Fixture Disk");
  EXPECT_EQ(d0["size_bytes"], 8u << 20);
  EXPECT_EQ(d0["logical_sector_bytes"], 512);
  std::string majmin = read_file(fixture.disk_dir(sata.dev()) / "dev");
  // Drops the file's trailing newline, which would otherwise end up inside the expected source id.
  majmin.pop_back();
  EXPECT_EQ(d0["source_id"], "linux:" + majmin + ":SER-1:Fixture Disk");
  // The fingerprint is the SHA-256 of the first MiB of the disk, in lower-case hex.
  EXPECT_EQ(d0["prefix_fingerprint"], hex_sha(sata.data.substr(0, 1 << 20)));
  EXPECT_EQ(d0["connection"]["bus"], "sata");
  auto& d1 = (*list)[1];
  EXPECT_EQ(d1["serial"], "USBSERIAL1");
  EXPECT_EQ(d1["logical_sector_bytes"], 4096);
  EXPECT_EQ(d1["connection"],
            nlohmann::json::parse("{\"bus\":\"usb\",\"usb_speed_kbps\":5000000,\"active_transport\":\"uas\","
            "\"vendor_id\":1921,\"product_id\":21889}"));

  // Open both; read 4 MiB with checksum and compare with dd.
  uint32_t handles[2];
  for (int i = 0; i < 2; ++i) {
    // The inventory record goes back unchanged, since the open request carries the whole record
    // rather than just a path.
    ASSERT_TRUE(client.send(4, 10 + i, "{\"disk\":" + (*list)[i].dump() + "}"));
    auto opened = client.read_frame();
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->kind, 0x84) << opened->payload;
    auto j = nlohmann::json::parse(opened->payload);
    handles[i] = j["handle_id"].get<uint32_t>();
    EXPECT_EQ(handles[i], static_cast<uint32_t>(i + 1));
    // Looks at the raw text because parsing loses the order of the keys: handle_id must come
    // first.
    EXPECT_EQ(opened->payload.find("{\"handle_id\":"), 0u);
  }
  struct ReadCase {
    int disk;
    unsigned long long offset, length;
    int codec, level;
    std::string error;
  };
  // Disk 0 has 8 MiB in 512-byte sectors, disk 1 has 6 MiB in 4096-byte sectors. The read of 1024
  // bytes at 8 MiB - 512 ends 512 bytes past the disk. Offset 512 is fine on disk 0 but not
  // aligned on disk 1, and a zero length is refused too.
  std::vector<ReadCase> reads = {
      {0, 0, 4 << 20, 2, 3, ""},
      {0, (8 << 20) - 4096, 4096, 0, 0, ""},
      {0, 512, 4096, 1, 1, ""},
      {0, (8 << 20) - 512, 1024, 0, 0, "remote disk read is out of bounds or not sector aligned"},
      {0, 100, 512, 0, 0, "remote disk read is out of bounds or not sector aligned"},
      {1, 4096, 1 << 20, 3, 0, ""},
      {1, 512, 4096, 0, 0, "remote disk read is out of bounds or not sector aligned"},
      {1, 0, 0, 0, 0, "remote disk read is out of bounds or not sector aligned"},
  };
  uint32_t id = 20;
  for (const auto& r : reads) {
    auto& rec = (*list)[static_cast<size_t>(r.disk)];
    std::string req = "{\"handle_id\":" + std::to_string(handles[r.disk]) + ",\"source_id\":" +
                      rec["source_id"].dump() + ",\"prefix_fingerprint\":" + rec["prefix_fingerprint"].dump() +
                      ",\"offset\":" + std::to_string(r.offset) + ",\"length\":" + std::to_string(r.length) +
                      ",\"codec\":" + std::to_string(r.codec) + ",\"level\":" + std::to_string(r.level) +
                      ",\"checksum\":true}";
    ASSERT_TRUE(client.send(5, id, req));
    auto f = client.read_frame();
    ASSERT_TRUE(f);
    // Every request in this loop has a new id, so a reply left over from an earlier read would be
    // noticed here.
    EXPECT_EQ(f->id, id);
    if (!r.error.empty()) {
      ASSERT_EQ(f->kind, 0xff);
      EXPECT_EQ(error_of(*f).second, r.error);
    } else {
      ASSERT_EQ(f->kind, 0x82) << f->payload;
      std::string raw, digest, why;
      ASSERT_TRUE(data_reply_decode(f->payload, &raw, &digest, &why)) << why;
      std::string want = dd_read(r.disk == 0 ? sata.dev() : usb.dev(), r.offset, r.length);
      EXPECT_TRUE(raw == want);
      auto d = sha256(want);
      // The digest is the raw hash bytes, not hex, and covers the decoded data whichever codec
      // carried it.
      EXPECT_EQ(digest, std::string(d.begin(), d.end()));
    }
    ++id;
  }
  // A read naming another disk's identity is refused.
  std::string mixed = "{\"handle_id\":1,\"source_id\":" + (*list)[1]["source_id"].dump() +
                      ",\"prefix_fingerprint\":" + (*list)[0]["prefix_fingerprint"].dump() +
                      ",\"offset\":0,\"length\":512,\"codec\":0,\"level\":0,\"checksum\":false}";
  // The fingerprint does belong to handle 1, so the source id is the only thing wrong with this
  // request.
  ASSERT_TRUE(client.send(5, 99, mixed));
  auto f = client.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(error_of(*f).second, "remote disk source identity mismatch");

  // The 17th open fails, even of the same disk.
  for (int i = 2; i < 17; ++i) {
    // Two handles are already open. The rounds with i from 2 to 15 add 14 and reach the limit of
    // 16; the round with i = 16 is the 17th open.
    ASSERT_TRUE(client.send(4, 100, "{\"disk\":" + (*list)[0].dump() + "}"));
    auto o = client.read_frame();
    ASSERT_TRUE(o);
    if (i < 16) {
      EXPECT_EQ(o->kind, 0x84);
    } else {
      EXPECT_EQ(error_of(*o).second, "too many remote disk handles");
    }
  }
  EXPECT_EQ(client.wait_exit(), 0);
  // Refused requests are answered in frames only and must leave nothing on stderr.
  EXPECT_EQ(client.stderr_text(), "");
}

TEST(HelperDisks, ChangedIdentityOrLayoutIsRefused) {
  MORVA_REQUIRE_ROOT();
  Disk sata(4 << 20, 4);
  ASSERT_TRUE(sata.loop);
  HelperDiskFixture fixture({FixtureDisk{sata.dev()}});
  ASSERT_TRUE(fixture.ok()) << fixture.why();
  const std::string changed =
      "selected disk identity or partition layout changed or is ambiguous; refresh inventory";

  HelperClient client({}, fixture.env());
  auto list = inventory(client, 1);
  ASSERT_TRUE(list && list->size() == 1);
  // Saved before anything changes, so that it can be replayed later as a stale request.
  std::string open = "{\"disk\":" + (*list)[0].dump() + "}";

  // Upper-case fingerprint: valid, but equal to no record.
  auto upper = (*list)[0];
  std::string fp = upper["prefix_fingerprint"];
  for (auto& c : fp) c = static_cast<char>(toupper(c));
  upper["prefix_fingerprint"] = fp;
  ASSERT_TRUE(client.send(4, 2, "{\"disk\":" + upper.dump() + "}"));
  auto f = client.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(error_of(*f).second, changed);

  // Missing connection facts.
  auto bare = (*list)[0];
  bare.erase("connection");
  ASSERT_TRUE(client.send(4, 3, "{\"disk\":" + bare.dump() + "}"));
  f = client.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(error_of(*f).second, changed);

  // A new partition layout in the first MiB.
  {
    // Offset 4096 lies within the first MiB that the fingerprint covers. The stream closes at the
    // end of this block, which flushes the write before the helper looks at the disk again.
    std::fstream dev(sata.dev(), std::ios::in | std::ios::out | std::ios::binary);
    dev.seekp(4096);
    dev.write("changed", 7);
  }
  ASSERT_TRUE(client.send(4, 4, open));
  f = client.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(error_of(*f), std::make_pair(std::string("error"), changed));

  // Another serial behind the same path.
  auto list2 = inventory(client, 5);
  ASSERT_TRUE(list2);
  // The sysfs file and the fake lsblk change together, so both sources agree on the new serial and
  // only the record in the request is out of date.
  write_file(fixture.disk_dir(sata.dev()) / "serial", "OTHER\n");
  fixture.disks()[0].serial = "OTHER";
  fixture.write_lsblk();
  ASSERT_TRUE(client.send(4, 6, "{\"disk\":" + (*list2)[0].dump() + "}"));
  f = client.read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(error_of(*f).second, changed);

  // lsblk still says the old serial while sysfs says another: the serial is
  // not confirmed and the disk drops out of the list.
  fixture.disks()[0].lsblk_serial = "SER-1";
  fixture.write_lsblk();
  auto list3 = inventory(client, 7);
  ASSERT_TRUE(list3);
  EXPECT_EQ(list3->size(), 0u);
  EXPECT_EQ(client.wait_exit(), 0);
}

TEST(HelperDisks, WithoutRightsTheListIsPermissionDenied) {
  MORVA_REQUIRE_ROOT();
  if (!have_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  // The refusal must be the same for a SATA and for a USB disk.
  for (bool as_usb : {false, true}) {
    Disk disk(4 << 20, 5);
    ASSERT_TRUE(disk.loop);
    FixtureDisk f{disk.dev()};
    if (as_usb) {
      f.tran = "usb";
      f.usb = FixtureUsb{};
    }
    HelperDiskFixture fixture({f});
    ASSERT_TRUE(fixture.ok()) << fixture.why();
    // Starts the helper as an unprivileged user with no extra groups, while the test itself stays
    // root to set up the devices.
    HelperClient client({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", helper_binary_path()},
                        fixture.env());
    std::string error;
    auto list = inventory(client, 1, &error);
    EXPECT_FALSE(list) << (list ? list->dump() : "") << client.stderr_text();
    // Compared as raw text, so key order counts as well. One unreadable disk makes the whole
    // request fail instead of shortening the list.
    EXPECT_EQ(error, "{\"code\":\"permission_denied\",\"message\":\"one or more eligible remote disks "
                     "require elevated read access\"}")
        << "usb: " << as_usb;
    // A refused request is a normal answer, not a failure of the process, so the helper still
    // exits with 0.
    EXPECT_EQ(client.wait_exit(), 0);
  }
}

TEST(HelperDisks, SwapAndMountsProtectADisk) {
  MORVA_REQUIRE_ROOT();
  Disk a(4 << 20, 6), b(4 << 20, 7), c(4 << 20, 8);
  ASSERT_TRUE(a.loop && b.loop && c.loop);
  FixtureDisk fa{a.dev()}, fb{b.dev()}, fc{c.dev()};
  // Each disk gets a serial of its own, since the fixture's default would give all three the same
  // one.
  fa.serial = "A";
  fa.mountpoints = {"[SWAP]"};
  fb.serial = "B";
  fb.mountpoints = {"/boot"};
  fc.serial = "C";
  {
    HelperDiskFixture fixture({fa, fb, fc});
    ASSERT_TRUE(fixture.ok()) << fixture.why();
    // The fake lsblk reports the swap and the mount; the real ones are not
    // needed here (and an active swap would disturb tests running beside).
    auto records = helper::linux_disk_inventory();
    ASSERT_TRUE(records) << records.error().message();
    ASSERT_EQ(records->size(), 3u);
    // Records are taken by position and are expected in the order the fixture was given: swap on
    // the first disk, /boot on the second.
    EXPECT_TRUE((*records)[0].disk.hosts_page_file);
    EXPECT_TRUE((*records)[1].disk.is_system);
    for (const auto& r : *records) {
      EXPECT_TRUE(r.disk.usb_identity_verified) << r.disk.path;
      EXPECT_NE(disk::local_disk_protection_class(r.disk), DiskProtection::Eligible) << r.disk.path;
    }
    // The third disk is protected only because the helper's own disk is
    // not among the fixture's: its host mapping is unknown.
    EXPECT_EQ(disk::local_disk_protection_class((*records)[2].disk), DiskProtection::HostMappingUnresolved);
  }
}

TEST(HelperDisks, DestinationLockIsExclusiveAcrossProcesses) {
  // The key ignores surrounding blanks and letter case: "  Serial-XYZ " becomes "serial-xyz",
  // which is hashed and put behind a fixed prefix. A blank serial has no key, and 4096 bytes is
  // the longest accepted.
  auto key = morva::disk::destination_lock_key("  Serial-XYZ ");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, *morva::disk::destination_lock_key("serial-xyz"));
  EXPECT_EQ(*key, "morva-clone.destination.v1." + sha256_hex_of_text("serial-xyz"));
  EXPECT_FALSE(morva::disk::destination_lock_key("   "));
  EXPECT_TRUE(morva::disk::destination_lock_key(std::string(4096, 'a')));
  EXPECT_FALSE(morva::disk::destination_lock_key(std::string(4097, 'a')));

  // The process id keeps test runs going on side by side from contending for the same lock.
  std::string identity = "lock-test-" + std::to_string(getpid());
  // One pipe tells the parent that the child has tried to take the lock, the other keeps the child
  // alive until the parent has made its own attempt. Without them the result would depend on
  // timing.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lock must stay in scope across the blocking read below, as the parent tests against it
    // in that time.
    auto lock = helper::destination_lock_bind(identity);
    char c = lock ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // Leaves without running destructors or the test framework's exit work, so the lock ends with
    // the process and not through its own destructor.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  auto busy = helper::destination_lock_bind(identity);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), ErrorKind::WouldBlock);
  EXPECT_EQ(busy.error().message(),
            "Destination disk is busy in another running operation; wait for it to finish or cancel it");
  (void)!write(done[1], "x", 1);
  int st;
  // The child must be gone before the next bind, or its lock could still be held.
  waitpid(child, &st, 0);
  auto mine = helper::destination_lock_bind(identity);
  ASSERT_TRUE(mine);
  // While this process holds the lock, a second bind from the same process is refused as well.
  EXPECT_FALSE(helper::destination_lock_bind(identity));
}

}  // namespace
}  // namespace morva::test
