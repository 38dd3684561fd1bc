// labels: unit
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/resumable_fault_point.hpp"
#include "imaging/resumable_image.hpp"
#include "support/temp_dir.hpp"
#include "transfer/resumable_journal_services.hpp"
#include "transfer/transfer_journal.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;
using namespace transfer;
using test::read_file;
using test::TempDir;
using test::write_file;

// Drives the resumable image writer against real files in temporary directories and checks what it
// leaves behind: the .incomplete image, the partial seek index and the stored journal. A planned
// journal and generated source bytes go into the fixture's run(), which prepares the image,
// appends frames until the source is used up, checkpoints, and hands back the durable journal for
// a later resume. Tests steer it by changing fixture members before request() reads them. The last
// test kills a forked child at named points and resumes from what is on disk.
constexpr std::uint64_t kFrame = kResumableFrameBytes;
// Also names the transfer's directory: index_path() joins it below root_, and durable() loads the
// journal by it.
constexpr const char* kId = "00112233445566778899aabbccddeeff";

// Serves both sides of the comparison: services() gives it to the writer and expected_image()
// calls it directly, so the two can be compared byte for byte.
Result<std::vector<std::uint8_t>> encode(TransportCodec codec, std::span<const std::uint8_t> data) {
  if (codec == TransportCodec::Raw) return std::vector<std::uint8_t>(data.begin(), data.end());
  auto chunk = MORVA_TRY(transport_chunk_encode(codec, data, 3));
  // Drops the transport header and keeps the payload, because the image file is the bare encoded
  // frames one after another.
  return std::vector<std::uint8_t>(chunk.begin() + helper_protocol::kTransportChunkHeaderBytes, chunk.end());
}

// Starts from the default services and swaps in the local encoder; everything else the writer uses
// stays as the defaults provide it.
ResumableJournalServices services() {
  ResumableJournalServices s = resumable_journal_services();
  s.frame_encode = encode;
  return s;
}

// Gives the same bytes for the same length, so parent, child and resumed runs agree on the source.
// Blocks of 64 bytes whose number is a multiple of 7 repeat one pseudo-random byte; the others
// hold the offset modulo 251. For example, offset 64 is in block 1 and holds 64, while offset 448
// is in block 7 and takes its byte from x.
std::vector<std::uint8_t> source_bytes(std::uint64_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 12345;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Steps once per block, also for blocks that do not use x. The unsigned arithmetic wraps
    // modulo 2^32 by definition, so the sequence is the same everywhere.
    if (i % 64 == 0) x = x * 1103515245u + 12345u;
    out[i] = static_cast<std::uint8_t>((i / 64) % 7 == 0 ? (x >> 16) : (i % 251));
  }
  return out;
}

// The journal as it stands before any output exists. FreshStartRefusals alters one field of it at
// a time to reach each refusal.
TransferJournal planned_journal(std::uint64_t total) {
  TransferJournal j;
  j.id = kId;
  j.kind = TransferKind::image;
  j.phase = TransferPhase::planned;
  j.source_description = "root@host:/dev/sdb";
  j.destination_description = "local image";
  j.source_identity = "remote|sdb|serial";
  // Stands in until prepare binds the output; FreshStartWritesFramesIndexAndJournal checks that a
  // path-based identity has replaced it.
  j.destination_identity = "planned";
  j.total_source_bytes = total;
  j.settings_fingerprint = std::string(64, '0');
  return j;
}

class ResumableImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "transfers";
    fs::create_directory(root_);
    // Links are resolved up front because the identity check hashes output_.string(), so this text
    // has to match the path the writer binds.
    output_ = fs::canonical(dir_.path()) / "disk.img.zst";
  }
  // Reads the members anew on each call, so a test must set codec_, root_, output_ or the
  // intervals before calling it. The clock goes in by pointer and belongs to the fixture.
  ResumableOutputRequest request() const {
    ResumableOutputRequest r;
    r.transfers_root = root_;
    r.output_path = output_;
    r.codec = codec_;
    r.hash_image = hash_image_;
    r.checksum = checksum_;
    r.checkpoint.interval_mib = interval_mib_;
    // With a manual clock this interval runs out only when a test advances the time by an hour.
    r.checkpoint.interval_seconds = 3600;
    r.clock = &clock_;
    return r;
  }
  // Appends to the text so that the suffix follows the extension, as in disk.img.zst.incomplete;
  // the path operator / would add a component instead.
  fs::path incomplete() const { return output_.string() + ".incomplete"; }
  fs::path index_path() const { return root_ / kId / "image.seek.partial"; }
  // Reads the journal back from disk, so it shows what a new process would find and not what the
  // writer holds in memory. A failed load is recorded as a test failure and yields a default
  // journal, since ASSERT macros cannot be used in a function that returns a value.
  TransferJournal durable() const {
    auto j = transfer_journal_load(root_, kId);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : TransferJournal{};
  }
  // Opens (fresh or resumed) and appends every remaining frame of `src`.
  Status run(TransferJournal& journal, const std::vector<std::uint8_t>& src) {
    ResumableImage image = MORVA_TRY(resumable_image_prepare(request(), journal, services()));
    // Follows the working counter, not the durable one, which lags behind between checkpoints. If
    // everything is already committed, the loop does not run.
    while (image.working.committed_source_bytes < image.working.total_source_bytes) {
      const std::uint64_t at = image.working.committed_source_bytes;
      // The last frame takes what is left: a source of 2 * kFrame + 1 bytes is appended as kFrame,
      // kFrame and 1.
      const std::uint64_t n = std::min<std::uint64_t>(kFrame, src.size() - at);
      MORVA_CHECK(resumable_image_append_frame(image, std::span(src.data() + at, n)));
    }
    MORVA_CHECK(resumable_image_checkpoint(image));
    // Hands back the state that is on disk, because prepare refuses a journal that differs from
    // the stored one.
    journal = image.durable;
    return {};
  }
  // The expected .incomplete bytes: every frame encoded in order.
  std::string expected_image(const std::vector<std::uint8_t>& src) const {
    // Returns an empty string for an empty source, although the Zstd writer stores one frame in
    // that case, so EmptySource does not use this helper.
    std::string out;
    for (std::uint64_t at = 0; at < src.size(); at += kFrame) {
      auto f = encode(codec_, std::span(src.data() + at, std::min<std::uint64_t>(kFrame, src.size() - at)));
      out.append(f->begin(), f->end());
    }
    return out;
  }

  TempDir dir_;
  fs::path root_;
  fs::path output_;
  TransportCodec codec_ = TransportCodec::Zstd;
  bool hash_image_ = true;
  bool checksum_ = true;
  // One MiB is small enough that a single full frame already triggers a checkpoint.
  std::uint32_t interval_mib_ = 1;
  platform::ManualClock clock_;
};

TEST(ResumablePrefetch, DepthTable) {
  // The depth does not simply grow with the size: it drops from 4 at 79 to 1 at 80, so the two
  // neighbours pin that boundary.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{64, 3}, {79, 4}, {80, 1}, {256, 8}, {500, 18}};
  for (auto [mib, depth] : cases) EXPECT_EQ(resumable_prefetch_depth(mib), depth) << mib;
}

TEST_F(ResumableImageTest, FreshStartWritesFramesIndexAndJournal) {
  // Two full frames and a third of a single byte, so both the full and the short frame length are
  // written.
  const auto src = source_bytes(2 * kFrame + 1);
  TransferJournal journal = planned_journal(src.size());
  ASSERT_TRUE(run(journal, src));
  EXPECT_EQ(journal.phase, TransferPhase::copying);
  EXPECT_TRUE(journal.destination_identity.starts_with("resumable-image-v1|path=" + sha256_hex_of_text(output_.string()) +
                                                       "|out="));
  const std::string image = read_file(incomplete());
  EXPECT_EQ(image, expected_image(src));
  TransferJournal d = durable();
  EXPECT_EQ(d, journal);
  EXPECT_EQ(d.committed_source_bytes, src.size());
  EXPECT_EQ(d.committed_output_bytes, image.size());
  // The batch hash covers the source bytes of the last frame alone, here the one byte at offset 2
  // * kFrame, and not its encoded form.
  EXPECT_EQ(d.last_batch_sha256, sha256_digest_hex(sha256(std::span(src.data() + 2 * kFrame, 1))));
  const std::string index = read_file(index_path());
  // A 17-byte header and 92 bytes per frame: 17 + 3 * 92 = 293.
  EXPECT_EQ(index.size(), 17u + 3 * 92u);
  EXPECT_EQ(index.substr(0, 8), "MVSPART1");
}

