// labels: unit root
// Raw disk access on loop devices presented as SATA disks.
#include "disk/raw_disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "disk/foreign_lock_holder.hpp"
#include "disk/partition_io.hpp"
#include "platform/offline_store.hpp"
#include "platform/platform_roots.hpp"
#include "platform/storage_fixtures.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

using test::LoopDevice;
using test::PresentedBus;

// 64 MiB, or 131,072 sectors of 512 bytes. The images made here share this size, so loop_rebind
// can swap one for another, and the range checks are worked out from it.
constexpr uint64_t kDiskSize = 64ull << 20;

// Reads the image file directly instead of through the raw disk handle, giving the tests an
// independent view of what is stored. Failures are recorded without stopping the test, and bytes
// that could not be read stay zero.
std::string pread_file(const std::string& path, uint64_t offset, size_t len) {
  std::string out(len, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, out.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
  ::close(fd);
  return out;
}

// Binds the read-only loop device `device` to `backing` (of the same size)
// while it stays attached and open, as LOOP_CHANGE_FD does for a swapped
// medium.
bool loop_rebind(const std::string& device, const std::string& backing) {
  // Read-only is enough for the ioctl, and the loop device itself must have been set up read-only,
  // or the kernel rejects LOOP_CHANGE_FD.
  const int loop = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  const int file = ::open(backing.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = loop >= 0 && file >= 0 && ::ioctl(loop, LOOP_CHANGE_FD, file) == 0;
  // Closing the image here is fine after a successful change, because the kernel keeps its own
  // reference to the new backing file.
  if (file >= 0) ::close(file);
  if (loop >= 0) ::close(loop);
  return ok;
}

// The result points into `disks`, so it is valid only while that vector lives unchanged. The first
// match wins, and null means that the serial is not listed.
const LocalDisk* find_by_serial(const std::vector<LocalDisk>& disks, const std::string& serial) {
  for (const auto& d : disks)
    if (d.serial == serial) return &d;
  return nullptr;
}

// Call attach() in the parent first, then present() inside the private mounts. Members are
// destroyed in reverse order, so `loop` goes before the `dir` that holds its image. The serial is
// fixed at construction, outside the child, and carries the process id to keep parallel runs
// apart.
struct OneDisk {
  test::TempDir dir;
  std::string backing;
  std::optional<LoopDevice> loop;
  std::string serial = "RAW-" + std::to_string(::getpid());
  // With `with_data` false the image stays one large hole that reads as zeros, which the partition
  // write test relies on to prove that nothing was written. A false return has already recorded a
  // test failure.
  bool attach(bool with_data = true, test::LoopOptions options = {}) {
    backing = (dir / "disk.img").string();
    test::make_sparse_file(backing, kDiskSize);
    if (with_data) {
      // The first 4 MiB get non-zero content, enough for the 1 MiB reads at 0, 1 and 3 MiB, the
      // last of which ends exactly at 4 MiB. Everything after that reads as zeros.
      std::string bytes = test::random_bytes(4 << 20, 7);
      int fd = ::open(backing.c_str(), O_WRONLY);
      EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    std::string why;
    if (auto l = LoopDevice::attach(backing, options, &why)) loop.emplace(std::move(*l));
    if (!loop) ADD_FAILURE() << why;
    return bool(loop);
  }
  // In the child: present the loop device and point the offline store at a private folder.
  std::optional<LocalDisk> present() {
    std::string why;
    EXPECT_TRUE(test::present_disks({{loop->name(), PresentedBus::Sata, serial, "Raw Fixture"}}, &why)) << why;
    // Starts from the current roots and replaces only `state`, so the other roots keep their
    // values. This has to happen before offline_store_set, or the flag would land in the previous
    // state folder.
    auto roots = platform::platform_roots();
    roots.state = (dir / "state").string();
    platform::set_platform_roots(roots);
    return fresh();
  }
  // Scans the inventory anew. Tests call it again after changing the offline flag or mounting, so
  // that the LocalDisk they pass on was read after the change.
  std::optional<LocalDisk> fresh() {
    auto disks = windows_disk_inventory();
    EXPECT_TRUE(disks) << disks.error().message();
    if (!disks) return std::nullopt;
    const LocalDisk* d = find_by_serial(*disks, serial);
    EXPECT_NE(d, nullptr);
    if (!d) return std::nullopt;
    // Returns a copy, since `d` points into the local vector that dies here.
    return *d;
  }
};

TEST(RawDiskSource, AlignedReadsMatchTheBackingFile) {
  MORVA_REQUIRE_ROOT();
  OneDisk disk;
  ASSERT_TRUE(disk.attach());
  // A failed ASSERT inside the lambda leaves only the lambda, so the parent has to check the
  // returned status to learn of it.
  int status = test::run_in_private_mounts([&] {
    auto local = disk.present();
    ASSERT_TRUE(local);
    // The first flag asks for write access and the second marks a destination, so false, false
    // opens a read-only source.
    auto raw = raw_disk_open(*local, false, false);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(raw->identity, "windows:" + local->path + ":" + disk.serial);
    EXPECT_EQ(raw->capacity_bytes, kDiskSize);
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t off : {0ull, 1ull << 20, 3ull << 20}) {
      ASSERT_TRUE(raw_disk_seek_to(*raw, off));
      ASSERT_TRUE(raw_disk_read_exact(*raw, buf));
      EXPECT_EQ(std::string(buf.begin(), buf.end()), pread_file(disk.backing, off, buf.size())) << off;
    }
    // Unaligned or out-of-range reads fail before any I/O.
    const std::string range = "disk I/O must be sector aligned and remain within device capacity";
    // 1000 is not a multiple of 512, so the length alone makes this read invalid at offset 0.
    std::vector<uint8_t> odd(1000);
    ASSERT_TRUE(raw_disk_seek_to(*raw, 0));
    EXPECT_EQ(raw_disk_read(*raw, odd).error().message(), range);
    // The position becomes 67,108,352. A 1024-byte read would end 512 bytes past the capacity,
    // while a 512-byte read ends exactly on it. The second read also depends on the refused one
    // leaving the position alone.
    ASSERT_TRUE(raw_disk_seek(*raw, SeekFrom::End, -512));
    EXPECT_EQ(raw_disk_read(*raw, std::span<uint8_t>(buf.data(), 1024)).error().message(), range);
    EXPECT_EQ(raw_disk_read(*raw, std::span<uint8_t>(buf.data(), 512)).value_or(0), 512u);
    // An empty read at the very end succeeds with 0. The fallback of 1 keeps an error from passing
    // as that 0.
    EXPECT_EQ(raw_disk_read(*raw, std::span<uint8_t>(buf.data(), 0)).value_or(1), 0u);
    // Seeking.
    EXPECT_EQ(raw_disk_seek_to(*raw, kDiskSize).value_or(0), kDiskSize);
    // The capacity itself is a legal position, one byte more is not, and the next line aims one
    // byte before the start.
    EXPECT_EQ(raw_disk_seek_to(*raw, kDiskSize + 1).error().message(), "seek is outside device capacity");
    EXPECT_FALSE(raw_disk_seek(*raw, SeekFrom::End, -int64_t(kDiskSize) - 1));
    EXPECT_EQ(raw_disk_stream_len(*raw).value_or(0), kDiskSize);
    // Neither the refused seeks nor the length query may move the position from the last
    // successful seek.
    EXPECT_EQ(raw->position, kDiskSize);
    // Writing a source is refused.
    EXPECT_EQ(raw_disk_write(*raw, std::span<const uint8_t>(buf.data(), 512)).error().message(),
              "device opened read-only");
    EXPECT_EQ(raw_disk_open(*local, true, false).error().message(), "Source access must be read-only");

    // The disk grows behind the program's back: the next read fails revalidation.
    ASSERT_EQ(::truncate(disk.backing.c_str(), kDiskSize * 2), 0);
    // Truncating changes only the image file; `losetup -c` makes the loop device take over the new
    // size.
    ASSERT_TRUE(test::run_ok({"losetup", "-c", disk.loop->device()}));
    // The seek still succeeds after the growth, so the refusal comes from the read.
    ASSERT_TRUE(raw_disk_seek_to(*raw, 0));
    auto after = raw_disk_read(*raw, buf);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "raw disk identity/state revalidation failed for " + local->path +
                                           ": held disk identity or geometry changed");
    EXPECT_EQ(after.error().kind(), ErrorKind::InvalidData);
  });
  EXPECT_EQ(status, 0);
}

TEST(RawDiskDestination, OfflineExclusiveAndLocked) {
  MORVA_REQUIRE_ROOT();
  OneDisk disk;
  ASSERT_TRUE(disk.attach(false));
  int status = test::run_in_private_mounts([&] {
    auto local = disk.present();
    ASSERT_TRUE(local);
    // Settles that the disk is eligible, so the refusal below can only be about its being online.
    ASSERT_EQ(local_disk_protection_class(*local), DiskProtection::Eligible);
    // Online: refused.
    auto online = raw_disk_open(*local, true, true);
    ASSERT_FALSE(online);
    EXPECT_EQ(online.error().kind(), ErrorKind::ResourceBusy);
    EXPECT_EQ(online.error().message(), "Destination disk is online; take it offline and retry");

    ASSERT_TRUE(platform::offline_store_set(disk.serial, true));
    // The offline flag was stored after the first scan, so the disk is looked up again before
    // opening.
    local = disk.fresh();
    ASSERT_TRUE(local);

    // Another process holds the lock: busy until it is killed.
    test::ForeignLockHolder holder(disk.serial);
    ASSERT_TRUE(holder.holding());
    auto busy = raw_disk_open(*local, true, true);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), ErrorKind::WouldBlock);
    EXPECT_EQ(busy.error().message(), kDestinationBusyText);
    holder.release();

    // A lock of another disk on this thread: identity changed.
    {
      // The inner block ends the life of this lock before the open that has to succeed.
      auto other = destination_lock_acquire("SOME-OTHER-DISK-" + disk.serial);
      ASSERT_TRUE(other);
      EXPECT_EQ(raw_disk_open(*local, true, true).error().message(), kDestinationIdentityChangedText);
    }

    auto raw = raw_disk_open(*local, true, true);
    ASSERT_TRUE(raw) << raw.error().message();
    // While it is open, nobody else can claim the disk.
    auto claim = destination_lock_acquire(disk.serial);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().kind(), ErrorKind::WouldBlock);
    std::string data = test::random_bytes(4 << 20, 11);
    uint64_t written = 0;
    // The 4 MiB written from here end at 5 MiB, and the position is left there.
    ASSERT_TRUE(raw_disk_seek_to(*raw, 1 << 20));
    ASSERT_TRUE(raw_disk_write_all(*raw, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                                   written));
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(raw->revalidated_for_write);
    // The flush must come before pread_file, which looks at the image and not at the device, and
    // could otherwise miss data still on its way.
    ASSERT_TRUE(raw_disk_flush(*raw));
    EXPECT_EQ(pread_file(disk.backing, 1 << 20, data.size()), data);
    // Read back after the flush comes from the device.
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(raw_disk_seek_to(*raw, 1 << 20));
    ASSERT_TRUE(raw_disk_read_exact(*raw, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), data);

    // Brought online behind the program's back: the next read fails.
    ASSERT_TRUE(platform::offline_store_set(disk.serial, false));
    // The position is 5 MiB after the read back, so these 512 bytes are aligned and in range, and
    // only the changed online state can make the read fail.
    auto online_read = raw_disk_read(*raw, std::span<uint8_t>(back.data(), 512));
    ASSERT_FALSE(online_read);
    EXPECT_EQ(online_read.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_NE(online_read.error().message().find("USB disk must remain offline for exclusive access"), std::string::npos);
    raw->close();
    // Closing the handle must also give up the destination lock; the probe reports false once
    // nobody holds it.
    EXPECT_EQ(*destination_lock_probe_key(*destination_lock_key(disk.serial)), false);
  });
  EXPECT_EQ(status, 0);
}

