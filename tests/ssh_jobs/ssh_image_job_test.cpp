// labels: unit
#include <gtest/gtest.h>

#include "imaging/format/image_metadata.hpp"
#include "imaging/image_create.hpp"
#include "imaging/stored_image_verify.hpp"
#include "ssh_jobs/job_harness.hpp"
#include "ssh_jobs/ssh_image_capture.hpp"
#include "transfer/transfer_journal.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;
using helper_protocol::TransportCodec;
using transfer::TransferCompression;

// Captures a fake remote disk into image files through the job harness, then calls
// encoded_frame_choose directly for cases a whole job does not isolate. The common thread is when
// a compressed block from the remote helper may be stored as an image frame unchanged, and what
// has to be proven about its bytes and digest first. The job tests set up the fake disk and the
// configuration, run the job, and then inspect both the outcome and the output folder, since a
// refused capture must publish nothing. The direct tests separate an ordinary miss, where the
// candidate is passed over, from an error that fails the frame.
constexpr std::uint64_t kMiB = 1u << 20;

// One capture setup with its expected result. The transport appears twice because the job's
// configuration and the fake helper each have their own type for it, and the two must name the
// same codec. The name is both the image's file name and the source of the test's name, so it has
// to be unique among the rows.
struct FormatCase {
  imaging::ImageFormat format;
  TransferCompression transport;
  helper_protocol::TransportCodec helper_codec;
  std::int32_t level;
  const char* name;
  std::vector<std::string> decoder;  // empty: raw
  // True where frames may be stored as sent: the image format uses the transport's codec and the
  // level is the one the image format accepts. Gzip qualifies at level 6 but not at 1, Zstandard
  // at 0 but not at 3.
  bool reuses;
};

class ImageJobFormats : public ::testing::TestWithParam<FormatCase> {};

// Decodes with the format's own command-line tool instead of the program's reader, so an error
// shared by writer and reader cannot hide. The image path goes last on the command line. A failed
// tool gives an empty string, which the callers' comparisons then catch.
std::string decoded_image(const fs::path& image, const std::vector<std::string>& decoder) {
  if (decoder.empty()) return morva::test::read_file(image);
  std::vector<std::string> argv = decoder;
  argv.push_back(image.string());
  auto out = morva::test::run_ok(argv);
  return out ? *out : std::string();
}

// A GPT disk captured into each format: the standard tool decodes the
// published image to a valid compact GPT disk holding the partitions' bytes,
// the stored-image verification passes, and helper frames are stored as sent
// exactly where they may be.
TEST_P(ImageJobFormats, GptDiskIsPublishedAsAValidCompactImage) {
  const FormatCase& c = GetParam();
  JobHarness h;
  h.disk_->bytes = gpt_disk(h.dir_ / "disk.raw", 20 * kMiB);
  // The fake helper must send what the configuration asks for, so codec and level are set here and
  // again in config.transfer below.
  h.disk_->codec = c.helper_codec;
  h.disk_->level = c.level;
  auto config = h.image_config(c.format, c.name);
  config.transfer.compression = c.transport;
  config.transfer.compression_level = c.level;
  const JobRun run = h.run(config);
  const auto* outcome = transfer_outcome(run);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message();
  EXPECT_EQ((*outcome)->kind, SshDestinationKind::image);
  const std::uint64_t boundary = (*outcome)->plan.boundary;
  EXPECT_EQ(boundary, 11 * kMiB);  // the end of partition 2
  const fs::path image = h.out_ / c.name;
  ASSERT_TRUE(fs::exists(image));
  // The work file must be gone as well: a published image leaves neither an .incomplete file nor
  // saved transfer state behind.
  EXPECT_FALSE(fs::exists(image.string() + ".incomplete"));
  EXPECT_TRUE(h.saved_ids().empty());

  const std::string decoded = decoded_image(image, c.decoder);
  // Stops here if the decoder failed and returned nothing, before memcmp reads up to 11 MiB of the
  // string.
  ASSERT_EQ(decoded.size(), (*outcome)->plan.planned_length);
  morva::test::write_file(h.dir_ / "decoded.raw", decoded);
  auto verdict = morva::test::run_child({"sgdisk", "-v", (h.dir_ / "decoded.raw").string()});
  EXPECT_NE(verdict.out.find("No problems found"), std::string::npos) << verdict.out;
  const std::uint64_t data_start = 34 * 512;
  // The comparison begins after the first 34 sectors, 17408 bytes, because the image carries a
  // newly made GPT there and not the source's. It ends at the boundary, past which the image is
  // not a copy of the source.
  EXPECT_EQ(0, std::memcmp(decoded.data() + data_start, h.disk_->bytes.data() + data_start,
                           static_cast<std::size_t>(11 * kMiB - data_start)));

  imaging::ImageJobContext context;
  // Checks the published file again through the program's own verification, separately from the
  // checks the job made while writing.
  auto recheck = imaging::stored_image_recheck(image, imaging::HashPolicy::Verify, context);
  EXPECT_TRUE(recheck) << recheck.error().message();

  // Frame 1 is a whole, unchanged helper block; frame 0 carries the
  // synthesised GPT, frame 2 ends at the boundary and the last is short.
  if (c.reuses)
    EXPECT_EQ((*outcome)->reused_frames, 1u);
  else
    EXPECT_EQ((*outcome)->reused_frames, 0u);
}

