// labels: unit
#include "imaging/image_create.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/cancellation.hpp"
#include "core/sha256.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/seek_index.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;
// The cases step around this size, 4 MiB: one byte short of it, exactly on it, one byte past it,
// and whole multiples.
constexpr std::uint64_t kMiB4 = 4'194'304;
// Wall time in Unix seconds that Job puts on its manual clock; the metadata of a finished image
// must give the same number back.
constexpr std::uint64_t kCreated = 1'767'225'600;

// Cycles through 64 KiB blocks of noise, repeated path text and zero bytes, so a codec meets data
// it can hardly shrink as well as data that shrinks a lot. For n = 0 the noise is empty too, but
// the loop does not run, so the modulo by its size is never reached.
std::string mixed_text(std::size_t n) {
  std::string out(n, '\0');
  const std::string noise = test::random_bytes(std::min<std::size_t>(n, 1 << 20), 3);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t block = i / 65536;
    // The text has 15 characters, so i % 15 stays clear of its terminating null. At i = 65536 the
    // block is 1 and 65536 % 15 is 1, giving 'u'; at 131072 block 2 gives zeros, and at 196608
    // block 3 is noise again.
    out[i] = block % 3 == 0 ? noise[i % noise.size()] : block % 3 == 1 ? "/usr/share/doc "[i % 15] : '\0';
  }
  return out;
}

// Gives the names directly inside the folder, as a set because directory iteration has no fixed
// order. Comparing the whole set also catches a leftover temporary file that a check for single
// names would miss.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Everything one file_image_job call needs besides its paths and format. ctx points at the clock
// and both flags, and its report callback captures this, so a Job has to stay alive and in place
// until the call returns; the atomic members already rule out copying it.
struct Job {
  platform::ManualClock clock;
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
  std::vector<JobSample> samples;
  // Optional hook through which a test acts in the middle of a job, for example raising a flag or
  // creating a file when a given phase is reported.
  std::function<void(const JobSample&)> on_sample;
  ImageJobContext ctx;
  Job() {
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kCreated)));
    ctx.flags = JobCancelFlags{&cancel, &stop};
    ctx.clock = &clock;
    ctx.capture = CaptureSettings{3};
    // The sample is recorded before the hook runs, so the hook already finds it at the end of
    // samples. A test that assigns its own ctx.report bypasses both samples and on_sample.
    ctx.report = [this](const JobSample& s) {
      samples.push_back(s);
      if (on_sample) on_sample(s);
    };
  }
};

// Names the command line program that decodes a format, so the images are checked by a decoder
// outside this code base. Raw has none and yields an empty string, which the caller avoids by
// comparing raw images directly.
std::string decode_tool(ImageFormat f) {
  switch (f) {
    case ImageFormat::Gzip: return "gzip";
    case ImageFormat::Zstandard: return "zstd";
    case ImageFormat::Lz4: return "lz4";
    case ImageFormat::Raw: break;
  }
  return "";
}

// The ending has to agree with the format, because file_image_job refuses a compressed extension
// that belongs to another one.
std::string extension(ImageFormat f) {
  switch (f) {
    case ImageFormat::Gzip: return ".dd.gz";
    case ImageFormat::Zstandard: return ".dd.zst";
    case ImageFormat::Lz4: return ".dd.lz4";
    case ImageFormat::Raw: break;
  }
  return ".dd";
}