TEST(RawDiskDestination, MountedFilesystemIsRefused) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("mkfs.ext4")) GTEST_SKIP() << "no mkfs.ext4";
  OneDisk disk;
  test::TempDir mnt;
  ASSERT_TRUE(disk.attach(false));
  ASSERT_TRUE(test::mkfs("ext4", disk.loop->device(), {"-q"}));
  int status = test::run_in_private_mounts([&] {
    auto local = disk.present();
    ASSERT_TRUE(local);
    // The stored flag says offline, yet the mount below must still make the disk count as online.
    ASSERT_TRUE(platform::offline_store_set(disk.serial, true));
    ASSERT_TRUE(test::run_ok({"mount", disk.loop->device(), mnt.path().string()}));
    local = disk.fresh();
    ASSERT_TRUE(local);
    auto raw = raw_disk_open(*local, true, true);
    // Unmounts before checking `raw`, so a failed assertion cannot leave the filesystem mounted.
    test::run_ok({"umount", mnt.path().string()});
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().kind(), ErrorKind::ResourceBusy);
    EXPECT_EQ(raw.error().message(), "Destination disk is online; take it offline and retry");
    // Uses the same `local`, scanned while the filesystem was mounted. Success shows that the open
    // looks at the mounts of the moment, not at that earlier scan.
    auto after = raw_disk_open(*local, true, true);
    EXPECT_TRUE(after) << after.error().message();
  });
  EXPECT_EQ(status, 0);
}

