// labels: unit
// Browsing a stored image: a real GPT disk with an ext4 volume stored as a
// seek-indexed Zstandard image and as a raw image, opened through the
// cancellable image reader; a set cancel flag stops the next read or seek.
#include "browse/image_reader.hpp"

#include <gtest/gtest.h>

#include "browse/browse_streams.hpp"
#include "browse/image_browser_open.hpp"
#include "imaging/image_set_fixture.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace morva::browse {
namespace {

// Two tests drive a CancellableImageReader that shares an atomic flag with the test. The first
// goes down the browsing stack, from stored image to partition table to volume bytes; the second
// calls seek, read and length directly. Both set the flag last, because reads and seeks are
// refused from then on.
constexpr std::uint64_t kMiB = 1 << 20;

TEST(CancellableImageReader, OpensStoredImagesAndStopsAtTheCancelFlag) {
  morva::test::TempDir dir;
  const auto disk = dir / "disk";
  morva::test::make_sparse_file(disk, 16 * kMiB);
  ASSERT_TRUE(morva::test::sgdisk_run(disk, {"-n", "1:2048:+8M", "-c", "1:root"}));
  const auto fs = dir / "fs";
  morva::test::make_sparse_file(fs, 8 * kMiB);
  ASSERT_TRUE(morva::test::mkfs("ext4", fs));
  // Sector 2048 is byte 1048576, where the partition made above starts. The 8 MiB volume fills it
  // and ends at 9 MiB, clear of the backup GPT.
  ASSERT_TRUE(test::place_file(fs, disk, 2048 * 512));
  const test::Bytes bytes = test::read_all(disk);

  for (imaging::ImageFormat format : {imaging::ImageFormat::Zstandard, imaging::ImageFormat::Raw}) {
    SCOPED_TRACE(static_cast<int>(format));
    const auto path = dir / (format == imaging::ImageFormat::Raw ? "image.dd" : "image.dd.zst");
    auto set = morva::test::make_image_set(path, bytes, {.format = format});
    auto seekable = imaging::SeekIndexedReader::open(set.image);
    ASSERT_TRUE(seekable) << seekable.error().message();
    // A new flag for each format, since the loop body leaves it set. The test keeps its own
    // reference because the reader is moved away below.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto reader = std::make_unique<CancellableImageReader>(std::move(*seekable), cancel);
    EXPECT_EQ(reader->stream_length().value_or(0), 16 * kMiB);
    auto opened = image_browser_open(std::move(reader), 16 * kMiB, 512);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(opened->partitions.size(), 1u);
    EXPECT_EQ(opened->partitions[0].name, "root");
    EXPECT_EQ(opened->partitions[0].filesystem.tag, FilesystemKind::Tag::Ext4);

    auto part = partition_reader_new(opened->reader, opened->partitions[0].offset_bytes,
                                     opened->partitions[0].length_bytes);
    ASSERT_TRUE(part);
    std::vector<std::uint8_t> superblock(1024);
    // Offsets count from the start of the partition, and an ext4 superblock begins 1024 bytes in:
    // byte 1049600 of the disk.
    ASSERT_TRUE(partition_reader_read_at(*part, 1024, superblock));
    // The magic is little-endian: 0x53 | (0xEF << 8) gives 0xEF53.
    EXPECT_EQ(superblock[56] | (superblock[57] << 8), 0xEF53);
    cancel->store(true);
    // Offset 0 lies inside the partition, so the range cannot be what makes this fail.
    auto stopped = partition_reader_read_at(*part, 0, superblock);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "image browsing cancelled");
    EXPECT_EQ(stopped.error().kind(), ErrorKind::Other);
  }
}

TEST(CancellableImageReader, SeekRules) {
  morva::test::TempDir dir;
  auto set = morva::test::make_image_set(dir / "image.dd", test::Bytes(4096, 7), {.format = imaging::ImageFormat::Raw});
  auto seekable = imaging::SeekIndexedReader::open(set.image);
  ASSERT_TRUE(seekable);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  CancellableImageReader r(std::move(*seekable), cancel);
  EXPECT_EQ(r.seek(SeekFrom::End, -96).value_or(0), 4000u);
  EXPECT_EQ(r.seek(SeekFrom::Current, 200).value_or(0), 4200u);  // past the end is accepted
  std::vector<std::uint8_t> buf(10);
  // Reading past the end succeeds with no bytes; value_or(1) keeps an error from passing as 0.
  EXPECT_EQ(r.read(buf).value_or(1), 0u);
  EXPECT_EQ(r.seek(SeekFrom::Start, -1).error().message(), "seek position is out of range");
  // 4200 - 4201 is -1, before the start.
  EXPECT_EQ(r.seek(SeekFrom::Current, -4201).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.stream_length().value_or(0), 4096u);
  // Still 4200, so the two refused seeks did not move it either.
  EXPECT_EQ(r.seek(SeekFrom::Current, 0).value_or(0), 4200u);  // the length leaves the position alone
  ASSERT_TRUE(r.rewind());
  EXPECT_EQ(r.read(buf).value_or(0), 10u);
  cancel->store(true);
  EXPECT_EQ(r.seek(SeekFrom::Start, 0).error().message(), "image browsing cancelled");
  EXPECT_EQ(r.rewind().error().message(), "image browsing cancelled");
}

}  // namespace
}  // namespace morva::browse
