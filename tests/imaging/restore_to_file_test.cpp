// labels: unit
#include "imaging/restore_to_file.hpp"
#include "imaging/stored_image_verify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/cancellation.hpp"
#include "imaging/image_set_fixture.hpp"
#include "imaging/job_recorder.hpp"
#include "support/process.hpp"

namespace morva::imaging {
namespace {


using test::Bytes;

using Recorder = test::JobRecorder;

// Only the image set's own files are left in the folder: no target, no temporary.
void expect_only(const std::filesystem::path& dir, std::size_t files) {
  // Counts the direct entries of the folder. The total catches a leftover target, and the name
  // test says so plainly when the leftover is a temporary file.
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    ++n;
    EXPECT_EQ(e.path().string().find(".incomplete"), std::string::npos) << e.path();
  }
  EXPECT_EQ(n, files);
}

// Runs one sample through the four formats. The size is 9 * 1048576 + 777 = 9437961 bytes, so with
// blocks of 1 MiB the copy ends in a short block of 777 bytes.
TEST(RestoreToFile, EveryCodecRestoresTheOriginal) {
  test::TempDir dir;
  const Bytes data = test::image_sample(9 * 1048576 + 777);
  for (ImageFormat f : {ImageFormat::Raw, ImageFormat::Gzip, ImageFormat::Zstandard, ImageFormat::Lz4}) {
    SCOPED_TRACE(std::string(image_format_word(f)));
    // Raw gets no extra extension, the other formats get zst, gz or lz4. The extension has to fit
    // the stream, as a mismatch is refused.
    const std::string ext = f == ImageFormat::Raw ? "" : "." + std::string(image_format_word(f) == "zstandard" ? "zst" : f == ImageFormat::Gzip ? "gz" : "lz4");
    auto set = test::make_image_set(dir / ("image.dd" + ext), data, {.format = f});
    // Each format gets its own target name, because a restore refuses a target that already
    // exists.
    auto target = dir / ("restored-" + std::string(image_format_word(f)) + ".raw");
    auto original = dir / ("original-" + std::string(image_format_word(f)));
    test::write_file(original, test::as_text(data));
    Recorder rec;
    auto report = restore_to_file(set.image, target, 1 << 20, HashPolicy::Verify, rec.context());
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(test::run_ok({"cmp", original.string(), target.string()}));
    // This digest covers the file as stored, so for a compressed image it differs from the digest
    // of the restored data.
    EXPECT_EQ(report->stored_sha256, sha256_digest_hex(sha256(set.stored)));
    EXPECT_TRUE(report->image_digest_verified);
    EXPECT_FALSE(report->verification_skipped);
    // In this report original_size is the size of the image file that was read, not of the decoded
    // data. The decoded size is in written_bytes.
    EXPECT_EQ(report->original_size, set.stored.size());
    EXPECT_EQ(report->stored_size, set.stored.size());
    EXPECT_EQ(report->written_bytes, data.size());
    EXPECT_EQ(report->format, f);
    EXPECT_FALSE(report->sfdisk_reference);
    // Phases in the order the window shows them.
    std::vector<JobPhase> order;
    // Joins neighbouring samples of one phase into one entry, which leaves the order of the phases
    // whatever the number of samples.
    for (auto& s : rec.samples)
      if (order.empty() || order.back() != s.phase) order.push_back(s.phase);
    EXPECT_EQ(order, (std::vector<JobPhase>{JobPhase::HashVerify, JobPhase::ImageCopy, JobPhase::Flush,
                                             JobPhase::HashRecheck, JobPhase::Publish}));
    for (auto& s : rec.samples)
      if (s.phase == JobPhase::ImageCopy) {
        EXPECT_LE(s.done, s.total);
      }
  }
}

// Without hashing there is no pass before the copy and none after it, which shows as zero samples
// in both hash phases.
TEST(RestoreToFile, SkipReadsTheImageOnce) {
  test::TempDir dir;
  const Bytes data = test::image_sample(3'000'000);
  auto set = test::make_image_set(dir / "image.dd.lz4", data, {.format = ImageFormat::Lz4});
  Recorder rec;
  auto report = restore_to_file(set.image, dir / "out", 65536, HashPolicy::Skip, rec.context());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->stored_sha256);
  EXPECT_TRUE(report->verification_skipped);
  EXPECT_FALSE(report->image_digest_verified);
  EXPECT_EQ(rec.count(JobPhase::HashVerify), 0);
  EXPECT_EQ(rec.count(JobPhase::HashRecheck), 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of three million
  // bytes.
  EXPECT_TRUE(test::read_file(dir / "out") == test::as_text(data));
}

TEST(RestoreToFile, ImageChangedDuringTheRestoreIsDetected) {
  test::TempDir dir;
  const Bytes data = test::image_sample(8u << 20);
  // Only the manifest is written beside the image, so the folder holds two files before the
  // restore starts.
  auto set = test::make_image_set(dir / "image.dd", data, {.format = ImageFormat::Raw, .metadata = false, .manifest = true});
  Recorder rec;
  bool changed = false;
  rec.on_sample = [&](const JobSample& s) {
    // Once the first blocks were copied, rewrite byte 0 in place.
    if (s.phase == JobPhase::ImageCopy && s.done >= (2u << 20) && !changed) {
      // Opened without truncation, so the size and the file itself stay the same and only the
      // content differs. The XOR with 0xff flips each bit, so the new byte cannot equal the old
      // one.
      int fd = ::open(set.image.c_str(), O_WRONLY);
      std::uint8_t b = data[0] ^ 0xff;
      ASSERT_EQ(pwrite(fd, &b, 1, 0), 1);
      close(fd);
      changed = true;
    }
  };
  auto report = restore_to_file(set.image, dir / "out.raw", 1 << 20, HashPolicy::Verify, rec.context());
  // Confirms that the callback did its work. Otherwise the failure below could have some other
  // cause.
  ASSERT_TRUE(changed);
  ASSERT_FALSE(report);
  // Byte 0 was hashed and copied before it changed, so the copy itself has no sign of trouble. The
  // second hash of the image, after the copy, is what differs.
  EXPECT_EQ(report.error().message(), "SHA-256 image changed while it was being restored");
  EXPECT_EQ(report.error().kind(), ErrorKind::InvalidData);
  expect_only(dir.path(), 2);  // the image and its manifest
}

TEST(RestoreToFile, RefusalsLeaveNothingBehind) {
  test::TempDir dir;
  const Bytes data = test::image_sample(2'000'000);
  Recorder rec;
  // A target that exists is refused before the image is opened (here it does not even exist).
  test::write_file(dir / "exists", "x");
  // The image is missing as well, so the message shows which check comes first.
  auto e = restore_to_file(dir / "missing.dd", dir / "exists", 65536, HashPolicy::Verify, rec.context());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "output already exists; refusing to overwrite");
  std::filesystem::remove(dir / "exists");

