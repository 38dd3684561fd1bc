// labels: unit root
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include "core/sha256.hpp"
#include "disk/partition_source.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/image_create.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;

// Images synthetic disks through the partition-boundary path and checks the published files
// against the source bytes, the partitioning tools' verdict and the saved metadata. Partitioned
// disks get seeded random bytes, are captured through a Job, and are decoded by the matching
// command-line tool, so the encoder is not judged by its own decoder. Job carries a progress hook,
// which the refusal cases use to change the disk or plant a file at a chosen phase. Those cases
// then compare the exact set of names in the directory, so a leftover under any name shows up.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Writes random bytes over [offset, offset + length) of a file.
void fill(const fs::path& file, std::uint64_t offset, std::size_t length, unsigned seed) {
  const std::string bytes = test::random_bytes(length, seed);
  // "r+b" keeps the existing content and size; a "wb" open would truncate the disk file and lose
  // the table already written to it.
  FILE* f = std::fopen(file.c_str(), "r+b");
  ASSERT_TRUE(f);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  // fflush hands the bytes to the kernel and fsync pushes them to the device. The loop test relies
  // on this, since it writes through the device and later reads the backing file.
  std::fflush(f);
  ::fsync(::fileno(f));
  std::fclose(f);
}

// substr cuts a range that runs past the end short without an error, so callers assert the image
// size first; otherwise a short slice would show up only as a mismatch.
std::string slice(const std::string& bytes, std::uint64_t offset, std::uint64_t length) {
  return bytes.substr(offset, length);
}

// The report callback captures `this`, so a Job has to stay where it was built: a copy or move
// would carry a callback that still points at the old object. The tests keep it as a local and
// pass it by reference.
struct Job {
  ImageJobContext ctx;
  std::function<void(const JobSample&)> on_sample;
  Job() {
    ctx.capture = CaptureSettings{2};
    ctx.report = [this](const JobSample& s) {
      // An empty std::function throws when called, so jobs without a hook are let through here.
      if (on_sample) on_sample(s);
    };
  }
};

// Opens the disk file and captures it with a 1 MiB block size. A failed open is returned as the
// error of the whole job, so callers have one result to check. The test with a changing disk calls
// the capture directly, because it supplies a source of its own.
Result<ImageWriteReport> image_disk(const fs::path& disk, std::uint64_t sector, const fs::path& out, ImageFormat f,
                                    Job& job) {
  auto source = disk::FilePartitionSource::open(disk);
  if (!source) return fail(std::move(source).error());
  return partition_boundary_image_of_source(*source, sector, out, f, 1 << 20, job.ctx);
}