// The first three rows pair an image format with its own codec at a level that allows reuse. The
// level1 and level3 rows repeat Gzip and Zstandard with another level, so the level alone turns
// reuse off. The raw row receives Lz4 blocks that have to be decoded, as a raw image has no place
// for compressed frames.
INSTANTIATE_TEST_SUITE_P(Formats, ImageJobFormats,
                         ::testing::Values(FormatCase{imaging::ImageFormat::Zstandard,
                                                      TransferCompression::Zstd,
                                                      helper_protocol::TransportCodec::Zstd,
                                                      0,
                                                      "disk.img.zst",
                                                      {"zstd", "-dc"},
                                                      true},
                                           FormatCase{imaging::ImageFormat::Lz4,
                                                      TransferCompression::Lz4,
                                                      helper_protocol::TransportCodec::Lz4,
                                                      0,
                                                      "disk.img.lz4",
                                                      {"lz4", "-dc"},
                                                      true},
                                           FormatCase{imaging::ImageFormat::Gzip,
                                                      TransferCompression::Gzip,
                                                      helper_protocol::TransportCodec::Gzip,
                                                      6,
                                                      "disk.img.gz",
                                                      {"gzip", "-dc"},
                                                      true},
                                           FormatCase{imaging::ImageFormat::Gzip,
                                                      TransferCompression::Gzip,
                                                      helper_protocol::TransportCodec::Gzip,
                                                      1,
                                                      "level1.img.gz",
                                                      {"gzip", "-dc"},
                                                      false},
                                           FormatCase{imaging::ImageFormat::Zstandard,
                                                      TransferCompression::Zstd,
                                                      helper_protocol::TransportCodec::Zstd,
                                                      3,
                                                      "level3.img.zst",
                                                      {"zstd", "-dc"},
                                                      false},
                                           FormatCase{imaging::ImageFormat::Raw,
                                                      TransferCompression::Lz4,
                                                      helper_protocol::TransportCodec::Lz4,
                                                      0,
                                                      "disk.img",
                                                      {},
                                                      false}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so disk.img.zst becomes disk_img_zst.
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

// A partition-table byte changed on the source while the capture runs is
// found by the final re-check, and nothing is published.
TEST(ImageJob, PartitionTableChangedDuringTheCaptureIsRefused) {
  JobHarness h;
  h.disk_->bytes = gpt_disk(h.dir_ / "disk.raw", 20 * kMiB);
  h.disk_->flip_after = 6 * kMiB;
  // The offset is 1080, inside the entry array that begins at sector 2. A changed name moves no
  // partition, so the boundary stays the same and the re-check has to compare the table's bytes,
  // not just the layout.
  h.disk_->flip_offset = 2 * 512 + 56;  // a name byte of the first entry
  const JobRun run = h.run(h.image_config(imaging::ImageFormat::Zstandard, "t.img.zst"));
  const auto* outcome = transfer_outcome(run);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message(), "remote partition table changed during image capture");
  EXPECT_EQ(outcome->error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(h.out_ / "t.img.zst"));
}

// A disk without a partition table is captured whole.
TEST(ImageJob, BlankDiskIsCapturedWhole) {
  JobHarness h;
  // The size is deliberately no multiple of the 4 MiB frame: it gives frames at 0 and 4 MiB and a
  // short one of 1 MiB + 4096 bytes at 8 MiB.
  const std::string content = morva::test::random_bytes(9 * kMiB + 4096, 3);
  h.disk_->bytes.assign(content.begin(), content.end());
  const JobRun run = h.run(h.image_config(imaging::ImageFormat::Zstandard, "blank.img.zst"));
  const auto* outcome = transfer_outcome(run);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message() : "no result");
  EXPECT_EQ((*outcome)->plan.planned_length, content.size());
  EXPECT_EQ(decoded_image(h.out_ / "blank.img.zst", {"zstd", "-dc"}), content);
  // Both full frames are stored as sent and the short one is not. Frame 0 counts here, unlike in
  // the GPT captures, because no new partition table is put into it.
  EXPECT_EQ((*outcome)->reused_frames, 2u);
  // The frames were read on the prefetch thread: its full name in the
  // registry, the kernel's 15 bytes of it.
  std::lock_guard lock(h.disk_->names_mutex);
  EXPECT_TRUE(h.disk_->reader_names.contains({"ssh-image-prefetch", "ssh-image-prefe"}))
      << ::testing::PrintToString(h.disk_->reader_names);
}

