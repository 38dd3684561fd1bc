// labels: unit root
// The restore's refusals at its edges: a GPT header at another sector size
// than the destination's, an image file that shrinks while its stored digest
// is computed, and a decoded stream that ends inside a logical sector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/disk_write_fixture.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/image_create.hpp"
#include "imaging/restore_to_disk.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;
using test::DiskSet;

// Drives the restore into its refusals and checks both the error and what the destination holds
// afterwards. The probe test needs only a buffer in memory; the others build a GPT source, capture
// it to an image and restore it onto DiskSet disks. Destinations get random bytes at their start
// and are hashed before the job, so an unchanged hash proves that a refusal came before any write.
// Job samples serve as the clock: they trigger the shortening of an image, or record which phases
// ran.
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kSourceBytes = 48 * kMiB;

// Returns an empty path if the source cannot be opened. The metadata is left beside the image as
// the image's path plus ".meta.ini", which the tests below read or deliberately leave behind.
std::string image_of(const std::string& file, unsigned sector, const fs::path& out, ImageFormat format) {
  auto source = disk::FilePartitionSource::open(file);
  EXPECT_TRUE(source) << source.error().message();
  if (!source) return {};
  ImageJobContext ctx;
  auto report = partition_boundary_image_of_source(*source, sector, out, format, 4 * kMiB, ctx);
  EXPECT_TRUE(report) << report.error().message();
  return out.string();
}

TEST(GptHeaderProbe, HeaderOnlyAtTheDestinationsSectorSizePasses) {
  struct Case {
    std::vector<std::size_t> headers;  // offsets of "EFI PART" in the head
    std::size_t head_bytes;
    std::uint64_t destination_sector;
    bool refused;
  };
  // A header sits one sector into the disk, so its offset gives the sector size it was written
  // for. With a 512-byte destination, a signature at 512 passes and one at 4096 is refused; with
  // both present the foreign one decides, and the restore is refused.
  const Case cases[] = {
      {{}, 128 * 1024, 512, false},
      {{512}, 128 * 1024, 512, false},
      {{4096}, 128 * 1024, 4096, false},
      {{4096}, 128 * 1024, 512, true},
      {{512}, 128 * 1024, 4096, true},
      {{1024}, 128 * 1024, 512, true},
      {{65536}, 128 * 1024, 512, true},
      {{512, 4096}, 128 * 1024, 512, true},
      // A head too short to hold the eight bytes at 4096 is not looked at there.
      {{}, 4096 + 7, 512, false},
      // A signature at an offset that is no sector size is no header.
      {{3072}, 128 * 1024, 512, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The filler holds no signature, so the probe can find only those placed by the next line.
    std::vector<std::uint8_t> head(c.head_bytes, 0xa5);
    for (std::size_t at : c.headers) std::memcpy(head.data() + at, "EFI PART", 8);
    const Status r = gpt_header_sector_probe(head, c.destination_sector);
    // r is false on refusal, so !r is compared with the expected refusal; the index in the message
    // names the failing row.
    EXPECT_EQ(!r, c.refused) << i;
    if (!r) {
      EXPECT_EQ(r.error().message(), "GPT header sector size differs from destination; refusing restore before writes");
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

TEST(RestoreEdges, FourKibibyteGptImageIsRefusedOnA512ByteDiskAndRestoredOnA4096ByteDisk) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("probe-src", kSourceBytes, false, 4096);
  set.add("probe-512", kSourceBytes, true, 512);
  set.add("probe-4k", kSourceBytes, true, 4096);
  ASSERT_TRUE(test::make_gpt_source(src, 4096));
  const std::string with_metadata = image_of(src, 4096, set.dir.path() / "probe.dd.zst", ImageFormat::Zstandard);
  // A copy without its metadata reaches the probe on a 512-byte disk (the
  // metadata's sector size would refuse it earlier).
  const fs::path bare = set.dir.path() / "bare.dd.zst";
  // Copies the image file alone; its metadata stays behind under the old name.
  fs::copy_file(with_metadata, bare);
  // Must come before the hash below. A write to the start of the disk would replace random bytes
  // and so change the hash.
  for (std::size_t i = 1; i < 3; ++i) test::pwrite_file(set.disks[i].backing, 0, test::random_bytes(2 * kMiB, 60 + i));
  ASSERT_TRUE(set.attach());
  const std::string before = test::sha256_of_file(set.disks[1].backing);
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    {
      auto d = set.local(1);
      ASSERT_TRUE(d);
      // The bare copy has no metadata beside it, hence AcceptMissing here and Verify for the full
      // image.
      auto r = restore_to_disk(bare, *d, kMiB, HashPolicy::AcceptMissing, {false, false, true}, [] { return false; },
                               {});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "GPT header sector size differs from destination; refusing restore before writes");
    }
    {
      auto d = set.local(2);
      ASSERT_TRUE(d);
      auto r = restore_to_disk(with_metadata, *d, kMiB, HashPolicy::Verify, {false, true, true}, [] { return false; },
                               {});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->complete);
    }
  });
  ASSERT_EQ(status, 0);
  // The hash covers the whole backing file, so this rules out a write anywhere on the disk and not
  // just in its first sectors.
  EXPECT_EQ(test::sha256_of_file(set.disks[1].backing), before);
  auto v = test::run_child({"sgdisk", "-v", set.device(2)});
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  test::expect_gpt_source_ext4_clean(set.disks[2].backing, 4096);
}

