// labels: unit root
// The partition-table code on held local disks: loop devices with real sfdisk
// and sgdisk tables, presented as SATA disks, read through RawDisk give the
// same layouts, GPTs, plans and artifacts as the same bytes read as a file;
// finalisation through RawDisk leaves a destination that sgdisk accepts.
#include "disk/raw_disk_partition_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "disk/table_test_support.hpp"
#include "platform/offline_store.hpp"
#include "platform/platform_roots.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::disk {
namespace {

using test::LoopDevice;
using test::PresentedBus;

constexpr std::uint64_t kMiB = 1ull << 20;

void pwrite_device(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

Bytes pread_file(const std::string& path, std::uint64_t offset, std::size_t length) {
  Bytes out(length);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::pread(fd, out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  ::close(fd);
  return out;
}

std::string file_sha256(const std::string& path) { return sha256_digest_hex(sha256(test::read_file(path))); }

// One backing file attached as a loop device, presented under `serial`.
struct Disk {
  std::string backing;
  std::string serial;
  std::uint64_t size = 0;
  unsigned sector = 512;
  std::optional<LoopDevice> loop;
};

bool attach(Disk& d, const test::TempDir& dir, const std::string& name, std::uint64_t size, unsigned sector) {
  d.backing = (dir / (name + ".img")).string();
  d.serial = "NAT-" + name + "-" + std::to_string(::getpid());
  d.size = size;
  d.sector = sector;
  test::make_sparse_file(d.backing, size);
  test::LoopOptions options;
  options.sector_size = sector;
  std::string why;
  if (auto l = LoopDevice::attach(d.backing, options, &why)) d.loop.emplace(std::move(*l));
  if (!d.loop) ADD_FAILURE() << why;
  return bool(d.loop);
}

// In the child: presents the disks, keeps the offline store private, and
// returns the inventory rows of `disks` in the same order.
std::vector<LocalDisk> present(const std::vector<Disk*>& disks, const test::TempDir& dir,
                               const std::vector<Disk*>& offline = {}) {
  std::vector<test::PresentedDisk> shown;
  for (Disk* d : disks) shown.push_back({d->loop->name(), PresentedBus::Sata, d->serial, "Native Fixture"});
  std::string why;
  EXPECT_TRUE(test::present_disks(shown, &why)) << why;
  auto roots = platform::platform_roots();
  roots.state = (dir / "state").string();
  platform::set_platform_roots(roots);
  for (Disk* d : offline) EXPECT_TRUE(platform::offline_store_set(d->serial, true));
  std::vector<LocalDisk> out;
  auto listed = windows_disk_inventory();
  EXPECT_TRUE(listed) << listed.error().message();
  if (!listed) return out;
  for (Disk* d : disks)
    for (const auto& row : *listed)
      if (row.serial == d->serial) out.push_back(row);
  EXPECT_EQ(out.size(), disks.size());
  return out;
}

template <typename T>
void expect_same_error(const Result<T>& native, const Result<T>& file, const std::string& what) {
  ASSERT_FALSE(native) << what;
  ASSERT_FALSE(file) << what;
  EXPECT_EQ(native.error().kind(), file.error().kind()) << what;
  EXPECT_EQ(native.error().message(), file.error().message()) << what;
}

void expect_same_gpt(const ValidatedGpt& a, const ValidatedGpt& b) {
  EXPECT_EQ(a.entries, b.entries);
  EXPECT_EQ(a.entries_padded, b.entries_padded);
  EXPECT_EQ(a.mbr, b.mbr);
  EXPECT_EQ(a.primary_header, b.primary_header);
  EXPECT_EQ(a.backup_header, b.backup_header);
  EXPECT_EQ(a.sector_bytes, b.sector_bytes);
  EXPECT_EQ(a.total_lbas, b.total_lbas);
  EXPECT_EQ(a.first_usable_lba, b.first_usable_lba);
  EXPECT_EQ(a.last_usable_lba, b.last_usable_lba);
  EXPECT_EQ(a.protective_entry_index, b.protective_entry_index);
  EXPECT_EQ(a.entry_count, b.entry_count);
  EXPECT_EQ(a.entry_size, b.entry_size);
}

// The artifact of the same bytes read as a file, as the disk image job makes it.
std::optional<std::string> file_artifact_text(FilePartitionSource& file, std::uint64_t sector) {
  const std::uint64_t length = file.size().value();
  auto gpt = gpt_read_validated(file, sector, length / sector);
  EXPECT_TRUE(gpt);
  if (gpt && *gpt) {
    const std::uint64_t target = gpt_compact_size_lbas(**gpt).value() * sector;
    auto plan = gpt_compact_plan(file, target, sector);
    EXPECT_TRUE(plan && *plan);
    auto artifact = gpt_table_records_collect(**plan, sector);
    EXPECT_TRUE(artifact);
    return partition_table_artifact_build(*artifact, target).value();
  }
  auto layout = mbr_layout_read(file, length, sector);
  EXPECT_TRUE(layout);
  if (!layout || !*layout) return std::nullopt;
  return partition_table_artifact_build(mbr_table_records(**layout, static_cast<std::uint32_t>(sector)),
                                        (*layout)->boundary_bytes)
      .value();
}

struct TableCase {
  std::string name;
  unsigned sector;
  std::function<bool(const std::string& device)> make;
  std::optional<std::pair<std::uint64_t, std::uint8_t>> patch;  // one byte written after the tool
  BoundaryKind kind;
  std::uint64_t boundary_bytes;  // copy_bytes of the plan with repair; 0: the capacity
  std::string label;             // first line of the sfdisk text; empty: no artifact
  std::string error;             // expected error of the planners, when the table is corrupt
};

bool sfdisk_on(const std::string& device, const std::string& script) { return test::sfdisk_apply(device, script); }

const std::string kDos512 =
    "label: dos\n"
    "start=2048, size=20480, type=83, bootable\n"
    "start=22528, size=40960, type=5\n"
    "start=24576, size=8192, type=83\n"
    "start=34816, size=8192, type=83\n";
const std::string kDos4k =
    "label: dos\n"
    "start=256, size=2048, type=83, bootable\n"
    "start=2304, size=8192, type=5\n"
    "start=2560, size=1024, type=83\n"
    "start=3840, size=1024, type=83\n";
const std::vector<std::string> kGptArgs = {"-n", "1:2048:+8M", "-t", "1:ef00", "-n", "2:0:+16M", "-c", "2:data"};

std::vector<TableCase> table_cases() {
  auto gpt = [](const std::string& device) { return test::sgdisk_run(device, kGptArgs); };
  return {
      {"dos512", 512, [](const std::string& d) { return sfdisk_on(d, kDos512); }, std::nullopt,
       BoundaryKind::MbrBoundary, 63488ull * 512, "label: dos", ""},
      {"dos4k", 4096, [](const std::string& d) { return sfdisk_on(d, kDos4k); }, std::nullopt,
       BoundaryKind::MbrBoundary, 10496ull * 4096, "label: dos", ""},
      {"gpt512", 512, gpt, std::nullopt, BoundaryKind::GptBoundary, 51200ull * 512, "label: gpt", ""},
      {"gpt4k", 4096, gpt, std::nullopt, BoundaryKind::GptBoundary, 8192ull * 4096, "label: gpt", ""},
      {"blank", 512, [](const std::string&) { return true; }, std::nullopt, BoundaryKind::FullCapacity, 0, "", ""},
      {"dos-status", 512, [](const std::string& d) { return sfdisk_on(d, kDos512); },
       std::pair<std::uint64_t, std::uint8_t>{446, 0x01}, BoundaryKind::MbrBoundary, 0, "",
       "malformed nonempty MBR entry"},
      {"gpt-hybrid", 512, gpt, std::pair<std::uint64_t, std::uint8_t>{446 + 16 + 4, 0x83}, BoundaryKind::GptBoundary,
       0, "", "hybrid protective MBR is unsupported"},
  };
}

TEST(RawDiskPartitionIo, NativeInstancesMatchTheFileBackedOnes) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  std::vector<TableCase> cases = table_cases();
  std::vector<Disk> disks(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(attach(disks[i], dir, cases[i].name, 64 * kMiB, cases[i].sector));
    ASSERT_TRUE(cases[i].make(disks[i].loop->device())) << cases[i].name;
    if (cases[i].patch) pwrite_device(disks[i].loop->device(), cases[i].patch->first, Bytes{cases[i].patch->second});
  }
  std::vector<Disk*> all;
  for (auto& d : disks) all.push_back(&d);

  int status = test::run_in_private_mounts([&] {
    std::vector<LocalDisk> local = present(all, dir);
    ASSERT_EQ(local.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const TableCase& c = cases[i];
      SCOPED_TRACE(c.name);
      ASSERT_EQ(local[i].logical_sector_bytes.value_or(0), c.sector);
      auto raw = raw_disk_open(local[i], false, false);
      ASSERT_TRUE(raw) << raw.error().message();
      auto file = FilePartitionSource::open(disks[i].backing);
      ASSERT_TRUE(file);
      const std::uint64_t size = raw->capacity_bytes;
      const std::uint64_t b = c.sector;
      ASSERT_EQ(size, 64 * kMiB);

      auto native_gpt = gpt_read_validated_native(*raw, b, size / b);
      auto file_gpt = gpt_read_validated(*file, b, size / b);
      auto native_mbr = mbr_layout_read_native(*raw, size, b);
      auto file_mbr = mbr_layout_read(*file, size, b);
      auto native_plan = partition_boundary_plan_native(*raw, size, size, b, true);
      auto file_plan = partition_boundary_plan(*file, size, size, b, true);
      auto native_compact = gpt_compact_plan_native(*raw, size, b);
      auto file_compact = gpt_compact_plan(*file, size, b);
      auto native_artifact = partition_table_artifact_native(*raw);

      if (!c.error.empty()) {
        ASSERT_FALSE(native_plan);
        EXPECT_EQ(native_plan.error().message(), c.error);
        EXPECT_EQ(native_plan.error().kind(), ErrorKind::InvalidData);
        expect_same_error(native_plan, file_plan, "boundary plan");
        ASSERT_FALSE(native_artifact);
        EXPECT_EQ(native_artifact.error().message(), c.error);
        if (c.kind == BoundaryKind::GptBoundary) {
          expect_same_error(native_gpt, file_gpt, "gpt");
          expect_same_error(native_compact, file_compact, "compact plan");
        } else {
          expect_same_error(native_mbr, file_mbr, "mbr");
        }
        continue;
      }

      ASSERT_TRUE(native_gpt) << native_gpt.error().message();
      ASSERT_TRUE(file_gpt);
      ASSERT_EQ(native_gpt->has_value(), file_gpt->has_value());
      EXPECT_EQ(native_gpt->has_value(), c.kind == BoundaryKind::GptBoundary);
      if (*native_gpt) expect_same_gpt(**native_gpt, **file_gpt);

      ASSERT_TRUE(native_mbr) << native_mbr.error().message();
      ASSERT_TRUE(file_mbr);
      ASSERT_EQ(native_mbr->has_value(), file_mbr->has_value());
      EXPECT_EQ(native_mbr->has_value(), c.kind == BoundaryKind::MbrBoundary);
      if (*native_mbr) {
        EXPECT_EQ((*native_mbr)->boundary_bytes, (*file_mbr)->boundary_bytes);
        EXPECT_EQ((*native_mbr)->boundary_bytes, c.boundary_bytes);
        ASSERT_EQ((*native_mbr)->records.size(), (*file_mbr)->records.size());
        EXPECT_EQ((*native_mbr)->records.size(), 3u);  // the MBR and two EBRs
        for (std::size_t r = 0; r < (*native_mbr)->records.size(); ++r) {
          EXPECT_EQ((*native_mbr)->records[r].offset, (*file_mbr)->records[r].offset);
          EXPECT_EQ((*native_mbr)->records[r].data, (*file_mbr)->records[r].data);
          EXPECT_EQ((*native_mbr)->records[r].data,
                    pread_file(disks[i].backing, (*native_mbr)->records[r].offset, b));
        }
      }

      ASSERT_TRUE(native_plan) << native_plan.error().message();
      ASSERT_TRUE(file_plan);
      EXPECT_EQ(native_plan->kind, c.kind);
      EXPECT_EQ(native_plan->kind, file_plan->kind);
      EXPECT_EQ(native_plan->fallback, file_plan->fallback);
      EXPECT_EQ(native_plan->copy_bytes, c.boundary_bytes ? c.boundary_bytes : size);
      EXPECT_EQ(native_plan->copy_bytes, file_plan->copy_bytes);
      EXPECT_EQ(native_plan->layout_bytes, file_plan->layout_bytes);
      ASSERT_EQ(native_plan->compact.has_value(), file_plan->compact.has_value());
      ASSERT_TRUE(native_compact);
      ASSERT_EQ(native_compact->has_value(), native_plan->compact.has_value());
      if (native_plan->compact) {
        EXPECT_EQ(native_plan->compact->mbr, file_plan->compact->mbr);
        EXPECT_EQ(native_plan->compact->primary_header, file_plan->compact->primary_header);
        EXPECT_EQ(native_plan->compact->backup_header, file_plan->compact->backup_header);
        EXPECT_EQ((*native_compact)->backup_header, (*file_compact)->backup_header);
        EXPECT_EQ((*native_compact)->backup_array_lba, (*file_compact)->backup_array_lba);
      }
      // Without repair a GPT disk falls back to the full capacity, like the file.
      auto native_norepair = partition_boundary_plan_native(*raw, size, size, b, false);
      auto file_norepair = partition_boundary_plan(*file, size, size, b, false);
      ASSERT_TRUE(native_norepair && file_norepair);
      EXPECT_EQ(native_norepair->fallback, file_norepair->fallback);
      EXPECT_EQ(native_norepair->copy_bytes, file_norepair->copy_bytes);

      ASSERT_TRUE(native_artifact) << native_artifact.error().message();
      std::optional<std::string> file_text = file_artifact_text(*file, b);
      ASSERT_EQ(native_artifact->artifact.has_value(), !c.label.empty());
      ASSERT_EQ(file_text.has_value(), !c.label.empty());
      if (native_artifact->artifact) {
        auto text = partition_table_artifact_build(*native_artifact->artifact, native_artifact->image_bytes);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, *file_text);
        EXPECT_EQ(text->substr(0, c.label.size() + 1), c.label + "\n");
        EXPECT_EQ(native_artifact->artifact->logical_sector_bytes, c.sector);
      } else {
        EXPECT_EQ(native_artifact->image_bytes, size);
      }
    }
  });
  EXPECT_EQ(status, 0);
}

TEST(RawDiskPartitionIo, DiskChangedAfterOpenIsRefused) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  Disk disk;
  ASSERT_TRUE(attach(disk, dir, "grown", 64 * kMiB, 512));
  ASSERT_TRUE(test::sgdisk_run(disk.loop->device(), kGptArgs));
  int status = test::run_in_private_mounts([&] {
    std::vector<LocalDisk> local = present({&disk}, dir);
    ASSERT_EQ(local.size(), 1u);
    auto raw = raw_disk_open(local[0], false, false);
    ASSERT_TRUE(raw) << raw.error().message();
    ASSERT_TRUE(test::run_ok({"truncate", "-s", std::to_string(128 * kMiB), disk.backing}));
    ASSERT_TRUE(test::run_ok({"losetup", "-c", disk.loop->device()}));
    const std::string changed =
        "raw disk identity/state revalidation failed for " + local[0].path + ": held disk identity or geometry changed";
    const std::uint64_t size = raw->capacity_bytes;
    auto gpt = gpt_read_validated_native(*raw, 512, size / 512);
    ASSERT_FALSE(gpt);
    EXPECT_EQ(gpt.error().message(), changed);
    EXPECT_EQ(gpt.error().kind(), ErrorKind::InvalidData);
    auto mbr = mbr_layout_read_native(*raw, size, 512);
    ASSERT_FALSE(mbr);
    EXPECT_EQ(mbr.error().message(), changed);
    auto plan = partition_boundary_plan_native(*raw, size, size, 512, true);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), changed);
    auto artifact = partition_table_artifact_native(*raw);
    ASSERT_FALSE(artifact);
    EXPECT_EQ(artifact.error().message(), changed);
  });
  EXPECT_EQ(status, 0);
}