TEST_F(ResumableImageTest, FreshStartRefusals) {
  TransferJournal journal = planned_journal(kFrame);
  // A seek file already beside the output is enough to refuse a fresh start, and the check after
  // it shows that no .incomplete file was created first.
  write_file(output_.string() + ".seek", "x");
  auto r = resumable_image_prepare(request(), journal, services());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_FALSE(fs::exists(incomplete()));
  // Cleared away so that the refusals below can come only from the journal passed in.
  fs::remove(output_.string() + ".seek");

  TransferJournal copying = planned_journal(kFrame);
  copying.phase = TransferPhase::copying;
  EXPECT_EQ(resumable_image_prepare(request(), copying, services()).error().message(),
            "image journal has progress but no bound output identity");
  TransferJournal disk = planned_journal(kFrame);
  disk.kind = TransferKind::disk;
  EXPECT_EQ(resumable_image_prepare(request(), disk, services()).error().message(),
            "resumable image requires an image transfer journal");
  TransferJournal bound = planned_journal(kFrame);
  bound.destination_identity = "resumable-image-v1|path=x|out=y|index=z";
  EXPECT_EQ(resumable_image_prepare(request(), bound, services()).error().message(),
            "output identity cannot be supplied without a durable journal");
  // One frame above the limit. The size exists only in the journal, so no source of that length is
  // allocated.
  TransferJournal huge = planned_journal(kFrame * 1'000'001);
  EXPECT_EQ(resumable_image_prepare(request(), huge, services()).error().message(),
            "image exceeds the bounded one-million-frame index limit");
}

TEST_F(ResumableImageTest, AppendRefusalsLeaveTheWriterUnusable) {
  const auto src = source_bytes(kFrame + 1);
  TransferJournal journal = planned_journal(src.size());
  auto image = resumable_image_prepare(request(), journal, services());
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_TRUE(resumable_image_append_frame(*image, std::span(src.data(), kFrame)));
  // One byte remains but two are offered. After this refusal even the correct length is turned
  // away, and so is a checkpoint; the way on is to open the image again.
  auto r = resumable_image_append_frame(*image, std::span(src.data(), 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "buffered image frame length mismatch");
  EXPECT_EQ(resumable_image_append_frame(*image, std::span(src.data(), 1)).error().message(),
            "image writer must be reopened after a failed frame");
  EXPECT_EQ(resumable_image_checkpoint(*image).error().message(), "cannot checkpoint after an incomplete image frame");
}

TEST_F(ResumableImageTest, CheckpointCadenceFollowsBothIntervals) {
  // Large enough that three frames do not reach the byte interval, which leaves the clock and the
  // end of the source as triggers.
  interval_mib_ = 4096;
  const auto src = source_bytes(3 * kFrame);
  TransferJournal journal = planned_journal(src.size());
  auto image = resumable_image_prepare(request(), journal, services());
  ASSERT_TRUE(image);
  ASSERT_TRUE(resumable_image_append_frame(*image, std::span(src.data(), kFrame)));
  // The frame is written but not yet committed in the stored journal.
  EXPECT_EQ(durable().committed_source_bytes, 0u);
  // Moves to exactly the interval, so the next append shows that a checkpoint is due at equality;
  // 3600 seconds then appear as 3,600,000 active milliseconds.
  clock_.advance(std::chrono::seconds(3600));
  ASSERT_TRUE(resumable_image_append_frame(*image, std::span(src.data() + kFrame, kFrame)));
  EXPECT_EQ(durable().committed_source_bytes, 2 * kFrame);
  EXPECT_EQ(durable().active_elapsed_millis, 3'600'000u);
  ASSERT_TRUE(resumable_image_append_frame(*image, std::span(src.data() + 2 * kFrame, kFrame)));
  EXPECT_EQ(durable().committed_source_bytes, 3 * kFrame);  // the last frame
  EXPECT_EQ(resumable_image_append_frame(*image, std::span(src.data(), 1)).error().message(),
            "all image source bytes are already committed");
}

TEST_F(ResumableImageTest, EmptySource) {
  TransferJournal journal = planned_journal(0);
  auto image = resumable_image_prepare(request(), journal, services());
  ASSERT_TRUE(image) << image.error().message();
  // With a compressing codec, prepare itself writes one frame of length 0 and commits it, without
  // any append.
  ASSERT_EQ(image->entries.size(), 1u);
  EXPECT_EQ(image->entries[0].original_len, 0u);
  EXPECT_EQ(durable().committed_output_bytes, fs::file_size(incomplete()));
  EXPECT_GT(fs::file_size(incomplete()), 0u);

  TempDir other;
  // The paths and codec are replaced before request() is called again. A new directory is needed
  // because the first transfer already holds this id there.
  root_ = other / "t";
  fs::create_directory(root_);
  output_ = fs::canonical(other.path()) / "raw.img";
  codec_ = TransportCodec::Raw;
  TransferJournal raw = planned_journal(0);
  auto r = resumable_image_prepare(request(), raw, services());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->entries.empty());
  EXPECT_EQ(fs::file_size(incomplete()), 0u);
}