// Shortens a file once, the first time the job reports `phase`.
class ImageShortener {
 public:
  ImageShortener(std::string path, JobPhase phase, std::uint64_t length)
      : path_(std::move(path)), phase_(phase), length_(length) {}
  DiskJobReport sink() {
    // Holds a pointer to the object, so the shortener must outlive the job it is passed to.
    return [this](const JobSample& s) {
      if (s.phase != phase_ || done_) return;
      // Set before the truncation, so that a failed attempt is not repeated on the next sample.
      done_ = true;
      // A fatal assertion here returns only from the lambda; the job itself runs on.
      ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(length_)), 0) << path_;
    };
  }
  // Lets a test prove that the phase was reached. Without this check, a job refused for another
  // reason could pass as one that noticed the cut.
  bool done() const { return done_; }

 private:
  std::string path_;
  JobPhase phase_;
  // The new length in bytes. It has to be below the file's current size, since truncate would
  // otherwise extend the file.
  std::uint64_t length_;
  bool done_ = false;
};

TEST(RestoreEdges, ImageThatShrinksOrEndsInsideASectorIsRefused) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("edge-src", kSourceBytes, false);
  set.add("edge-dst", kSourceBytes, true);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  test::pwrite_file(set.disks[1].backing, 0, test::random_bytes(2 * kMiB, 71));
  ASSERT_TRUE(set.attach());
  const std::string compressed = image_of(src, 512, set.dir.path() / "edge.dd.zst", ImageFormat::Zstandard);
  const std::string raw = image_of(src, 512, set.dir.path() / "edge.dd", ImageFormat::Raw);
  // Taken before any cut, as it sets the length to cut to.
  const std::uint64_t compressed_size = fs::file_size(compressed);
  // More than 524288 bytes, so cutting to half removes over 262144 bytes and leaves at least as
  // many.
  ASSERT_GT(compressed_size, 4 * 131072u);
  const std::string before = test::sha256_of_file(set.disks[1].backing);
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto d = set.local(1);
    ASSERT_TRUE(d);
    {
      // Cut to half while the stored digest is computed, after validation.
      ImageShortener cut(compressed, JobPhase::HashVerify, compressed_size / 2);
      // The options ask for validation and Verify asks for the digest, so the job passes over the
      // full image once before the file is cut under it.
      auto r = restore_to_disk(compressed, *d, kMiB, HashPolicy::Verify, {false, false, true}, [] { return false; },
                               cut.sink());
      EXPECT_TRUE(cut.done());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "image changed during validation");
      EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
    }
    // Has to run before the next block, which does write to this disk.
    EXPECT_EQ(test::sha256_of_file(set.device(1)), before) << "nothing is written before the stored digest is proven";
    {
      // A raw image restored without validation or digests, cut inside a
      // sector when the writing begins: the stream ends on a partial sector.
      ImageShortener cut(raw, JobPhase::DiskWrite, 4 * kMiB + 100);
      auto r = restore_to_disk(raw, *d, kMiB, HashPolicy::Skip, {false, false, false}, [] { return false; },
                               cut.sink());
      EXPECT_TRUE(cut.done());
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("decoded output ended on a partial logical sector"), std::string::npos)
          << r.error().message();
    }
  });
  ASSERT_EQ(status, 0);
  // The first whole sectors were written; the 100 bytes of the cut sector were not.
  EXPECT_EQ(test::pread_file(set.disks[1].backing, 3 * kMiB, kMiB), test::pread_file(src, 3 * kMiB, kMiB));
  // Needs source data at 4 MiB that differs from what the disk held before; the random fill
  // stopped at 2 MiB, so it does not reach this range.
  EXPECT_NE(test::pread_file(set.disks[1].backing, 4 * kMiB, 100), test::pread_file(src, 4 * kMiB, 100));
}