  // A raw image with neither metadata nor manifest.
  test::write_file(dir / "bare.img", test::as_text(data));
  // Verify needs a recorded hash, and finding none is NotFound and not a mismatch. The target must
  // not be created in that case.
  auto verify = restore_to_file(dir / "bare.img", dir / "t1", 65536, HashPolicy::Verify, rec.context());
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir / "t1"));
  auto accept = restore_to_file(dir / "bare.img", dir / "t2", 65536, HashPolicy::AcceptMissing, rec.context());
  ASSERT_TRUE(accept) << accept.error().message();
  // AcceptMissing still computes and reports the hash of the image, but with nothing to compare it
  // to the digest does not count as verified.
  EXPECT_EQ(accept->stored_sha256, sha256_digest_hex(sha256(data)));
  EXPECT_FALSE(accept->image_digest_verified);
  auto skip = restore_to_file(dir / "bare.img", dir / "t3", 65536, HashPolicy::Skip, rec.context());
  ASSERT_TRUE(skip);
  EXPECT_FALSE(skip->stored_sha256);
  EXPECT_TRUE(test::read_file(dir / "t2") == test::as_text(data));
  EXPECT_TRUE(test::read_file(dir / "t3") == test::as_text(data));

  // Metadata whose original_size is off by one either way.
  test::TempDir sub;
  // With data of 2000000 bytes, +1 makes the metadata claim 2000001 and the decoder ends one byte
  // short. With -1 it claims 1999999 and the output runs over. The two cases have different
  // messages.
  for (int delta : {1, -1}) {
    auto set = test::make_image_set(sub / ("image" + std::to_string(delta + 1) + ".dd.zst"), data, {.seek = false});
    auto m = set.metadata;
    m.original_size += delta;
    test::write_file(set.image.string() + ".meta.ini", image_metadata_to_text(m));
    auto r = restore_to_file(set.image, sub / "out", 65536, HashPolicy::Verify, rec.context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), delta > 0 ? "decoded output size does not match image metadata original_size"
                                             : "decoded output exceeds image metadata original_size");
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_FALSE(std::filesystem::exists(sub / "out"));
  }
  // Two image sets were made, each with two files, so four entries mean that neither failed
  // restore left anything behind.
  expect_only(sub.path(), 4);

  // Wrong decoded digest.
  auto set = test::make_image_set(sub / "digest.dd.gz", data, {.format = ImageFormat::Gzip, .seek = false});
  auto m = set.metadata;
  // Has the length of a SHA-256 in hex but not the value of this data. The sizes still agree, so
  // the restore gets as far as comparing digests.
  m.original_sha256 = std::string(64, '0');
  test::write_file(set.image.string() + ".meta.ini", image_metadata_to_text(m));
  EXPECT_EQ(restore_to_file(set.image, sub / "out", 65536, HashPolicy::Verify, rec.context()).error().message(),
            "decoded output SHA-256 does not match image metadata original_sha256");
  // A stream under another compression's name.
  test::write_file(sub / "mislabelled.dd.gz", test::as_text(*zstd_frame_encode(data)));
  // Skip turns off the hash checks only. The stream header is still compared with the extension,
  // here zstd data under a gz name.
  EXPECT_EQ(restore_to_file(sub / "mislabelled.dd.gz", sub / "out", 65536, HashPolicy::Skip, rec.context())
                .error()
                .message(),
            "compressed image extension does not match its stream header");
  EXPECT_FALSE(std::filesystem::exists(sub / "out"));
}