TEST_F(ResumableImageTest, ResumeRefusesMovedOrCopiedFilesAndOtherPaths) {
  interval_mib_ = 1;
  const auto src = source_bytes(2 * kFrame);
  TransferJournal journal = planned_journal(src.size());
  {
    // The image lives in an inner scope so that the writer is gone before its files are moved and
    // reopened.
    auto image = resumable_image_prepare(request(), journal, services());
    ASSERT_TRUE(image);
    ASSERT_TRUE(resumable_image_append_frame(*image, std::span(src.data(), kFrame)));
  }
  TransferJournal d = durable();
  ASSERT_EQ(d.committed_source_bytes, kFrame);

  const fs::path other = output_.parent_path() / "other.img.zst";
  ResumableOutputRequest moved = request();
  moved.output_path = other;
  EXPECT_EQ(resumable_image_prepare(moved, d, services()).error().message(),
            "image journal belongs to a different output path");

  // Puts a file with the same bytes under the same name. It is still refused, so equal content
  // does not satisfy the identity; moving the first file back does.
  fs::rename(incomplete(), dir_ / "aside");
  fs::copy_file(dir_ / "aside", incomplete());
  EXPECT_EQ(resumable_image_prepare(request(), d, services()).error().message(),
            "incomplete image or partial index identity does not match its journal");
  fs::remove(incomplete());
  fs::rename(dir_ / "aside", incomplete());
  // Changes one field while the files still fit, so the refusal comes from comparing the given
  // journal with the stored one.
  TransferJournal stale = d;
  stale.committed_output_bytes = 0;
  EXPECT_EQ(resumable_image_prepare(request(), stale, services()).error().message(),
            "provided image journal differs from durable transfer state");
  // The same transfer still opens, which shows that the refusals above left its files and journal
  // usable.
  EXPECT_TRUE(resumable_image_prepare(request(), d, services()));
}

