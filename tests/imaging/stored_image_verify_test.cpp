// labels: unit
#include "imaging/stored_image_verify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/cancellation.hpp"
#include "imaging/image_set_fixture.hpp"
#include "imaging/job_recorder.hpp"
#include "platform/file_input.hpp"

namespace morva::imaging {
namespace {


using test::Bytes;

using Recorder = test::JobRecorder;

// Builds gzip images with different sidecar files beside them and checks when verification accepts
// an image, which digest it reports and whether it hashed at all. make() turns a Sidecars value
// into fixture options, and the entry points for re-check, job, workspace and backup are then run
// on the result. A JobRecorder supplies the context for the first two and collects progress
// samples, so counting HashVerify samples tells whether a digest pass took place. Several tests
// also check that the open file is back at offset 0 afterwards.
enum class Sidecars { V1Metadata, V2IntegrityNone, ManifestOnly, Nothing };

// Both metadata kinds write a metadata file and differ only in integrity_none; Nothing leaves
// every sidecar option off. Names must differ within one directory, or a later set would land on
// an earlier one.
test::ImageSet make(const test::TempDir& dir, Sidecars kind, const std::string& name, const Bytes& data) {
  test::ImageSetOptions o;
  o.format = ImageFormat::Gzip;
  o.seek = false;
  o.metadata = kind == Sidecars::V1Metadata || kind == Sidecars::V2IntegrityNone;
  o.integrity_none = kind == Sidecars::V2IntegrityNone;
  o.manifest = kind == Sidecars::ManifestOnly;
  return test::make_image_set(dir / name, data, o);
}

TEST(StoredImageVerify, PolicyMatrix) {
  test::TempDir dir;
  const Bytes data = test::image_sample(3'000'000);
  // The last two columns differ in one row only: Nothing with AcceptMissing runs a digest pass but
  // has no stored digest to compare with, so the re-check reports none. For accepted rows kind and
  // message are not read.
  struct Row {
    Sidecars sidecars;
    HashPolicy policy;
    bool ok;
    ErrorKind kind;
    const char* message;
    bool digest_reported;  // the re-check report carries the stored digest
    bool hashed;           // a digest pass ran
  } rows[] = {
      {Sidecars::V1Metadata, HashPolicy::Verify, true, {}, "", true, true},
      {Sidecars::V1Metadata, HashPolicy::AcceptMissing, true, {}, "", true, true},
      {Sidecars::V1Metadata, HashPolicy::Skip, true, {}, "", false, false},
      {Sidecars::V2IntegrityNone, HashPolicy::Verify, false, ErrorKind::NotFound,
       "image metadata declares that SHA-256 hashes are unavailable", false, false},
      {Sidecars::V2IntegrityNone, HashPolicy::AcceptMissing, true, {}, "", false, false},
      {Sidecars::V2IntegrityNone, HashPolicy::Skip, true, {}, "", false, false},
      {Sidecars::ManifestOnly, HashPolicy::Verify, true, {}, "", true, true},
      {Sidecars::ManifestOnly, HashPolicy::AcceptMissing, true, {}, "", true, true},
      {Sidecars::ManifestOnly, HashPolicy::Skip, true, {}, "", false, false},
      {Sidecars::Nothing, HashPolicy::Verify, false, ErrorKind::NotFound, "required SHA-256 manifest is missing", false,
       false},
      {Sidecars::Nothing, HashPolicy::AcceptMissing, true, {}, "", false, true},
      {Sidecars::Nothing, HashPolicy::Skip, true, {}, "", false, false},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE("row " + std::to_string(i));
    // The index is raised here, after the trace text has used it, so row 0 works on image0.dd.gz.
    auto set = make(dir, row.sidecars, "image" + std::to_string(i++) + ".dd.gz", data);
    Recorder rec;
    auto report = stored_image_recheck(set.image, row.policy, rec.context());
    // The error text is built only for a failed report, because a successful one holds no error to
    // ask for.
    ASSERT_EQ(bool(report), row.ok) << (report ? "" : report.error().message());
    if (!row.ok) {
      EXPECT_EQ(report.error().kind(), row.kind);
      EXPECT_EQ(report.error().message(), row.message);
      continue;
    }
    EXPECT_EQ(report->stored_sha256.has_value(), row.digest_reported);
    if (row.digest_reported) {
      // The digest is over the stored, compressed bytes and not over the data inside them.
      EXPECT_EQ(*report->stored_sha256, sha256_digest_hex(sha256(set.stored)));
    }
    // Samples of this phase are the evidence of hashing, so rows with Skip or integrity none must
    // produce none.
    EXPECT_EQ(rec.count(JobPhase::HashVerify) > 0, row.hashed);

    if (row.policy == HashPolicy::Skip) continue;
    // The job instance leaves the file at offset 0 after a pass or the shortcut.
    auto file = *platform::input_file_open_regular(set.image);
    ASSERT_EQ(lseek(file.fd(), 0, SEEK_SET), 0);
    Recorder again;
    // The same image and policy now go through the job instance, which works on a descriptor that
    // is already open.
    auto v = stored_image_verify(set.image, file.fd(), row.policy, again.context());
    ASSERT_TRUE(v) << v.error().message();
    // The job instance keeps two facts apart. For Nothing with AcceptMissing it returns the digest
    // it computed but leaves verified false, where the re-check reported no digest.
    EXPECT_EQ(v->verified, row.digest_reported);
    EXPECT_EQ(v->stored_sha256.has_value(), row.hashed);
    // Seeking by 0 from the current position only reads the offset; it must be 0 so that the next
    // reader starts at the beginning of the image.
    EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), 0);
    // Integrity none still counts as metadata: the variant holds ImageMetadata although no hash is
    // available.
    EXPECT_EQ(std::holds_alternative<ImageMetadata>(v->sidecars),
              row.sidecars == Sidecars::V1Metadata || row.sidecars == Sidecars::V2IntegrityNone);
  }
}