TEST(RestoreToFile, CancellationKinds) {
  test::TempDir dir;
  const Bytes data = test::image_sample(6'000'000);
  auto set = test::make_image_set(dir / "image.dd.zst", data, {.seek = false});
  // The stop is requested at once, or when a phase reports for the first time.
  struct Row {
    // verification says which of the two cancellation kinds is expected: true for a stop during a
    // hash pass, false for one during the copy.
    HashPolicy policy;
    std::optional<JobPhase> at;
    bool verification;
  } rows[] = {{HashPolicy::Verify, std::nullopt, true},
              {HashPolicy::Verify, JobPhase::HashVerify, true},
              {HashPolicy::Verify, JobPhase::ImageCopy, false},
              {HashPolicy::Verify, JobPhase::HashRecheck, true},
              {HashPolicy::Skip, std::nullopt, false},
              {HashPolicy::Skip, JobPhase::ImageCopy, false}};
  // A stop requested before the start takes the kind of the first pass. Under Verify that is the
  // hash pass, under Skip it is the copy, so the two rows without a phase differ.
  for (auto row : rows) {
    SCOPED_TRACE(row.at ? int(*row.at) : -1);
    Recorder rec;
    // Set before the call when the row names no phase. Otherwise the callback below sets it on the
    // first sample of that phase.
    rec.cancel = !row.at;
    rec.on_sample = [&](const JobSample& s) {
      if (row.at && s.phase == *row.at) rec.cancel = true;
    };
    auto r = restore_to_file(set.image, dir / "out", 1 << 20, row.policy, rec.context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
    // The kind is Interrupted in each row, so the two predicates are what tells the cases apart,
    // and exactly one of them must hold.
    EXPECT_EQ(is_verification_cancelled(r.error()), row.verification) << r.error().message();
    EXPECT_EQ(is_operation_cancelled(r.error()), !row.verification);
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
  expect_only(dir.path(), 2);
}

TEST(RestoreToFile, RunAsAJobKind) {
  test::TempDir dir;
  const Bytes data = test::image_sample(5'000'000);
  auto set = test::make_image_set(dir / "image.dd.gz", data, {.format = ImageFormat::Gzip});
  JobProgress progress;
  JobProgressSink sink(progress);
  // Two separate flags: the first cancels the job, the second stops the checksum work. Only the
  // second is set in this test.
  std::atomic<bool> cancel{false}, stop_checksum{false};
  ImageJobContext job;
  job.flags = {&cancel, &stop_checksum};
  job.report = [&sink](const JobSample& s) { sink.report(s); };
  auto report = restore_to_file_job(RestoreToFileRequest{set.image, dir / "out", 1 << 20, HashPolicy::Verify}, job);
  ASSERT_TRUE(report) << report.error().message();
  auto state = job_progress_snapshot(progress);
  ASSERT_TRUE(state);
  std::vector<JobPhase> phases;
  // The history must hold finished phases only, so a phase that never sent its final sample would
  // show up here.
  for (auto& [sample, elapsed] : state->history) {
    phases.push_back(sample.phase);
    EXPECT_TRUE(sample.finished) << int(sample.phase);
  }
  // The job adds PrepareEndpoints in front of the five phases that a direct call to
  // restore_to_file reports.
  EXPECT_EQ(phases, (std::vector<JobPhase>{JobPhase::PrepareEndpoints, JobPhase::HashVerify, JobPhase::ImageCopy,
                                            JobPhase::Flush, JobPhase::HashRecheck, JobPhase::Publish}));
  EXPECT_EQ(state->phases[6].last->first.secondary, data.size());

  // Stays set for both calls below. The restore reports a cancelled verification, while the
  // recheck, under the same flag, reports a cancelled operation.
  stop_checksum = true;
  // Uses a new target name because "out" exists by now and would be refused before the flag
  // mattered.
  auto stopped = restore_to_file_job(RestoreToFileRequest{set.image, dir / "again", 1 << 20, HashPolicy::Verify}, job);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is_verification_cancelled(stopped.error()));
  auto recheck = recheck_job(RecheckRequest{set.image, HashPolicy::Skip}, job);
  ASSERT_FALSE(recheck);
  EXPECT_TRUE(is_operation_cancelled(recheck.error()));
}

}  // namespace
}  // namespace morva::imaging