TEST_F(ResumableImageTest, FlippedCommittedByteIsCaughtOnResume) {
  struct Case {
    const char* what;
    TransportCodec codec;
    bool hash_image, checksum;
    std::string error;  // empty: the decoder's refusal
  };
  const Case cases[] = {
      {"MVSPART1", TransportCodec::Zstd, true, true, "incomplete image prefix hash does not match its journal"},
      {"MVSPART1 checksum only", TransportCodec::Zstd, false, true,
       "incomplete image prefix hash does not match its journal"},
      {"MVSPART2", TransportCodec::Gzip, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    root_ = dir / "t";
    fs::create_directory(root_);
    output_ = fs::canonical(dir.path()) / (c.codec == TransportCodec::Gzip ? "a.img.gz" : "a.img.zst");
    codec_ = c.codec;
    hash_image_ = c.hash_image;
    checksum_ = c.checksum;
    // Only the first frame gets appended below, so the transfer is still unfinished when it is
    // resumed.
    const auto src = source_bytes(kFrame + 100);
    TransferJournal journal = planned_journal(src.size());
    {
      auto image = resumable_image_prepare(request(), journal, services());
      ASSERT_TRUE(image);
      ASSERT_TRUE(resumable_image_append_frame(*image, std::span(src.data(), kFrame)));
    }
    // The condition groups as (hash_image || checksum): either option alone selects MVSPART1, and
    // MVSPART2 appears when both are off.
    EXPECT_EQ(read_file(index_path()).substr(0, 8), c.hash_image || c.checksum ? "MVSPART1" : "MVSPART2");
    std::string bytes = read_file(incomplete());
    // Flips one bit in the committed part and keeps the length, so a size comparison cannot notice
    // it.
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(incomplete(), bytes);
    TransferJournal d = durable();
    auto r = resumable_image_prepare(request(), d, services());
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      // No hashes to compare: the decoder's own refusal passes through.
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

// Crash injection: the child runs the whole transfer and _exits at one named
// point; the parent checks what is durable, resumes from the stored journal and
// finishes. The result must be byte-identical to an uninterrupted run.
const char* g_point = nullptr;
// Counts down the hits of g_point. With 2, the first hit leaves 1 and the second reaches 0 and
// ends the process.
int g_left = 0;
// The name is compared first, so hits of other points do not use up the count. _exit runs no
// destructors and flushes no stdio buffers, which makes it behave like a sudden death of the
// process.
void exit_at(const char* name) {
  if (std::strcmp(name, g_point) == 0 && --g_left == 0) ::_exit(42);
}

TEST_F(ResumableImageTest, KillAndResumeAtEveryDurabilityBoundary) {
  struct Point {
    const char* name;
    int occurrence;
    std::uint64_t durable_frames;  // frames the stored journal commits after the crash
    std::uint32_t interval_mib;
  };
  // With an interval of 1 each frame is checkpointed, so dying at the second image or index flush
  // still leaves one frame in the journal; only once the second journal is stored do two frames
  // count.
  const Point points[] = {
      {"resumable.incomplete_created", 1, 0, 1},
      {"resumable.index_created", 1, 0, 1},
      {"resumable.frame_written", 2, 1, 1},   // inside the second frame
      {"resumable.frame_appended", 2, 0, 4096},  // after 2 frames, none checkpointed
      {"resumable.image_flushed", 2, 1, 1},  // between the image and the index flush
      {"resumable.index_flushed", 2, 1, 1},  // between the index flush and the journal
      {"resumable.journal_stored", 2, 2, 1},
  };
  const auto src = source_bytes(3 * kFrame + 5);
  for (const Point& p : points) {
    SCOPED_TRACE(std::string(p.name) + " #" + std::to_string(p.occurrence));
    TempDir dir;
    root_ = dir / "t";
    fs::create_directory(root_);
    output_ = fs::canonical(dir.path()) / "disk.img.zst";
    interval_mib_ = p.interval_mib;
    // The child works on a copy of the fixture and leaves through _exit, so the hook is never set
    // in the parent and the child's destructors do not delete the directory being examined.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Both globals must be set before the hook is installed, because exit_at compares against
      // g_point at once.
      g_point = p.name;
      g_left = p.occurrence;
      fault_point_hook_set(exit_at);
      TransferJournal j = planned_journal(src.size());
      ::_exit(run(j, src) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 42 proves that the point was reached; 0 would mean the run finished without it, and 1 that
    // the run returned an error.
    ASSERT_EQ(WEXITSTATUS(status), 42);

    auto stored = transfer_journal_load(root_, kId);
    TransferJournal journal = planned_journal(src.size());
    // A crash this early leaves a file but no journal to resume from, so a new run with a planned
    // journal is refused and does not overwrite the leftover.
    if (std::string(p.name).ends_with("_created")) {
      // Before the first journal: nothing is durable, the output is in the way.
      EXPECT_EQ(stored.error().kind(), ErrorKind::NotFound);
      EXPECT_TRUE(fs::exists(incomplete()));
      EXPECT_FALSE(run(journal, src));
      continue;
    }
    ASSERT_TRUE(stored) << stored.error().message();
    journal = *stored;
    EXPECT_EQ(journal.committed_source_bytes, p.durable_frames * kFrame);
    // The file may be longer than the journal says, since frames written after the last checkpoint
    // are still in it.
    EXPECT_GE(fs::file_size(incomplete()), journal.committed_output_bytes);
    {
      auto resumed = resumable_image_prepare(request(), journal, services());
      ASSERT_TRUE(resumed) << resumed.error().message();
      // Cut back to the committed prefix.
      EXPECT_EQ(fs::file_size(incomplete()), journal.committed_output_bytes);
      // Whole entries for the committed frames only: 17 bytes for none, 109 for one, 201 for two.
      EXPECT_EQ(fs::file_size(index_path()), 17 + 92 * p.durable_frames);
    }
    ASSERT_TRUE(run(journal, src));
    EXPECT_EQ(read_file(incomplete()), expected_image(src));
    EXPECT_EQ(durable().committed_source_bytes, src.size());
  }
}

}  // namespace
}  // namespace morva::imaging
