// labels: unit root
#include "disk/gpt_finalize.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <tuple>

#include "core/sha256.hpp"
#include "disk/gpt.hpp"
#include "disk/gpt_compact_plan.hpp"
#include "disk/table_test_support.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

using test::fails_with;
using test::pread_bytes;
using test::pwrite_bytes;

// Hashes the file's whole content, so equal digests before and after a refused call show that no
// byte of the destination changed.
std::string file_sha256(const std::filesystem::path& path) { return sha256_digest_hex(sha256(test::read_file(path))); }

// An in-memory destination whose writes can be partial, interrupted or refused.
class MemoryDestination final : public GptDestination {
 public:
  // The image keeps the size it is built with: writes are cut at its end and never grow it, so
  // that size is the capacity stream_len reports.
  explicit MemoryDestination(Bytes bytes) : bytes_(std::move(bytes)) {}
  Result<std::uint64_t> stream_len() override { return bytes_.size(); }
  Status seek(std::uint64_t offset) override {
    position_ = offset;
    return {};
  }
  // Each call is counted, even one that finds the end, so a test can demand that no read was tried
  // at all. Zero bytes at or past the end is what callers see as the end of the source.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    ++reads;
    if (position_ >= bytes_.size()) return std::size_t{0};
    std::size_t n = std::min<std::size_t>(buffer.size(), bytes_.size() - position_);
    std::memcpy(buffer.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  // The refusal comes first, so a refusing destination neither interrupts nor records anything. An
  // interrupted call clears its flag, moves no data and leaves the position alone, so a repeat
  // with the same bytes goes through. That success arms the flag again while interrupting is set,
  // and interruptions then alternate with accepted writes.
  Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (accept_nothing) return std::size_t{0};
    if (interrupt_next) {
      interrupt_next = false;
      return fail_errno(EINTR, "interrupted");
    }
    interrupt_next = interrupting;
    // A write takes the smallest of the data, the chunk limit and the room left. With chunk 100, a
    // 512-byte sector goes out as five pieces of 100 bytes and one of 12.
    std::size_t n = std::min<std::size_t>({data.size(), chunk, bytes_.size() - position_});
    std::memcpy(bytes_.data() + position_, data.data(), n);
    position_ += n;
    // The position has already moved on, so n is taken off again to record where the piece
    // started.
    writes.emplace_back(position_ - n);
    return n;
  }
  // Shares its counter with flush_buffers, so tests see the sum of both kinds and not which one
  // was called.
  Status flush() override {
    ++flushes;
    return {};
  }
  Status flush_buffers() override {
    ++flushes;
    return {};
  }
  Bytes& bytes() { return bytes_; }

  // All bits set means no limit on a single write.
  std::size_t chunk = ~std::size_t{0};
  bool interrupting = false, interrupt_next = false, accept_nothing = false;
  int reads = 0, flushes = 0;
  std::vector<std::uint64_t> writes;

 private:
  Bytes bytes_;
  std::uint64_t position_ = 0;
};

// A GPT source of 65536 sectors of `b` bytes whose last partition ends at
// LBA `last`, and its compact plan for `target_sectors` (0: the compact size).
struct Planned {
  // Declared first because source is built from it, and because members are destroyed in reverse
  // order: the loop device goes before the directory that holds its backing file.
  test::TempDir dir;
  std::filesystem::path source = dir / "source.img";
  std::optional<test::LoopDevice> loop;
  CompactGptPlan plan;
  std::uint64_t b;

  // A constructor cannot use the ASSERT macros, so a failed step is recorded with EXPECT and may
  // return early. The plan then keeps its default value, and a test has to check it before
  // counting back from its size.
  Planned(std::uint64_t sector, std::uint64_t target_sectors, std::uint64_t last) : b(sector) {
    test::make_sparse_file(source, 65536 * b);
    std::filesystem::path device = source;
    // A plain image file cannot tell sgdisk about 4096-byte sectors; a loop device can. The
    // 512-byte case works on the file itself and needs no root.
    if (b == 4096) {
      auto attached = test::LoopDevice::attach(source, {.sector_size = 4096});
      EXPECT_TRUE(attached);
      if (!attached) return;
      loop.emplace(std::move(*attached));
      device = loop->device();
    }
    // Partition 1 starts at LBA 256 and is 1 MiB long. Partition 2 takes sgdisk's default start
    // and ends exactly at last, which is what fixes the compact size.
    EXPECT_TRUE(test::sgdisk_run(device, {"-n", "1:256:+1M", "-n", "2:0:" + std::to_string(last), "-c", "2:data"}));
    auto src = FilePartitionSource::open(device);
    EXPECT_TRUE(src);
    auto gpt = gpt_read_validated(*src, b, 65536);
    EXPECT_TRUE(gpt && gpt->has_value());
    if (!gpt || !gpt->has_value()) return;
    const std::uint64_t m = target_sectors ? target_sectors : gpt_compact_size_lbas(**gpt).value();
    auto p = gpt_compact_plan(*src, m * b, b);
    EXPECT_TRUE(p && p->has_value());
    if (p && p->has_value()) plan = **p;
  }