// The medium behind a held source changes while the handle stays open: the
// read-only loop device is bound to another image of the same size. The
// presented sysfs entry still shows the sequence number it was presented
// with; the next read is refused all the same, by the handle's own one.
TEST(RawDiskSource, LoopBoundToAnotherImageIsRefused) {
  MORVA_REQUIRE_ROOT();
  OneDisk disk;
  test::LoopOptions options;
  // LOOP_CHANGE_FD works only on a loop device that is read-only.
  options.read_only = true;
  ASSERT_TRUE(disk.attach(true, options));
  const std::string other = (disk.dir / "other.img").string();
  // The same size as the first image, so capacity cannot give the swap away.
  test::make_sparse_file(other, kDiskSize);
  int status = test::run_in_private_mounts([&] {
    auto local = disk.present();
    ASSERT_TRUE(local);
    auto raw = raw_disk_open(*local, false, false);
    ASSERT_TRUE(raw) << raw.error().message();
    std::vector<uint8_t> buf(1 << 20);
    // A good read first shows that the handle worked until the swap.
    ASSERT_TRUE(raw_disk_read_exact(*raw, buf));
    ASSERT_TRUE(loop_rebind(disk.loop->device(), other));
    ASSERT_TRUE(raw_disk_seek_to(*raw, 0));
    auto after = raw_disk_read(*raw, buf);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().message().starts_with("raw disk identity/state revalidation failed for " + local->path +
                                                    ": "))
        << after.error().message();
  });
  EXPECT_EQ(status, 0);
}