// A frame equal to a block of the transport takes the digest the block
// brought, checked on arrival, and that digest is proven against the image
// file before publication: a raw image whose lent digest is not that of its
// bytes is never published.
TEST(ImageJob, LentFrameDigestsAreProvenBeforePublication) {
  const std::string content = morva::test::random_bytes(9 * kMiB, 5);
  // The run with correct digests comes first as the control: it shows that this setup publishes,
  // so the refusal in the second run comes from the wrong digest alone.
  for (const bool wrong : {false, true}) {
    SCOPED_TRACE(wrong);
    JobHarness h;
    h.disk_->bytes.assign(content.begin(), content.end());
    h.disk_->codec = helper_protocol::TransportCodec::Raw;
    // Spoils the digest of the block at 4 MiB, the second one; the data bytes stay correct, so
    // only comparing digests can reveal it.
    if (wrong) h.disk_->wrong_digest_block = 4 * kMiB;
    auto config = h.image_config(imaging::ImageFormat::Raw, "lent.img");
    config.transfer.compression = TransferCompression::None;
    const JobRun run = h.run(config);
    const auto* outcome = transfer_outcome(run);
    ASSERT_TRUE(outcome);
    if (!wrong) {
      ASSERT_TRUE(*outcome) << outcome->error().message();
      EXPECT_EQ(morva::test::read_file(h.out_ / "lent.img"), content);
      auto meta = imaging::image_metadata_parse(morva::test::read_file(h.out_ / "lent.img.meta.ini"));
      ASSERT_TRUE(meta);
      // The expected hash is computed from the test's own content, so a lent digest that entered
      // the metadata wrongly would show.
      EXPECT_EQ(meta->original_sha256, sha256_hex_of_text(content));
      continue;
    }
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message(), "completed image file SHA-256 differs from written data");
    // Image and metadata file are checked separately, as either one left behind would look like a
    // finished capture.
    EXPECT_FALSE(fs::exists(h.out_ / "lent.img"));
    EXPECT_FALSE(fs::exists(h.out_ / "lent.img.meta.ini"));
  }
}