std::string decoded(const fs::path& image, ImageFormat f) {
  if (f == ImageFormat::Raw) return test::read_file(image);
  const char* tool = f == ImageFormat::Zstandard ? "zstd" : f == ImageFormat::Lz4 ? "lz4" : "gzip";
  auto r = test::run_child({tool, "-dc", image.string()});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns a string. A failed tool still fails the test, and whatever it printed is
  // compared afterwards.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Partition 1 takes sectors 2048 to 18431 (8 MiB is 16384 sectors of 512 bytes), and partition 2
// follows at 18432 with 8192 sectors, ending at 26623. Both are filled completely, with different
// seeds, so that swapped or shifted partitions would not compare equal.
void make_gpt_disk(const fs::path& disk) {
  test::make_sparse_file(disk, 64ull << 20);
  ASSERT_TRUE(test::sgdisk_run(disk, {"-n", "1:2048:+8M", "-t", "1:8300", "-n", "2:0:+4M", "-t", "2:0700"}));
  fill(disk, 2048 * 512, 8 << 20, 11);
  fill(disk, 18432 * 512, 4 << 20, 12);
}

TEST(DiskImage, GptDiskBecomesAValidSmallerDisk) {
  test::TempDir dir;
  const fs::path disk = dir / "disk.raw";
  make_gpt_disk(disk);
  for (ImageFormat f : {ImageFormat::Zstandard, ImageFormat::Raw}) {
    SCOPED_TRACE(std::string(image_format_word(f)));
    const fs::path out = dir / (f == ImageFormat::Raw ? "gpt.img" : "gpt.img.zst");
    Job job;
    auto r = image_disk(disk, 512, out, f, job);
    ASSERT_TRUE(r) << r.error().message();

    // Last partition ends at LBA 26623; 32 sectors of entries and the backup header follow.
    const std::uint64_t compact = (26624 + 32 + 1) * 512ull;
    ASSERT_TRUE(r->boundary_summary);
    EXPECT_EQ(r->boundary_summary->kind, disk::BoundaryKind::GptBoundary);
    EXPECT_EQ(r->boundary_summary->layout_bytes, compact);
    // Bytes copied from the source end with the last partition. The 33 sectors by which the layout
    // is longer hold the relocated backup table, which has to be generated for the smaller disk:
    // 26657 - 26624 = 33.
    EXPECT_EQ(r->boundary_summary->copy_bytes, 26624 * 512ull);
    EXPECT_EQ(r->original_size, compact);
    ASSERT_TRUE(r->sfdisk_reference);
    EXPECT_EQ(*r->sfdisk_reference, fs::path(out.string() + ".sfdisk"));

    const fs::path plain = dir / "decoded.raw";
    const std::string image = decoded(out, f);
    ASSERT_EQ(image.size(), compact);
    // sgdisk needs a plain disk file to inspect, so the decoded bytes are written out even when
    // the image was compressed.
    test::write_file(plain, image);
    auto verdict = test::run_child({"sgdisk", "-v", plain.string()});
    EXPECT_NE(verdict.out.find("No problems found"), std::string::npos) << verdict.out;
    const std::string source = test::read_file(disk);
    // Compared with == inside EXPECT_TRUE, so that a mismatch does not print megabytes of random
    // bytes.
    EXPECT_TRUE(slice(image, 2048 * 512, 8 << 20) == slice(source, 2048 * 512, 8 << 20));
    EXPECT_TRUE(slice(image, 18432 * 512, 4 << 20) == slice(source, 18432 * 512, 4 << 20));
    // The GPT header signature must open the very last sector, because that is where a disk of
    // this size keeps its backup header.
    EXPECT_EQ(image.substr(image.size() - 512, 8), "EFI PART");

    auto meta = image_sidecars_load(out.string(), SidecarRequirement::required);
    ASSERT_TRUE(meta) << meta.error().message();
    const auto& m = std::get<ImageMetadata>(*meta);
    EXPECT_EQ(m.logical_sector_bytes, 512u);
    ASSERT_TRUE(m.partition_table_text);
    EXPECT_EQ(test::read_file(out.string() + ".sfdisk"), *m.partition_table_text);
    EXPECT_NE(m.partition_table_text->find("label: gpt"), std::string::npos);
    // The recorded digest covers the decoded image, not the stored file, so the same check holds
    // for the compressed and the raw format.
    EXPECT_EQ(m.original_sha256, sha256_hex_of_text(image));
    fs::remove(plain);
  }
}

// The extended container spans sectors 12288 to 28671, while the last logical partition inside it
// ends at 24575. The image must reach the container's end, 28672 sectors or 14 MiB, and not stop
// after the last logical partition.
TEST(DiskImage, MbrDiskWithLogicalPartitionsStopsAtTheContainersEnd) {
  test::TempDir dir;
  const fs::path disk = dir / "mbr.raw";
  test::make_sparse_file(disk, 32ull << 20);
  ASSERT_TRUE(test::sfdisk_apply(disk,
                                 "label: dos\n"
                                 "start=2048, size=8192, type=83\n"
                                 "start=12288, size=16384, type=5\n"
                                 "start=14336, size=4096, type=83\n"
                                 "start=20480, size=4096, type=83\n"));
  fill(disk, 2048 * 512, 4 << 20, 5);
  fill(disk, 20480 * 512, 2 << 20, 6);
  Job job;
  const fs::path out = dir / "mbr.img.lz4";
  auto r = image_disk(disk, 512, out, ImageFormat::Lz4, job);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->boundary_summary->kind, disk::BoundaryKind::MbrBoundary);
  const std::string image = decoded(out, ImageFormat::Lz4);
  EXPECT_EQ(image.size(), 28672 * 512ull);
  // Unlike GPT, an MBR has no backup structure at the end of the disk, so the image is a plain
  // prefix of the source.
  EXPECT_TRUE(image == test::read_file(disk).substr(0, image.size()));
  auto meta = image_sidecars_load(out.string(), SidecarRequirement::required);
  ASSERT_TRUE(meta);
  EXPECT_EQ(test::read_file(out.string() + ".sfdisk"), *std::get<ImageMetadata>(*meta).partition_table_text);
  EXPECT_NE(test::read_file(out.string() + ".sfdisk").find("label: dos"), std::string::npos);
}

