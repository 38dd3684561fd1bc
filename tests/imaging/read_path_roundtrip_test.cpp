// labels: unit
// Images written by the engine's own image job, read back by every reader of
// the read path: the re-check, the seek-indexed reader and the restore.
#include <gtest/gtest.h>

#include <cstring>

#include "imaging/format/seek_indexed_reader.hpp"
#include "imaging/image_create.hpp"
#include "imaging/image_set_fixture.hpp"
#include "imaging/restore_to_file.hpp"
#include "imaging/stored_image_verify.hpp"
#include "support/process.hpp"

namespace morva::imaging {
namespace {

using test::Bytes;

// Sends one generated sample through each of the four image formats and demands the same bytes
// back from independent readers. For every format the image is written first, then re-checked,
// decoded in one read and restored to a file, so a failure names the first stage that broke.
TEST(ReadPathRoundTrip, ImagesOfTheImageJobReadBackExactly) {
  test::TempDir dir;
  // Three full frames and 4321 bytes more, so the data does not end on a frame boundary.
  const Bytes data = test::image_sample(3 * kImageFrameBytes + 4321);
  const auto source = dir / "source.bin";
  test::write_file(source, test::as_text(data));
  struct Row {
    ImageFormat format;
    const char* name;
  } rows[] = {{ImageFormat::Raw, "image.dd"},
              {ImageFormat::Gzip, "image.dd.gz"},
              {ImageFormat::Zstandard, "image.dd.zst"},
              {ImageFormat::Lz4, "image.dd.lz4"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ImageJobContext job;
    job.capture.encoder_threads = 3;
    auto written = file_image_job(source, dir / row.name, row.format, 1 << 20, job);
    ASSERT_TRUE(written) << written.error().message();

    auto recheck = stored_image_recheck(dir / row.name, HashPolicy::Verify, job);
    ASSERT_TRUE(recheck) << recheck.error().message();
    // The digest computed from the stored file must equal the one reported while writing it.
    EXPECT_EQ(recheck->stored_sha256, written->stored_sha256);

    auto reader = SeekIndexedReader::open(dir / row.name);
    ASSERT_TRUE(reader) << reader.error().message();
    // Checked before the read, because the buffer is sized from the sample and not from the
    // reader.
    ASSERT_EQ(reader->decoded_length(), data.size());
    Bytes all(data.size());
    ASSERT_TRUE(reader->read_exact(all));
    EXPECT_TRUE(all == data);

    const auto target = dir / (std::string(row.name) + ".restored");
    auto restored = restore_to_file(dir / row.name, target, 1 << 20, HashPolicy::Verify, job);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_TRUE(restored->image_digest_verified);
    EXPECT_EQ(restored->written_bytes, data.size());
    // Compares the files on disk, independently of the digest and byte count the restore reports.
    EXPECT_TRUE(test::run_ok({"cmp", source.string(), target.string()}));
  }
}

}  // namespace
}  // namespace morva::imaging