// Runs each format over an empty input, a single byte, the three sizes around 4 MiB and an exact
// multiple of it, then checks the result three ways: against the returned summary, with outside
// tools, and through the sidecar readers.
TEST(FileImageJob, EveryCodecAndFrameEdgePublishesAVerifiableSet) {
  test::TempDir dir;
  // One byte longer than the largest case, so each source below is a full-length prefix of the
  // same buffer.
  const std::string data = mixed_text(3 * kMiB4 + 1);
  for (ImageFormat format : {ImageFormat::Raw, ImageFormat::Gzip, ImageFormat::Zstandard, ImageFormat::Lz4}) {
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, kMiB4 - 1, kMiB4, kMiB4 + 1, 3 * kMiB4}) {
      const std::string name = std::string(image_format_word(format)) + "-" + std::to_string(size);
      SCOPED_TRACE(name);
      // A folder of its own for each case lets the listing be compared exactly.
      const fs::path folder = dir / name;
      fs::create_directory(folder);
      const fs::path input = folder / "source.bin";
      const std::string source = data.substr(0, size);
      test::write_file(input, source);
      const fs::path output = folder / ("disk" + extension(format));
      Job job;
      auto r = file_image_job(input, output, format, 1 << 20, job.ctx);
      ASSERT_TRUE(r) << r.error().message();

      std::set<std::string> expected = {"source.bin", output.filename().string(),
                                        output.filename().string() + ".meta.ini"};
      if (format != ImageFormat::Raw) expected.insert(output.filename().string() + ".seek");
      EXPECT_EQ(listing(folder), expected);

      const std::string stored = test::read_file(output);
      // sha256sum prints the digest as 64 hex digits followed by the file name, hence the cut at
      // 64.
      auto sum = test::run_ok({"sha256sum", output.string()});
      ASSERT_TRUE(sum);
      EXPECT_EQ(sum->substr(0, 64), *r->stored_sha256);
      EXPECT_EQ(r->stored_size, stored.size());
      EXPECT_EQ(r->written_bytes, stored.size());
      EXPECT_EQ(r->original_size, size);
      EXPECT_EQ(r->format, format);
      EXPECT_FALSE(r->sfdisk_reference);
      EXPECT_FALSE(r->boundary_summary);

      if (format == ImageFormat::Raw) {
        EXPECT_EQ(stored, source);
      } else {
        // The tool decodes the whole file in one go, so images made of several frames must also
        // read as one continuous stream.
        auto decoded = test::run_child({decode_tool(format), "-dc", output.string()});
        EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
        // Compared as a bool, so a mismatch does not print up to 12 MiB of binary data.
        EXPECT_TRUE(decoded.out == source);
      }

      auto meta = image_sidecars_load(output.string(), SidecarRequirement::required);
      ASSERT_TRUE(meta) << meta.error().message();
      const ImageMetadata& m = std::get<ImageMetadata>(*meta);
      EXPECT_EQ(m.version, 1u);
      EXPECT_FALSE(m.integrity_none);
      EXPECT_EQ(m.compression, format);
      EXPECT_EQ(m.original_size, size);
      EXPECT_EQ(m.stored_size, stored.size());
      EXPECT_EQ(m.stored_sha256, *r->stored_sha256);
      // This digest covers the input bytes, while stored_sha256 covers the file as written; the
      // two agree only where the stored bytes equal the source, as for Raw.
      EXPECT_EQ(m.original_sha256, sha256_hex_of_text(source));
      EXPECT_EQ(m.created_unix_seconds, kCreated);
      EXPECT_FALSE(m.logical_sector_bytes);
      EXPECT_FALSE(m.partition_table_text);
      EXPECT_FALSE(m.partition_table_sha256);

      if (format != ImageFormat::Raw) {
        // The index is read back from disk and held against the metadata, so the two sidecars must
        // agree with each other as well as with the image.
        auto index = seek_index_load(output.string());
        ASSERT_TRUE(index) << index.error().message();
        EXPECT_TRUE(seek_index_check_against_metadata(*index, m, stored.size()));
        EXPECT_EQ(index->entries.size(), seek_index_frames_needed(size));
        EXPECT_TRUE(index->hashed);
      }
    }
  }
}