// Without a recognized table there is no boundary to stop at, so all 8 MiB are kept and no
// ".sfdisk" file or table metadata appears. The exact listing also shows which companions a
// compressed image still gets.
TEST(DiskImage, BlankDiskIsImagedWhole) {
  test::TempDir dir;
  const fs::path disk = dir / "blank.raw";
  test::make_sparse_file(disk, 8ull << 20);
  Job job;
  const fs::path out = dir / "blank.img.gz";
  auto r = image_disk(disk, 512, out, ImageFormat::Gzip, job);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->boundary_summary->kind, disk::BoundaryKind::FullCapacity);
  EXPECT_EQ(r->boundary_summary->fallback, disk::BoundaryFallback::NoRecognizedTable);
  EXPECT_FALSE(r->sfdisk_reference);
  EXPECT_EQ(decoded(out, ImageFormat::Gzip), std::string(8 << 20, '\0'));
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"blank.raw", "blank.img.gz", "blank.img.gz.seek",
                                                        "blank.img.gz.meta.ini"}));
  // Taken by value on purpose: the loaded result is a temporary that is gone after this statement,
  // so a reference into it would dangle.
  const auto m = std::get<ImageMetadata>(*image_sidecars_load(out.string(), SidecarRequirement::required));
  EXPECT_FALSE(m.partition_table_text);
  EXPECT_FALSE(m.partition_table_sha256);
  EXPECT_EQ(m.logical_sector_bytes, 512u);
}

// A disk whose entry array changes once it is armed.
class ChangingDisk final : public disk::PartitionSource {
 public:
  explicit ChangingDisk(disk::FilePartitionSource inner) : inner_(std::move(inner)) {}
  // Atomic, so the progress callback can set it while another thread is inside read().
  std::atomic<bool> armed{false};
  Result<std::uint64_t> size() override { return inner_.size(); }
  Status seek(std::uint64_t offset) override {
    // Tracked here as well as in the inner source, because read() has to know which disk offsets
    // its buffer covers.
    position_ = offset;
    return inner_.seek(offset);
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    auto got = inner_.read(buffer);
    // On 512-byte sectors the entry array starts at byte 1024, so 1029 lies in its first entry.
    // The flip applies only when the read covers that byte: a read of 512 bytes at 1024 changes
    // buffer[5], one at 1536 changes nothing. Only the buffer is altered, so the file on disk
    // stays intact for the later cases.
    if (got && armed && position_ <= 1029 && position_ + *got > 1029) buffer[1029 - position_] ^= 0x40;
    if (got) position_ += *got;
    return got;
  }

 private:
  disk::FilePartitionSource inner_;
  std::uint64_t position_ = 0;
};

// The cases share one disk and one output name, and each compares the whole directory, so a
// planted file has to be removed before the next case starts.
TEST(DiskImage, RefusalsLeaveNoTemporaryBehind) {
  test::TempDir dir;
  const fs::path disk = dir / "disk.raw";
  make_gpt_disk(disk);
  const fs::path out = dir / "gpt.img.zst";

  {  // A partition-table byte that changes while the disk streams.
    auto inner = disk::FilePartitionSource::open(disk);
    ASSERT_TRUE(inner);
    ChangingDisk changing(std::move(*inner));
    Job job;
    // The table changes after planning, once the capture has started.
    job.on_sample = [&](const JobSample& s) {
      if (s.phase == JobPhase::ImageWrite) changing.armed = true;
    };
    auto r = partition_boundary_image_of_source(changing, 512, out, ImageFormat::Zstandard, 1 << 20, job.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "partition table changed while the disk image was captured");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"disk.raw"}));
  }
  {  // An existing ".sfdisk" name is refused before anything is created.
    test::write_file(out.string() + ".sfdisk", "keep");
    Job job;
    auto r = image_disk(disk, 512, out, ImageFormat::Zstandard, job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "output already exists; refusing to overwrite");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"disk.raw", "gpt.img.zst.sfdisk"}));
    fs::remove(out.string() + ".sfdisk");
  }
  {  // A reference file that appears just before publication.
    Job job;
    job.on_sample = [&](const JobSample& s) {
      // The unfinished Publish sample comes after the early check for existing names has passed,
      // so the collision is met only at publication. That is why the expected message differs from
      // the case above.
      if (s.phase == JobPhase::Publish && !s.finished) test::write_file(out.string() + ".sfdisk", "other");
    };
    auto r = image_disk(disk, 512, out, ImageFormat::Zstandard, job);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(
        "partition-table artifact publication failed; no image was published and the reference file may remain: "))
        << r.error().message();
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"disk.raw", "gpt.img.zst.sfdisk"}));
    // The planted file must survive with its own content, neither overwritten nor removed during
    // cleanup.
    EXPECT_EQ(test::read_file(out.string() + ".sfdisk"), "other");
    fs::remove(out.string() + ".sfdisk");
  }
  {  // Metadata that appears just before publication: the reference stays.
    Job job;
    job.on_sample = [&](const JobSample& s) {
      if (s.phase == JobPhase::Publish && !s.finished) test::write_file(out.string() + ".meta.ini", "other");
    };
    auto r = image_disk(disk, 512, out, ImageFormat::Zstandard, job);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("image metadata publication failed")) << r.error().message();
    // The reference file is published before the metadata, so it is left behind when the metadata
    // name is taken. The image and its seek index must not be there.
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"disk.raw", "gpt.img.zst.sfdisk", "gpt.img.zst.meta.ini"}));
  }
  {  // Sector sizes and block sizes.
    Job job;
    auto source = disk::FilePartitionSource::open(disk);
    // 1000 is not a multiple of 512. The next call uses a block size that 1024 does divide, so
    // there the sector size alone is the reason for the refusal.
    EXPECT_EQ(partition_boundary_image_of_source(*source, 512, dir / "x.img", ImageFormat::Raw, 1000, job.ctx)
                  .error()
                  .message(),
              "block size is not compatible with logical sector size");
    EXPECT_EQ(partition_boundary_image_of_source(*source, 1024, dir / "x.img", ImageFormat::Raw, 1 << 20, job.ctx)
                  .error()
                  .message(),
              "logical sector size must be 512 or 4096 bytes");
  }
}