TEST(StoredImageVerify, MismatchesAreRefused) {
  test::TempDir dir;
  const Bytes data = test::image_sample(2'000'000);
  Recorder rec;
  // One tampered byte.
  auto meta = make(dir, Sidecars::V1Metadata, "a.dd.gz", data);
  Bytes stored = meta.stored;
  // Changes one bit and keeps the length, so the stored_size comparison passes and the digest has
  // to catch it.
  stored[stored.size() / 2] ^= 1;
  test::write_file(meta.image, test::as_text(stored));
  auto r = stored_image_recheck(meta.image, HashPolicy::Verify, rec.context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SHA-256 metadata does not match the stored image");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  auto manifest = make(dir, Sidecars::ManifestOnly, "b.dd.gz", data);
  test::write_file(manifest.image, test::as_text(stored));
  // AcceptMissing excuses an absent digest only. A manifest that is present and does not match is
  // refused as it is with Verify.
  EXPECT_EQ(stored_image_recheck(manifest.image, HashPolicy::AcceptMissing, rec.context()).error().message(),
            "SHA-256 manifest does not match the stored image");

  // One byte longer than stored_size: refused before any hashing, also with Skip.
  auto longer = make(dir, Sidecars::V1Metadata, "c.dd.gz", data);
  Bytes plus = longer.stored;
  plus.push_back(0);
  test::write_file(longer.image, test::as_text(plus));
  for (HashPolicy p : {HashPolicy::Verify, HashPolicy::Skip}) {
    Recorder fresh;
    auto e = stored_image_recheck(longer.image, p, fresh.context());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "image metadata stored_size does not match the stored image");
    // No hash samples at all means that the size comparison came first.
    EXPECT_EQ(fresh.count(JobPhase::HashVerify), 0);
  }

  // Metadata naming another compression than the stream has.
  auto other = make(dir, Sidecars::V1Metadata, "d.img", data);
  auto m = other.metadata;
  // Only the declared compression changes; the stored stream is still the gzip one that make()
  // wrote, and the name d.img carries no compression suffix.
  m.compression = ImageFormat::Zstandard;
  test::write_file(other.image.string() + ".meta.ini", image_metadata_to_text(m));
  EXPECT_EQ(stored_image_recheck(other.image, HashPolicy::Verify, rec.context()).error().message(),
            "image metadata compression does not match the stored image");

  // A partition-table reference file is not an image.
  EXPECT_EQ(stored_image_recheck(dir / "disk.img.sfdisk", HashPolicy::Verify, rec.context()).error().message(),
            "a partition-table reference file is not a disk image");
}