// Copies the first `bytes` of `source` to `destination` through the held disks.
void copy_prefix(RawDisk& source, RawDisk& destination, std::uint64_t bytes, std::uint64_t& written) {
  Bytes block(kMiB);
  ASSERT_TRUE(raw_disk_seek_to(source, 0));
  ASSERT_TRUE(raw_disk_seek_to(destination, 0));
  for (std::uint64_t done = 0; done < bytes;) {
    std::span<std::uint8_t> part(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, bytes - done)));
    auto r = raw_disk_read_exact(source, part);
    ASSERT_TRUE(r) << r.error().message();
    auto w = raw_disk_write_all(destination, part, written);
    ASSERT_TRUE(w) << w.error().message();
    done += part.size();
  }
}

TEST(RawDiskPartitionIo, FinalisationOnPresentedDestinations) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  // Partitions end at LBA 51,199: compact size 51,200 + 32 + 1 sectors.
  const std::uint64_t compact = (51200ull + 33) * 512;
  Disk source, exact, larger, off_by_one, stale;
  ASSERT_TRUE(attach(source, dir, "source", 64 * kMiB, 512));
  ASSERT_TRUE(test::sgdisk_run(source.loop->device(), kGptArgs));
  ASSERT_TRUE(attach(exact, dir, "exact", compact, 512));
  ASSERT_TRUE(attach(larger, dir, "larger", 48 * kMiB, 512));
  ASSERT_TRUE(attach(off_by_one, dir, "offbyone", compact + 512, 512));
  ASSERT_TRUE(attach(stale, dir, "stale", 32 * kMiB, 512));
  // The stale destination carries an old backup header in its last sector.
  Bytes old_header(512, 0x5A);
  std::memcpy(old_header.data(), "EFI PART", 8);
  pwrite_device(stale.loop->device(), stale.size - 512, old_header);
  pwrite_device(off_by_one.loop->device(), 0, Bytes(4096, 0x11));
  const std::string off_by_one_before = file_sha256(off_by_one.backing);

  std::vector<Disk*> dests = {&exact, &larger, &off_by_one, &stale};
  std::vector<Disk*> all = {&source, &exact, &larger, &off_by_one, &stale};
  int status = test::run_in_private_mounts([&] {
    std::vector<LocalDisk> local = present(all, dir, dests);
    ASSERT_EQ(local.size(), all.size());
    auto src = raw_disk_open(local[0], false, false);
    ASSERT_TRUE(src) << src.error().message();

    for (std::size_t i : {1u, 2u}) {
      SCOPED_TRACE(all[i]->serial);
      auto dst = raw_disk_open(local[i], true, true);
      ASSERT_TRUE(dst) << dst.error().message();
      auto plan = gpt_compact_plan_native(*src, dst->capacity_bytes, 512);
      ASSERT_TRUE(plan && *plan);
      EXPECT_EQ((*plan)->boundary_bytes, 51200ull * 512);
      std::uint64_t written = 0;
      copy_prefix(*src, *dst, (*plan)->boundary_bytes, written);
      ASSERT_EQ(written, (*plan)->boundary_bytes);
      auto done = gpt_finalize_destination_local(*dst, written, **plan);
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(written, (*plan)->boundary_bytes + (32 + 3) * 512);
    }

    // Planned for the compact size, found one sector larger: nothing written.
    {
      auto dst = raw_disk_open(local[3], true, true);
      ASSERT_TRUE(dst) << dst.error().message();
      auto plan = gpt_compact_plan_native(*src, compact, 512);
      ASSERT_TRUE(plan && *plan);
      std::uint64_t written = 0;
      auto refused = gpt_finalize_destination_local(*dst, written, **plan);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "target capacity changed after planning");
      EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
      EXPECT_EQ(written, 0u);
      // Brought online behind the program's back: the SSH variant's first
      // read fails the identity proof.
      auto proper = gpt_compact_plan_native(*src, dst->capacity_bytes, 512);
      ASSERT_TRUE(proper && *proper);
      ASSERT_TRUE(platform::offline_store_set(all[3]->serial, false));
      auto online = gpt_finalize_destination_ssh(*dst, **proper);
      ASSERT_FALSE(online);
      EXPECT_EQ(online.error().message(), "raw disk identity/state revalidation failed for " + local[3].path +
                                              ": USB disk must remain offline for exclusive access; offline it in "
                                              "Disk Management and retry");
    }

    // No compact plan: a stale backup header beyond the copy is cleared.
    {
      auto dst = raw_disk_open(local[4], true, true);
      ASSERT_TRUE(dst) << dst.error().message();
      std::uint64_t written = 0;
      copy_prefix(*src, *dst, kMiB, written);
      auto cleared = stale_backup_gpt_header_clear(*dst, written, dst->capacity_bytes, 512, written);
      ASSERT_TRUE(cleared) << cleared.error().message();
      EXPECT_EQ(written, kMiB + 512);
      Bytes last(512);
      ASSERT_TRUE(raw_disk_seek_to(*dst, dst->capacity_bytes - 512));
      ASSERT_TRUE(raw_disk_read_exact(*dst, last));
      EXPECT_EQ(last, Bytes(512, 0));
    }
  });
  ASSERT_EQ(status, 0);

  for (Disk* d : {&exact, &larger}) {
    auto verdict = test::run_child({"sgdisk", "-v", d->backing});
    EXPECT_EQ(verdict.exit_code, 0) << d->serial << verdict.out << verdict.err;
    EXPECT_NE(verdict.out.find("No problems found"), std::string::npos) << d->serial << verdict.out;
    // The partitions are those of the source.
    auto printed = test::run_child({"sgdisk", "-p", d->backing});
    EXPECT_NE(printed.out.find("data"), std::string::npos) << printed.out;
  }
  // The exact destination's partition data is the source's.
  EXPECT_EQ(pread_file(exact.backing, 34 * 512, 4 * kMiB), pread_file(source.backing, 34 * 512, 4 * kMiB));
  EXPECT_EQ(file_sha256(off_by_one.backing), off_by_one_before);
  EXPECT_EQ(pread_file(stale.backing, stale.size - 512, 512), Bytes(512, 0));
}

}  // namespace
}  // namespace morva::disk