  // A destination file holding what a copy up to the boundary leaves: the
  // source's first sectors (its metadata; the partitions are zeros here).
  std::filesystem::path copy_to(std::uint64_t capacity_sectors, const std::string& name = "dest.img") {
    auto dest = dir / name;
    test::make_sparse_file(dest, capacity_sectors * b);
    // With 512-byte sectors the array takes 32 sectors, so 2 + 32 = 34 sectors are copied: the
    // MBR, the primary header and the entry array. Finalizing compares this prefix with the plan,
    // so it must be there.
    pwrite_bytes(dest, 0, pread_bytes(source, 0, static_cast<std::size_t>((2 + plan.source.array_sectors()) * b)));
    return dest;
  }
};

// Runs the local finalize through a loop device with the plan's sector size. The ASSERT macros
// leave only this helper, so a caller's later checks still run after a failure here. The device is
// gone on return, and callers then inspect the backing file.
void finalize_on_loop(Planned& p, const std::filesystem::path& dest, bool expect_clean) {
  auto loop = test::LoopDevice::attach(dest, {.sector_size = static_cast<unsigned>(p.b)});
  ASSERT_TRUE(loop);
  auto d = FileGptDestination::open(loop->device());
  ASSERT_TRUE(d) << d.error().message();
  // Starting at 7 shows that the count is added to and not replaced. For 512-byte sectors it grows
  // by (32 + 3) * 512 = 17920 to 17927; the three extra sectors are the backup header, the primary
  // header and the MBR.
  std::uint64_t written = 7;
  auto done = gpt_finalize_destination_local(*d, written, p.plan);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(written, 7 + (p.plan.source.array_sectors() + 3) * p.b);
  if (expect_clean) {
    EXPECT_TRUE(test::sgdisk_verify_clean(loop->device()));
  }
}

TEST(GptFinalizeDestination, CompactSizeLoopDestinationsAreCleanDisks) {
  MORVA_REQUIRE_ROOT();
  for (std::uint64_t b : {512u, 4096u}) {
    SCOPED_TRACE(b);
    Planned p(b, 0, 40000);
    // Stops here if planning failed, since the offsets below count back from the end and would
    // wrap with a size of zero.
    ASSERT_GT(p.plan.target_bytes, 0u);
    // With 512-byte sectors j is 32 and m is 40034: partitions end at LBA 40000, the backup array
    // fills 40001 to 40032 and the header sits at 40033. With 4096-byte sectors j is 4 and m is
    // 40006.
    const std::uint64_t m = p.plan.target_bytes / b, j = p.plan.source.array_sectors();
    EXPECT_EQ(p.plan.backup_array_lba * b, p.plan.boundary_bytes);  // backup array right after the partitions
    auto dest = p.copy_to(m);
    finalize_on_loop(p, dest, true);
    EXPECT_EQ(pread_bytes(dest, (m - 1) * b, b), p.plan.backup_header);
    EXPECT_EQ(pread_bytes(dest, (m - 1 - j) * b, j * b), p.plan.source.entries_padded);
    // sgdisk reads a plain image in 512-byte sectors, so only that size can be printed from the
    // file.
    if (b == 512) {
      auto table = test::sgdisk_print(dest);
      ASSERT_TRUE(table);
      EXPECT_EQ(table->last_usable, 40000u);
      EXPECT_EQ(table->sectors, m);
    }
  }
}

TEST(GptFinalizeDestination, LargerDestinationGetsItsBackupAtItsEnd) {
  MORVA_REQUIRE_ROOT();
  const std::uint64_t m = 65536 + 5000;
  Planned p(512, m, 30000);
  auto dest = p.copy_to(m);
  // Leftovers of an earlier use at the destination's end are overwritten.
  pwrite_bytes(dest, (m - 1) * 512, Bytes(512, 0xA5));
  finalize_on_loop(p, dest, true);
  auto table = test::sgdisk_print(dest);
  ASSERT_TRUE(table);
  // The header is at m - 1 and the 32 array sectors lie before it, so for m = 70536 the array
  // starts at 70503 and the last usable LBA is 70502.
  EXPECT_EQ(table->last_usable, m - 34);
  EXPECT_EQ(table->sectors, m);
}