TEST(StoredImageVerify, CancellationPayloads) {
  test::TempDir dir;
  const Bytes data = test::image_sample(6'000'000);
  auto set = make(dir, Sidecars::V1Metadata, "image.dd.gz", data);
  for (bool mid_pass : {false, true}) {
    // Stopped before the start, or by the stop-checksum flag once the digest pass reported.
    Recorder rec;
    // The callback raises the flag from inside the pass, at the first HashVerify sample. It holds
    // rec by reference, which works because rec outlives the call below.
    if (mid_pass)
      rec.on_sample = [&rec](const JobSample& s) {
        if (s.phase == JobPhase::HashVerify) rec.stop_checksum = true;
      };
    else
      rec.cancel = true;
    auto r = stored_image_recheck(set.image, HashPolicy::Verify, rec.context());
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_verification_cancelled(r.error())) << r.error().message();
    EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
  }
  Recorder rec;
  rec.cancel = true;
  // Skip has no verification to stop, so the same cancel flag comes back as a cancelled operation
  // and not as a cancelled verification.
  auto skip = stored_image_recheck(set.image, HashPolicy::Skip, rec.context());
  ASSERT_FALSE(skip);
  EXPECT_TRUE(is_operation_cancelled(skip.error()));

  // The workspace and backup instances take a bare atomic flag in place of a recorder context. It
  // is already set, so both must report a cancelled verification.
  std::atomic<bool> cancel{true};
  SharedProgress progress;
  auto file = *platform::input_file_open_regular(set.image);
  auto w = stored_image_verify_workspace(set.image, file.fd(), cancel, progress);
  ASSERT_FALSE(w);
  EXPECT_TRUE(is_verification_cancelled(w.error()));
  EXPECT_TRUE(is_verification_cancelled(stored_image_verify_backup(set.image, cancel).error()));
}

TEST(StoredImageVerify, WorkspaceAndBackupInstances) {
  test::TempDir dir;
  const Bytes data = test::image_sample(2'500'000);
  std::atomic<bool> cancel{false};
  auto set = make(dir, Sidecars::V1Metadata, "image.dd.gz", data);
  // Worked out from the bytes in memory, independent of the calls under test, and expected from
  // both instances.
  const std::string digest = sha256_digest_hex(sha256(set.stored));
  SharedProgress progress;
  auto file = *platform::input_file_open_regular(set.image);
  auto w = stored_image_verify_workspace(set.image, file.fd(), cancel, progress);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->verified);
  EXPECT_EQ(w->stored_sha256, digest);
  auto counts = shared_progress_get(progress);
  ASSERT_TRUE(counts);
  // Progress counts stored bytes, so done and total both end at the compressed size and not at the
  // 2,500,000 bytes of data.
  EXPECT_EQ(counts->done, set.stored.size());
  EXPECT_EQ(counts->total, set.stored.size());
  EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), 0);
  auto b = stored_image_verify_backup(set.image, cancel);
  ASSERT_TRUE(b) << b.error().message();
  // The backup instance returns the digest text itself, without a report around it.
  EXPECT_EQ(*b, digest);

  // The workspace always demands a trusted digest.
  auto none = make(dir, Sidecars::V2IntegrityNone, "none.dd.gz", data);
  auto nf = *platform::input_file_open_regular(none.image);
  auto n = stored_image_verify_workspace(none.image, nf.fd(), cancel, progress);
  ASSERT_FALSE(n);
  // Metadata that declares its hashes unavailable ends here as it does under the Verify policy:
  // NotFound, not a mismatch.
  EXPECT_EQ(n.error().kind(), ErrorKind::NotFound);
  auto bare = make(dir, Sidecars::Nothing, "bare.dd.gz", data);
  EXPECT_EQ(stored_image_verify_backup(bare.image, cancel).error().message(), "required SHA-256 manifest is missing");
  // x.sfdisk is never created, so the refusal depends on the name and comes before the file is
  // opened.
  EXPECT_EQ(stored_image_verify_backup(dir / "x.sfdisk", cancel).error().message(),
            "a partition-table reference file is not a disk image");
}

TEST(StoredImageVerify, DigestPassReportsEveryMebibyte) {
  test::TempDir dir;
  // 3,145,733 bytes: the samples stand at 1048576, 2097152, 3145728 and 3145733, and a finished
  // sample repeats the last figure.
  const Bytes data = test::image_sample(3 * 1048576 + 5);
  // A plain file without sidecars is enough, since this function hashes a descriptor and looks for
  // nothing beside it.
  test::write_file(dir / "f", test::as_text(data));
  auto file = *platform::input_file_open_regular(dir / "f");
  Recorder rec;
  auto d = stored_file_sha256_job(file.fd(), JobPhase::HashRecheck, rec.context());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, sha256_digest_hex(sha256(data)));
  ASSERT_EQ(rec.samples.size(), 5u);  // four reads, then the finished sample
  EXPECT_EQ(rec.samples[0].done, 1048576u);
  EXPECT_TRUE(rec.samples.back().finished);
  EXPECT_EQ(rec.samples.back().done, data.size());
  EXPECT_EQ(rec.samples.back().total, data.size());
  // The phase given by the caller is passed through to the samples, so one digest routine can
  // report under different job phases.
  EXPECT_EQ(rec.samples.back().phase, JobPhase::HashRecheck);
  EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), 0);
}

}  // namespace
}  // namespace morva::imaging