TEST(DiskImage, LoopGptDiskWith4096ByteSectors) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path backing = dir / "disk4k.raw";
  test::make_sparse_file(backing, 128ull << 20);
  auto loop = test::LoopDevice::attach(backing, test::LoopOptions{.sector_size = 4096});
  ASSERT_TRUE(loop);
  // Sectors are 4096 bytes here: partition 1 starts at 256 * 4096 = 1 MiB, and partition 2 ends
  // before sector 2304 + 1024 = 3328, which is the figure the compact size below is built from.
  ASSERT_TRUE(test::sfdisk_apply(loop->device(),
                                 "label: gpt\nstart=256, size=2048, type=L\nstart=2304, size=1024, type=L\n"));
  // Written through the disk: the kernel's probe of the new partitions may
  // have cached the disk's old bytes, which a write to the backing file
  // would leave stale.
  fill(loop->device(), 256 * 4096ull, 4 << 20, 21);
  const fs::path out = dir / "disk4k.img.zst";
  Job job;
  auto r = image_disk(loop->device(), 4096, out, ImageFormat::Zstandard, job);
  ASSERT_TRUE(r) << r.error().message();
  // 128 entries of 128 bytes fill 4 sectors of 4096 bytes.
  const std::uint64_t compact = (3328 + 4 + 1) * 4096ull;
  const std::string image = decoded(out, ImageFormat::Zstandard);
  ASSERT_EQ(image.size(), compact);
  // The primary header sits in sector 1, which is byte 4096 on this disk and not 512.
  EXPECT_EQ(image.substr(4096, 8), "EFI PART");
  EXPECT_EQ(image.substr(image.size() - 4096, 8), "EFI PART");
  const std::string source = test::read_file(backing);
  // 3072 sectors from 256 onwards cover both partitions in one comparison: 2048 + 1024.
  EXPECT_TRUE(slice(image, 256 * 4096ull, 3072 * 4096ull) == slice(source, 256 * 4096ull, 3072 * 4096ull));
  const fs::path plain = dir / "decoded4k.raw";
  test::write_file(plain, image);
  // sgdisk assumes 512-byte sectors for a regular file and would look for the header in the wrong
  // place, so the image is checked through a loop device with 4096-byte sectors.
  auto check = test::LoopDevice::attach(plain, test::LoopOptions{.sector_size = 4096, .read_only = true});
  ASSERT_TRUE(check);
  auto verdict = test::run_child({"sgdisk", "-v", check->device()});
  EXPECT_NE(verdict.out.find("No problems found"), std::string::npos) << verdict.out;
  const auto m = std::get<ImageMetadata>(*image_sidecars_load(out.string(), SidecarRequirement::required));
  EXPECT_EQ(m.logical_sector_bytes, 4096u);
  EXPECT_EQ(test::read_file(out.string() + ".sfdisk"), *m.partition_table_text);
}

}  // namespace
}  // namespace morva::imaging