TEST(FileImageJob, ProgressFollowsThePhasesOfTheJob) {
  test::TempDir dir;
  test::write_file(dir / "in.bin", mixed_text(2 * kMiB4 + 5));
  JobProgress progress;
  JobProgressSink sink(progress);
  Job job;
  // Takes the place of the recorder set up by Job, so the samples go to the progress sink instead.
  job.ctx.report = [&](const JobSample& s) { sink.report(s); };
  ASSERT_TRUE(file_image_job(dir / "in.bin", dir / "out.img.zst", ImageFormat::Zstandard, 1 << 20, job.ctx));
  auto s = *job_progress_snapshot(progress);
  std::vector<JobPhase> phases;
  for (const auto& [sample, elapsed] : s.history) {
    phases.push_back(sample.phase);
    EXPECT_TRUE(sample.finished);
  }
  EXPECT_EQ(phases, (std::vector<JobPhase>{JobPhase::PrepareEndpoints, JobPhase::ImageWrite, JobPhase::Flush,
                                           JobPhase::WriteMetadata, JobPhase::Publish}));
  // done and total count input bytes, here 2 * 4194304 + 5 = 8388613, whereas secondary must equal
  // the size of the compressed file.
  const JobSample& write = s.phases[4].last->first;
  EXPECT_EQ(write.done, 2 * kMiB4 + 5);
  EXPECT_EQ(write.total, 2 * kMiB4 + 5);
  EXPECT_EQ(write.secondary, fs::file_size(dir / "out.img.zst"));
}

TEST(FileImageJob, ExistingNamesAreRefusedBeforeAnythingIsCreated) {
  test::TempDir dir;
  test::write_file(dir / "in.bin", "abc");
  // The empty suffix is the image name itself. The two checksum names block the job as well,
  // although a successful job writes neither of them.
  for (const char* suffix : {"", ".meta.ini", ".sha256.txt", ".sha256", ".seek"}) {
    SCOPED_TRACE(suffix);
    const fs::path output = dir / "disk.dd.zst";
    test::write_file(output.string() + suffix, "keep");
    const auto before = listing(dir.path());
    Job job;
    auto r = file_image_job(dir / "in.bin", output, ImageFormat::Zstandard, 1 << 20, job.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(r.error().message(), "output already exists; refusing to overwrite");
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_EQ(test::read_file(output.string() + suffix), "keep");
    // Removed so that the next round is refused because of its own suffix alone.
    fs::remove(output.string() + suffix);
  }
  // A raw image has no index, so a stray ".seek" does not stop it.
  test::write_file(dir / "disk.dd.seek", "x");
  Job job;
  EXPECT_TRUE(file_image_job(dir / "in.bin", dir / "disk.dd", ImageFormat::Raw, 1 << 20, job.ctx));
}

TEST(FileImageJob, InputAndNameRefusals) {
  test::TempDir dir;
  test::write_file(dir / "in.bin", "abc");
  Job job;
  auto mismatch = file_image_job(dir / "in.bin", dir / "disk.dd.lz4", ImageFormat::Zstandard, 1 << 20, job.ctx);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "compressed image extension does not match the selected output format");
  // Nobody ever writes to this pipe, so a job that opened it with an ordinary blocking open would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = file_image_job(dir / "fifo", dir / "a.img", ImageFormat::Raw, 1 << 20, job.ctx);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "input must be an existing regular file, not a link or device");
  auto device = file_image_job("/dev/null", dir / "b.img", ImageFormat::Raw, 1 << 20, job.ctx);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "input must be an existing regular file, not a link or device");
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"in.bin", "fifo"}));
}

TEST(FileImageJob, CancellationDuringTheCaptureLeavesNothing) {
  for (ImageFormat format : {ImageFormat::Raw, ImageFormat::Lz4}) {
    test::TempDir dir;
    test::write_file(dir / "in.bin", mixed_text(4 * kMiB4));
    Job job;
    job.on_sample = [&](const JobSample& s) {
      // Waiting for done > 0 makes the cancel arrive after some of the 16 MiB input has been
      // handled, not before the capture starts.
      if (s.phase == JobPhase::ImageWrite && s.done > 0) job.cancel = true;
    };
    auto r = file_image_job(dir / "in.bin", dir / ("out" + extension(format)), format, 1 << 20, job.ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_operation_cancelled(r.error()));
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"in.bin"}));
  }
  // Once the sidecars are being written a cancel no longer takes effect.
  test::TempDir dir;
  test::write_file(dir / "in.bin", "abc");
  Job job;
  job.on_sample = [&](const JobSample& s) {
    if (s.phase == JobPhase::WriteMetadata && s.finished) job.stop = true;
  };
  EXPECT_TRUE(file_image_job(dir / "in.bin", dir / "out.gz", ImageFormat::Gzip, 1 << 20, job.ctx));
}