// The prefetch worker refuses a matching candidate over the bound before the
// loop ever sees it.
TEST(ImageJob, OversizedMatchingCandidateEndsTheCaptureInThePrefetchWorker) {
  JobHarness h;
  const std::string content = morva::test::random_bytes(8 * kMiB, 4);
  h.disk_->bytes.assign(content.begin(), content.end());
  // One byte more than 4'259'840, which is 4 MiB + 64 KiB and the largest encoded frame the tests
  // below still see accepted.
  h.disk_->oversized_frames = 4'259'841;
  const JobRun run = h.run(h.image_config(imaging::ImageFormat::Zstandard, "big.img.zst"));
  const auto* outcome = transfer_outcome(run);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // Kind and text tell which check fired: the worker reports InvalidInput, while
  // encoded_frame_choose reports InvalidData with another message for the same excess.
  EXPECT_EQ(outcome->error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(outcome->error().message(), "encoded image candidate exceeds prefetch bound");
}

// Builds a candidate the way the transport would deliver it: the frame is encoded as a transport
// chunk and the chunk header is cut off, since an image stores the bare compressed data. The
// source offset is fixed at 4 MiB, so callers must pass that offset for a match. A nonzero pad_to
// sets the encoded size exactly by appending zeros; such a candidate is meant for size checks or
// needs a proof record, because the padding is no part of the compressed stream.
imaging::EncodedFrameCandidate candidate_of(const std::vector<std::uint8_t>& frame,
                                            helper_protocol::TransportCodec codec, std::int32_t level,
                                            std::size_t pad_to = 0) {
  auto chunk = *helper_protocol::transport_chunk_encode(codec, frame, level);
  imaging::EncodedFrameCandidate c;
  c.encoded.assign(chunk.begin() + helper_protocol::kTransportChunkHeaderBytes, chunk.end());
  if (pad_to) c.encoded.resize(pad_to, 0);
  c.codec = static_cast<std::uint8_t>(codec);
  c.level = level;
  c.source_offset = 4 * kMiB;
  c.decoded = std::make_shared<const std::vector<std::uint8_t>>(frame);
  return c;
}

// The loop's own rules for a candidate handed to it directly.
TEST(EncodedFrameChoose, TakesOnlyEligibleProvenCandidates) {
  const std::string text = morva::test::random_bytes(4 * kMiB, 9);
  const std::vector<std::uint8_t> frame(text.begin(), text.end());
  const auto zstd = candidate_of(frame, helper_protocol::TransportCodec::Zstd, 0);

  auto used = encoded_frame_choose(zstd, frame, 4 * kMiB, helper_protocol::TransportCodec::Zstd);
  // Two layers are tested: the outer result says that no error occurred, the inner one that a
  // candidate was chosen.
  ASSERT_TRUE(used && *used);  // proven by decoding (no proof record)
  EXPECT_EQ((*used)->size(), zstd.encoded.size());

  // Each row spoils one condition of the accepted call above and keeps the others, so a row that
  // is wrongly accepted points at the rule that was lost.
  struct Refusal {
    const char* why;
    imaging::EncodedFrameCandidate candidate;
    std::uint64_t offset;
    helper_protocol::TransportCodec codec;
  };
  auto other_offset = zstd;
  other_offset.source_offset = 0;
  auto other_level = candidate_of(frame, helper_protocol::TransportCodec::Zstd, 3);
  auto other_bytes = zstd;
  // Here the encoded data is still right and the decoded copy differs by one bit. That makes the
  // candidate one for other bytes, a miss; the reverse case, in BoundAndProofFailures, is an
  // error.
  auto changed = frame;
  changed[100] ^= 1;
  other_bytes.decoded = std::make_shared<const std::vector<std::uint8_t>>(changed);
  const std::vector<Refusal> refusals = {{"offset", other_offset, 4 * kMiB, helper_protocol::TransportCodec::Zstd},
                                         {"level", other_level, 4 * kMiB, helper_protocol::TransportCodec::Zstd},
                                         {"codec", zstd, 4 * kMiB, helper_protocol::TransportCodec::Lz4},
                                         {"raw image", zstd, 4 * kMiB, helper_protocol::TransportCodec::Raw},
                                         {"other bytes", other_bytes, 4 * kMiB, helper_protocol::TransportCodec::Zstd}};
  for (const auto& r : refusals) {
    auto chosen = encoded_frame_choose(r.candidate, frame, r.offset, r.codec);
    // A refusal is a successful call with an empty choice. Turning it into an error would end
    // captures whose blocks merely do not line up with the frames.
    ASSERT_TRUE(chosen) << r.why;
    EXPECT_FALSE(*chosen) << r.why;
  }
  // A short frame never uses a candidate.
  const std::vector<std::uint8_t> short_frame(frame.begin(), frame.end() - 512);
  // The frame is 512 bytes short of 4 MiB while offset, codec and level still match, so the length
  // alone has to rule the candidate out.
  auto short_chosen = encoded_frame_choose(zstd, short_frame, 4 * kMiB, helper_protocol::TransportCodec::Zstd);
  ASSERT_TRUE(short_chosen);
  EXPECT_FALSE(*short_chosen);
}

TEST(EncodedFrameChoose, BoundAndProofFailures) {
  const std::string text = morva::test::random_bytes(4 * kMiB, 10);
  const std::vector<std::uint8_t> frame(text.begin(), text.end());
  // One byte past the bound fails before any proof is tried.
  auto over = candidate_of(frame, helper_protocol::TransportCodec::Lz4, 0, 4'259'841);
  // Offset, codec, level and decoded bytes all match, so the candidate is not passed over as a
  // miss and its size becomes an error.
  auto r = encoded_frame_choose(over, frame, 4 * kMiB, helper_protocol::TransportCodec::Lz4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "matching encoded source frame exceeds its bound");

  // Exactly at the bound the frame is taken when its proof record holds.
  auto at_bound = candidate_of(frame, helper_protocol::TransportCodec::Lz4, 0, 4'259'840);
  // The record ties the proof to this decoded buffer by its address and to the encoded bytes by
  // their SHA-256. The hash must therefore be taken after the padding, and the buffer must stay
  // alive, which the candidate's shared pointer ensures.
  at_bound.proof = imaging::EncodedFrameProof{at_bound.decoded.get(), sha256(at_bound.encoded), 3, 0};
  auto taken = encoded_frame_choose(at_bound, frame, 4 * kMiB, helper_protocol::TransportCodec::Lz4);
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_TRUE(*taken);
  // The size includes the zero padding: the encoded bytes are taken as they are, not trimmed or
  // encoded again.
  EXPECT_EQ((*taken)->size(), 4'259'840u);

  // Without a proof record the candidate is decoded, and a candidate that
  // decodes to other bytes fails the frame.
  auto wrong = candidate_of(frame, helper_protocol::TransportCodec::Zstd, 0);
  auto other = frame;
  other[7] ^= 0x40;
  auto other_chunk = *helper_protocol::transport_chunk_encode(helper_protocol::TransportCodec::Zstd, other, 0);
  // Replaces the encoded data with that of a frame differing in one bit, while the decoded copy
  // still equals the captured frame. Everything the candidate states about itself matches, so only
  // decoding it exposes the difference.
  wrong.encoded.assign(other_chunk.begin() + helper_protocol::kTransportChunkHeaderBytes, other_chunk.end());
  auto refused = encoded_frame_choose(wrong, frame, 4 * kMiB, helper_protocol::TransportCodec::Zstd);
  // Unlike a miss, this fails the call: the candidate claims the captured bytes but would store
  // different ones in the image.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "matching encoded source frame does not decode to captured bytes");
}

}  // namespace
}  // namespace morva::ssh_jobs