TEST(RestoreEdges, DiskTooSmallIsRefusedBeforeTheValidationPass) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("small-src", kSourceBytes, false);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  const std::string zstd = image_of(src, 512, set.dir.path() / "small.dd.zst", ImageFormat::Zstandard);
  const std::string raw = image_of(src, 512, set.dir.path() / "small.dd", ImageFormat::Raw);
  ASSERT_TRUE(fs::exists(zstd + ".seek"));
  // The destinations are sized from what the image decodes to, not from the 48 MiB source file,
  // because the one-sector case needs the exact length.
  auto meta = image_metadata_parse(test::read_file(zstd + ".meta.ini"));
  ASSERT_TRUE(meta) << meta.error().message();
  // One sector short of the whole image (no repair), and smaller than the
  // partitions themselves (with repair).
  set.add("small-short", meta->original_size - 512, true);
  // 20 MiB is less than the 41 MiB at which the partitions end, so moving the GPT cannot make them
  // fit.
  set.add("small-tiny", 20 * kMiB, true);
  for (std::size_t i = 1; i < 3; ++i) test::pwrite_file(set.disks[i].backing, 0, test::random_bytes(kMiB, 80 + i));
  ASSERT_TRUE(set.attach());
  // The first entry only shifts the others, so that before[i] belongs to set.disks[i].
  const std::string before[] = {"", test::sha256_of_file(set.disks[1].backing),
                                test::sha256_of_file(set.disks[2].backing)};
  struct Case {
    std::string image;
    // Index into the DiskSet: 1 is one sector short, 2 is the 20 MiB disk.
    std::size_t disk;
    // Handed to both the fit check and the restore. It decides whether the whole image must fit or
    // just the partitions with their GPT metadata.
    bool repair_gpt;
    // One text for both paths: the early fit check and the restore must refuse in the same words.
    const char* message;
  };
  const Case cases[] = {
      {zstd, 1, false, "destination cannot fit the selected partition boundary"},
      {raw, 1, false, "destination cannot fit the selected partition boundary"},
      {zstd, 2, true, "target cannot fit the source partitions and GPT metadata"},
      {raw, 2, true, "target cannot fit the source partitions and GPT metadata"},
  };
  // What the page learns before the start, for the same disks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + " fit onto disk " + std::to_string(c.disk));
    // Repeats the sizes given to set.add above; the two must change together.
    const std::uint64_t capacity = c.disk == 1 ? meta->original_size - 512 : 20 * kMiB;
    auto fit = restore_fit_from_index(c.image, capacity, 512, c.repair_gpt);
    ASSERT_TRUE(fit) << fit.error().message();
    // A refusal is a value inside a successful result; an error from the call would mean that the
    // check itself failed.
    ASSERT_TRUE(fit->refusal);
    EXPECT_EQ(fit->refusal->message(), c.message);
    EXPECT_TRUE(disk::is_destination_too_small(*fit->refusal));
    ASSERT_TRUE(fit->required_bytes);
    EXPECT_GT(*fit->required_bytes, capacity);
  }
  // The other side of the edge: at exactly the decoded size, both modes fit.
  for (bool repair : {false, true}) {
    auto fit = restore_fit_from_index(zstd, meta->original_size, 512, repair);
    ASSERT_TRUE(fit) << fit.error().message();
    EXPECT_FALSE(fit->refusal);
    ASSERT_TRUE(fit->required_bytes);
    EXPECT_LE(*fit->required_bytes, meta->original_size);
    EXPECT_GE(*fit->required_bytes, 41 * kMiB);  // the partitions end there
  }
  // Without its metadata nothing is known before the restore itself.
  fs::copy_file(zstd, set.dir.path() / "bare.dd.zst");
  // The same 20 MiB that refuses the image with metadata gives neither a refusal nor a size here,
  // so callers must treat an empty refusal as "not known to fail" and not as "fits".
  auto bare = restore_fit_from_index(set.dir.path() / "bare.dd.zst", 20 * kMiB, 512, true);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->refusal);
  EXPECT_FALSE(bare->required_bytes);

  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.image + " onto disk " + std::to_string(c.disk));
      auto d = set.local(c.disk);
      ASSERT_TRUE(d);
      bool validated = false, hashed = false;
      // Validation and the digest check are both requested, so their absence from the samples
      // shows that the size check ran ahead of them.
      auto r = restore_to_disk(c.image, *d, kMiB, HashPolicy::Verify, {c.repair_gpt, false, true},
                               [] { return false; }, [&](const JobSample& s) {
                                 // The or keeps the flag set once the phase has been seen,
                                 // whatever samples follow.
                                 validated = validated || s.phase == JobPhase::ImageValidation;
                                 hashed = hashed || s.phase == JobPhase::HashVerify;
                               });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      // The same test as on the fit check's refusal, so a caller can recognise a size problem from
      // either path without comparing messages.
      EXPECT_TRUE(disk::is_destination_too_small(r.error()));
      EXPECT_FALSE(validated) << "the whole image was decoded before a plain size refusal";
      EXPECT_FALSE(hashed);
    }
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(test::sha256_of_file(set.disks[1].backing), before[1]);
  EXPECT_EQ(test::sha256_of_file(set.disks[2].backing), before[2]);
}

}  // namespace
}  // namespace morva::imaging