// A held destination whose sysfs name stops showing the disk it was opened
// on refuses the next partition write before any byte of it reaches the
// disk; each change is undone before the next, and writing works again.
TEST(RawDiskDestination, PartitionWriteAfterTheNameShowsAnotherDiskIsRefused) {
  MORVA_REQUIRE_ROOT();
  namespace fs = std::filesystem;
  OneDisk disk;
  ASSERT_TRUE(disk.attach(false));
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(disk.present());
    ASSERT_TRUE(platform::offline_store_set(disk.serial, true));
    auto local = disk.fresh();
    ASSERT_TRUE(local);
    auto raw = raw_disk_open(*local, true, true);
    ASSERT_TRUE(raw) << raw.error().message();
    const fs::path entry = fs::path("/sys/class/block") / disk.loop->name();
    const std::string seq = test::read_file(entry / "diskseq");
    const std::string dev = test::read_file(entry / "dev");
    // Keeps the link text as it stands, so the undo step can recreate the same link even if the
    // target is relative.
    const fs::path target = fs::read_symlink(entry);
    struct Case {
      const char* what;
      std::function<void()> change, undo;
    };
    // Each case breaks one thing that ties the name to the opened disk: its sequence number, its
    // device number, or the entry itself.
    const Case cases[] = {
        {"another sequence number", [&] { test::write_file(entry / "diskseq", std::to_string(std::stoull(seq) + 1000) + "\n"); },
         [&] { test::write_file(entry / "diskseq", seq); }},
        {"another device number", [&] { test::write_file(entry / "dev", "7:99999\n"); },
         [&] { test::write_file(entry / "dev", dev); }},
        {"the entry gone", [&] { fs::remove(entry); }, [&] { fs::create_symlink(target, entry); }},
    };
    const std::string refused = "raw disk identity/state revalidation failed for " + local->path + ": ";
    const std::string good = test::random_bytes(64 << 10, 3), bad = test::random_bytes(64 << 10, 4);
    auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    uint64_t at = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Besides storing the good block, this write proves that the previous case was fully undone.
      // The partition range starts at 0 and spans the disk, so `at` is also the disk offset.
      ASSERT_TRUE(partition_write_at(*raw, 0, kDiskSize, at, bytes(good)));
      c.change();
      auto written = partition_write_at(*raw, 0, kDiskSize, at + good.size(), bytes(bad));
      // Undo runs before the assertion, which would otherwise return with the change still in
      // place.
      c.undo();
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().message().starts_with(refused)) << written.error().message();
      at += 1 << 20;
    }
    ASSERT_TRUE(raw_disk_flush(*raw));
    // The three cases start at 0, 1 and 2 MiB. In each, the first 64 KiB must hold the good data
    // and the next 64 KiB must still be the zeros of the fresh image.
    for (uint64_t case_at = 0; case_at < at; case_at += 1 << 20) {
      EXPECT_EQ(pread_file(disk.backing, case_at, good.size()), good);
      EXPECT_EQ(pread_file(disk.backing, case_at + good.size(), bad.size()), std::string(bad.size(), '\0'));
    }
  });
  EXPECT_EQ(status, 0);
}