TEST(FileImageJob, ASidecarThatAppearsBeforePublicationStopsIt) {
  test::TempDir dir;
  test::write_file(dir / "in.bin", mixed_text(kMiB4 + 9));
  const fs::path output = dir / "disk.img.zst";
  Job job;
  job.on_sample = [&](const JobSample& s) {
    // The unfinished Publish sample marks the start of that phase. The check for existing names
    // has passed by then, so the file lands between that check and the publication.
    if (s.phase == JobPhase::Publish && !s.finished) test::write_file(output.string() + ".meta.ini", "other");
  };
  auto r = file_image_job(dir / "in.bin", output, ImageFormat::Zstandard, 1 << 20, job.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_TRUE(r.error().message().starts_with(
      "image metadata publication failed; metadata and the partition-table reference may remain without the image: "))
      << r.error().message();
  // No temporary is left behind and the stranger is untouched.
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"in.bin", "disk.img.zst.meta.ini"}));
  EXPECT_EQ(test::read_file(output.string() + ".meta.ini"), "other");

  // The image name taken at the last moment: the sidecars stay, as the message says.
  test::TempDir dir2;
  test::write_file(dir2 / "in.bin", "abc");
  const fs::path output2 = dir2 / "disk.img.lz4";
  Job job2;
  job2.on_sample = [&](const JobSample& s) {
    if (s.phase == JobPhase::Publish && !s.finished) test::write_file(output2, "other");
  };
  auto r2 = file_image_job(dir2 / "in.bin", output2, ImageFormat::Lz4, 1 << 20, job2.ctx);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().message().starts_with("image publication failed; its metadata remains at " +
                                              output2.string() + ".meta.ini and the image may or may not have been published: "))
      << r2.error().message();
  // Both sidecars are present beside the foreign image, which shows that they take their final
  // names before the image does.
  EXPECT_EQ(listing(dir2.path()),
            (std::set<std::string>{"in.bin", "disk.img.lz4", "disk.img.lz4.meta.ini", "disk.img.lz4.seek"}));
  EXPECT_EQ(test::read_file(output2), "other");
}

TEST(FileImageJob, ClockBeforeTheEpochIsRefused) {
  test::TempDir dir;
  test::write_file(dir / "in.bin", "abc");
  Job job;
  // Overrides the time set by the Job constructor with one five seconds before 1970.
  job.clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  auto r = file_image_job(dir / "in.bin", dir / "out.img", ImageFormat::Raw, 1 << 20, job.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "system clock is before the Unix epoch");
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"in.bin"}));
}

TEST(ImageCreate, SmallHelpers) {
  std::vector<std::uint8_t> buf(10, 0);
  const std::vector<std::uint8_t> range{1, 2, 3, 4};
  // The read covers offsets 100 to 109 and the range 108 to 111. Only 108 and 109 overlap, so 1
  // and 2 land in the last two bytes and 3 and 4 are dropped.
  byte_range_overlay(buf, 100, 10, 108, range);  // the range starts inside the read
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
  // Now the range covers 98 to 101; its first two bytes lie before the read, so 3 and 4 land at
  // indexes 0 and 1.
  byte_range_overlay(buf, 100, 10, 98, range);  // and ends inside it
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[1], 4);
  byte_range_overlay(buf, 100, 10, 200, range);  // apart
  // The byte 0xff cannot occur anywhere in valid UTF-8.
  EXPECT_EQ(sfdisk_text_to_string("\xff").error().message(), "sfdisk formatter produced invalid UTF-8");
  EXPECT_EQ(sfdisk_text_sha256(std::string("abc")), sha256_hex_of_text("abc"));
  // A missing text gives no digest, as opposed to the digest of an empty text.
  EXPECT_FALSE(sfdisk_text_sha256(std::nullopt));
}

}  // namespace
}  // namespace morva::imaging