TEST(GptFinalizeDestination, RefusesChangedDestinationsAndLeavesThemUnchanged) {
  MORVA_REQUIRE_ROOT();
  Planned p(512, 0, 30000);
  const std::uint64_t m = p.plan.target_bytes / 512;
  struct Case {
    const char* name;
    std::uint64_t sectors;
    std::function<void(const std::filesystem::path&)> patch;
    const char* message;
  };
  // The patches show that whole sectors are compared. Byte 100 of the header sector lies past the
  // 92-byte header, byte 0 of the MBR is outside its partition entries, and 33 * 512 + 511 is the
  // last byte of the 32-sector array that starts at LBA 2.
  const Case cases[] = {
      {"one sector larger than planned", m + 1, [](auto&) {}, "target capacity changed after planning"},
      {"one sector smaller than planned", m - 1, [](auto&) {}, "target capacity changed after planning"},
      {"primary header differs", m, [](auto& d) { pwrite_bytes(d, 512 + 100, Bytes(1, 0x5A)); },
       "copied GPT prefix no longer matches validated source"},
      {"protective MBR differs", m, [](auto& d) { pwrite_bytes(d, 0, Bytes(1, 0x5A)); },
       "copied GPT prefix no longer matches validated source"},
      {"entry array differs", m, [](auto& d) { pwrite_bytes(d, 33 * 512 + 511, Bytes(1, 0x5A)); },
       "copied GPT prefix no longer matches validated source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases with m sectors share one file name. An earlier patch does not linger, because
    // copy_to writes the first 34 sectors again and the patches all lie there.
    auto dest = p.copy_to(c.sectors, std::string("dest-") + std::to_string(c.sectors) + ".img");
    c.patch(dest);
    // Taken after the patch, so the digest describes the destination as the finalizer finds it.
    const auto before = file_sha256(dest);
    {
      // The inner scope ends the destination handle and the loop device before the file is hashed
      // again.
      auto loop = test::LoopDevice::attach(dest);
      ASSERT_TRUE(loop);
      auto d = FileGptDestination::open(loop->device());
      ASSERT_TRUE(d);
      std::uint64_t written = 0;
      EXPECT_TRUE(fails_with(gpt_finalize_destination_local(*d, written, p.plan), ErrorKind::InvalidData, c.message));
      // The second entry point runs on the same destination and must give the same refusal, which
      // also needs the first call to have left it as it was.
      EXPECT_TRUE(fails_with(gpt_finalize_destination_ssh(*d, p.plan), ErrorKind::InvalidData, c.message));
      EXPECT_EQ(written, 0u);
    }
    EXPECT_EQ(file_sha256(dest), before);
  }
}

TEST(GptFinalizeDestination, OrderPartialWritesInterruptionsAndZeroWrites) {
  Planned p(512, 0, 30000);
  const std::uint64_t m = p.plan.target_bytes / 512, j = p.plan.source.array_sectors();
  Bytes image(p.plan.target_bytes);
  auto head = pread_bytes(p.source, 0, (2 + j) * 512);
  std::copy(head.begin(), head.end(), image.begin());

  MemoryDestination d(image);
  d.chunk = 100;
  // Setting interrupting alone would spare the first write, since it arms the flag only after a
  // success; interrupt_next covers that one too.
  d.interrupting = d.interrupt_next = true;
  // Only 10 below the maximum, while 17920 bytes are written: a plain sum would wrap to a small
  // number.
  std::uint64_t written = ~0ull - 10;  // saturates
  ASSERT_TRUE(gpt_finalize_destination_local(d, written, p.plan));
  EXPECT_EQ(written, ~0ull);
  EXPECT_EQ(d.flushes, 4);
  // Backup array, backup header, primary header, MBR: in this order.
  ASSERT_FALSE(d.writes.empty());
  EXPECT_EQ(d.writes.front(), p.plan.backup_array_lba * 512);
  // The MBR is written last, in pieces that start at 0, 100, 200, 300, 400 and 500.
  EXPECT_EQ(d.writes.back(), 500u);
  auto first_header_write = std::find(d.writes.begin(), d.writes.end(), (m - 1) * 512);
  // Only the primary header can start at 512, as the last piece of the MBR starts at 500.
  auto primary_write = std::find(d.writes.begin(), d.writes.end(), 512u);
  EXPECT_LT(first_header_write, primary_write);
  EXPECT_TRUE(std::equal(p.plan.mbr.begin(), p.plan.mbr.end(), d.bytes().begin()));

  // The image is intact, so the prefix check passes and the first write is what fails. A
  // destination that takes nothing must end the loop with an error instead of being asked forever.
  MemoryDestination refusing(image);
  refusing.accept_nothing = true;
  EXPECT_TRUE(fails_with(gpt_finalize_destination_ssh(refusing, p.plan), ErrorKind::WriteZero,
                         "destination accepted zero bytes"));
}

TEST(StaleBackupGptHeaderClear, ClearsOnlyAStaleHeaderBeyondTheCopy) {
  // A capacity of 1000 sectors with 100 copied, so the last sector, at byte 511488, lies well
  // beyond the copy.
  const std::uint64_t b = 512, c = 1000 * b, w = 100 * b;
  Bytes stale(c);
  std::memcpy(stale.data() + c - b, "EFI PART", 8);
  // A nonzero last byte shows that the whole sector is cleared and not just the signature.
  stale[c - 1] = 0x77;

  MemoryDestination d(stale);
  std::uint64_t written = 0;
  ASSERT_TRUE(stale_backup_gpt_header_clear(d, w, c, b, written));
  EXPECT_EQ(written, b);
  EXPECT_TRUE(std::all_of(d.bytes().end() - b, d.bytes().end(), [](auto x) { return x == 0; }));
  EXPECT_EQ(d.flushes, 2);

  // Without the signature in the last sector the data there is not a GPT header and must survive,
  // with nothing written or counted.
  Bytes other(c, 0x11);
  MemoryDestination untouched(other);
  written = 0;
  ASSERT_TRUE(stale_backup_gpt_header_clear(untouched, w, c, b, written));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(untouched.writes.empty());
  EXPECT_EQ(untouched.bytes(), other);

  // Nothing is read when the copy reached the last sector, or the geometry is odd.
  for (auto [copied, capacity, sector] : {std::tuple{c, c, b}, std::tuple{c - 100, c, b}, std::tuple{w, c, std::uint64_t{0}},
                                          std::tuple{w, c + 1, b}, std::tuple{c + b, c, b}}) {
    // Built from the stale image, so a read would find a header to clear. In the second case the
    // copy ends at c - 100, inside the last sector, and that sector already holds copied data.
    MemoryDestination quiet(stale);
    ASSERT_TRUE(stale_backup_gpt_header_clear(quiet, copied, capacity, sector, written));
    EXPECT_EQ(quiet.reads, 0);
    EXPECT_TRUE(quiet.writes.empty());
  }

  // One sector shorter than the capacity passed in, so the read at c - b finds no bytes.
  MemoryDestination shorter{Bytes(c - b)};
  EXPECT_TRUE(fails_with(stale_backup_gpt_header_clear(shorter, w, c, b, written), ErrorKind::UnexpectedEof,
                         "source ended before reported device size"));
  MemoryDestination refusing(stale);
  refusing.accept_nothing = true;
  EXPECT_TRUE(fails_with(stale_backup_gpt_header_clear(refusing, w, c, b, written), ErrorKind::WriteZero,
                         "destination accepted zero bytes"));
}

TEST(StaleBackupGptHeaderClear, FullCapacityCopyToALargerLoopDestination) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  auto source = dir / "source.img";
  // The copy covers 8192 of 12000 sectors, so it cannot reach the old header planted in sector
  // 11999.
  const std::uint64_t s = 8192 * 512, c = 12000 * 512;
  test::make_sparse_file(source, s);
  ASSERT_TRUE(test::sgdisk_run(source, {"-n", "1:2048:6000"}));
  auto dest = dir / "dest.img";
  test::make_sparse_file(dest, c);
  pwrite_bytes(dest, c - 512, pread_bytes(source, s - 512, 512));  // an old backup header at the end
  pwrite_bytes(dest, 0, pread_bytes(source, 0, s));                  // the full-capacity copy
  auto loop = test::LoopDevice::attach(dest);
  ASSERT_TRUE(loop);
  auto d = FileGptDestination::open(loop->device());
  ASSERT_TRUE(d);
  std::uint64_t written = 0;
  ASSERT_TRUE(stale_backup_gpt_header_clear(*d, s, c, 512, written));
  EXPECT_EQ(written, 512u);
  EXPECT_EQ(pread_bytes(dest, c - 512, 512), Bytes(512));
  // The source's own backup stays where the copy put it.
  EXPECT_EQ(pread_bytes(dest, s - 512, 512), pread_bytes(source, s - 512, 512));
}

}  // namespace
}  // namespace morva::disk