TEST(RawDiskChecks, RangeEligibilityAndBusTable) {
  // The arguments are capacity, sector size, offset and length. An empty range at the very end
  // passes, while 512 bytes there would end at 4608, beyond 4096.
  EXPECT_TRUE(disk_io_range_check(4096, 512, 4096, 0));
  EXPECT_FALSE(disk_io_range_check(4096, 512, 4096, 512));
  EXPECT_FALSE(disk_io_range_check(4096, 0, 0, 0));
  // The offset is 2^64 - 512, so adding 1024 wraps round to 512. A plain sum would look as if it
  // fitted the capacity.
  EXPECT_FALSE(disk_io_range_check(UINT64_MAX, 512, UINT64_MAX - 511, 1024));
  EXPECT_TRUE(bus_type_accepted(DiskKind::Internal, 2));
  EXPECT_FALSE(bus_type_accepted(DiskKind::OtherExternal, 2));
  EXPECT_TRUE(bus_type_accepted(DiskKind::OtherExternal, 14));
  EXPECT_FALSE(bus_type_accepted(DiskKind::Unknown, 7));
  LocalDisk d;
  d.path = "\\\\.\\PhysicalDrive7";
  d.kind = DiskKind::Internal;
  auto r = raw_disk_open(d, true, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
  // rfind with position 0 matches only at the start of the message, so this is a prefix check.
  EXPECT_EQ(r.error().message().rfind("disk is not a positively identified eligible whole disk", 0), 0u);
  EXPECT_FALSE(held_disk_identity_verify(*std::make_unique<platform::ScriptedHandle>(), "linux:x", 1, 512, false,
                                         DiskKind::Internal));
}

}  // namespace
}  // namespace morva::disk
