// labels: unit
#include "browse/preview_reader.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "disk/partition_mbr.hpp"
#include "disk/table_test_support.hpp"

namespace morva::browse {
namespace {

using test::fails_with;

// An in-memory disk whose reads can be interrupted, fail, throw or raise the
// preview's cancel flag.
struct ScriptedDisk final : PreviewDiskReader {
  disk::Bytes bytes;
  std::uint64_t position = 0;
  int interrupts = 0;          // the next reads that fail with kind interrupted
  bool throw_on_read = false;
  std::optional<Error> read_error;
  std::shared_ptr<std::atomic<bool>> cancel_after_read;
  int* reads = nullptr;

  // A seek before the start fails and leaves the position alone. One beyond the end succeeds, and
  // the next read then returns zero bytes.
  Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override {
    std::int64_t base = whence == SeekFrom::Start ? 0
                        : whence == SeekFrom::End ? static_cast<std::int64_t>(bytes.size())
                                                  : static_cast<std::int64_t>(position);
    if (base + offset < 0) return fail(ErrorKind::InvalidInput, "seek before start");
    position = static_cast<std::uint64_t>(base + offset);
    return position;
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (reads) ++*reads;
    if (throw_on_read) throw std::runtime_error("disk reader failed");
    if (read_error) return fail(*read_error);
    // Each failure uses up one interrupt, so a caller that retries gets through after exactly that
    // many attempts.
    if (interrupts > 0) {
      --interrupts;
      return fail_errno(EINTR, "interrupted");
    }
    // Raised while this read still succeeds, so the cancel can be noticed at the following read at
    // the earliest.
    if (cancel_after_read) cancel_after_read->store(true);
    if (position >= bytes.size()) return std::size_t{0};
    // No read returns more than 300 bytes, so a request for 1000 has to be put together from 300,
    // 300, 300 and 100.
    std::size_t n = std::min<std::size_t>({buffer.size(), bytes.size() - position, 300});
    std::memcpy(buffer.data(), bytes.data() + position, n);
    position += n;
    return n;
  }
};

struct Fixture {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Does not own the disk: the reader does, and this pointer lets a test change the script while
  // the reader is in use.
  ScriptedDisk* disk = nullptr;
  std::unique_ptr<PreviewReader> reader;
  explicit Fixture(std::size_t size = 4096) {
    auto d = std::make_unique<ScriptedDisk>();
    d->bytes.resize(size);
    // The pattern repeats only every 256 bytes, so data read from a slightly wrong offset does not
    // compare equal.
    for (std::size_t i = 0; i < size; ++i) d->bytes[i] = static_cast<std::uint8_t>(i * 7);
    disk = d.get();
    reader = std::make_unique<PreviewReader>(std::move(d), cancel);
  }
};

TEST(PreviewReader, ReadsExactlyAndKeepsThePositionWhenMeasuring) {
  Fixture f;
  f.disk->interrupts = 3;  // retried by the exact read
  auto bytes = preview_reader_read_at(*f.reader, 1000, 1000);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), f.disk->bytes.begin() + 1000));
  EXPECT_EQ(f.disk->position, 2000u);
  EXPECT_EQ(f.reader->size().value(), 4096u);
  // Measuring the size must put the position back. The relative seek that follows depends on it:
  // 2000 - 500 = 1500.
  EXPECT_EQ(f.disk->position, 2000u);
  EXPECT_EQ(preview_reader_seek(*f.reader, SeekFrom::Current, -500).value(), 1500u);

  // Only 96 of the 200 bytes exist. The exact read gets those, then a read of zero bytes, and
  // reports the end instead of a short result.
  auto eof = preview_reader_read_at(*f.reader, 4000, 200);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), ErrorKind::UnexpectedEof);
}

TEST(PreviewReader, CancelledSeekIsInterruptedAndCancelledReadIsOther) {
  Fixture f;
  int reads = 0;
  f.disk->reads = &reads;
  f.cancel->store(true);
  EXPECT_TRUE(fails_with(preview_reader_seek(*f.reader, SeekFrom::Start, 0), ErrorKind::Interrupted,
                         "partition preview cancelled"));
  std::uint8_t buf[16];
  EXPECT_TRUE(fails_with(preview_reader_read(*f.reader, buf), ErrorKind::Other, "partition preview cancelled"));
  // Both calls were refused before any read reached the disk.
  EXPECT_EQ(reads, 0);

  // A stop raised while an exact read is under way ends it at the next read
  // instead of being retried as an interruption.
  Fixture g;
  // The first read delivers 300 of the 1000 bytes and raises the flag; the second is refused. Its
  // kind is Other because an exact read retries Interrupted and would otherwise never end.
  g.disk->cancel_after_read = g.cancel;
  EXPECT_TRUE(fails_with(preview_reader_read_at(*g.reader, 0, 1000), ErrorKind::Other,
                         "partition preview cancelled"));
  // ... and passes unchanged through a partition-table reader.
  Fixture h(64 * 512);
  test::put_signature(h.disk->bytes, 0);
  h.cancel->store(true);
  // The kind is Interrupted here, which is what a cancelled seek reports, not a cancelled read.
  EXPECT_TRUE(fails_with(disk::mbr_layout_read(*h.reader, 64 * 512, 512), ErrorKind::Interrupted,
                         "partition preview cancelled"));
}

TEST(PreviewReader, ReaderErrorsPassUnchangedAndAFailedHolderPoisonsTheLock) {
  Fixture f;
  f.disk->read_error = Error(ErrorKind::NotConnected, "remote disk went away");
  std::uint8_t buf[16];
  EXPECT_TRUE(fails_with(preview_reader_read(*f.reader, buf), ErrorKind::NotConnected, "remote disk went away"));

  f.disk->read_error.reset();
  f.disk->throw_on_read = true;
  // The exception does not reach the caller; it comes back as an error value.
  EXPECT_TRUE(fails_with(preview_reader_read(*f.reader, buf), ErrorKind::Other, "preview reader lock poisoned"));
  f.disk->throw_on_read = false;
  // The disk works again by now, but the lock stays poisoned for reads and seeks alike. The
  // earlier read error, which was returned and not thrown, did not poison it.
  EXPECT_TRUE(fails_with(preview_reader_read(*f.reader, buf), ErrorKind::Other, "preview reader lock poisoned"));
  EXPECT_TRUE(fails_with(preview_reader_seek(*f.reader, SeekFrom::End, 0), ErrorKind::Other,
                         "preview reader lock poisoned"));
}

}  // namespace
}  // namespace morva::browse
