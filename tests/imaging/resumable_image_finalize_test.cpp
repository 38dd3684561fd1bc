// labels: unit
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imaging/capture_pipeline.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/format/partial_seek_index_published.hpp"
#include "imaging/format/seek_index.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "imaging/resumable_image_open.hpp"
#include "imaging/resumable_readback.hpp"
#include "support/process.hpp"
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

// Test sources are sized in this unit because capture() hands over at most one such chunk per
// append, so the number of frames follows directly from the source length.
constexpr std::uint64_t kFrame = kResumableFrameBytes;
// Every journal built here carries this id, and it also names the job's folder below the transfers
// root, where image.seek.partial is looked for. Two runs against the same root therefore meet the
// same job.
constexpr const char* kId = "ffeeddccbbaa99887766554433221100";

// Deterministic content: the seed is fixed, so equal lengths give equal bytes in the reference
// run, in a forked child and in the resumed run. A longer source also begins with all the bytes of
// a shorter one.
std::vector<std::uint8_t> source_bytes(std::uint64_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 99;
  for (std::uint64_t i = 0; i < n; ++i) {
    // The generator steps once per 32 bytes, and its unsigned arithmetic wraps modulo 2^32.
    if (i % 32 == 0) x = x * 1664525u + 1013904223u;
    // One byte in five comes from the generator, the rest repeat the low eight bits of the
    // 4096-byte block number. Bytes 4096 to 8191 are thus 1 except at multiples of five, which
    // gives content that compresses but differs from place to place.
    out[i] = static_cast<std::uint8_t>(i % 5 == 0 ? (x >> 24) : (i / 4096));
  }
  return out;
}

// A journal as it stands before anything was captured. `total` has to agree with the source length
// handed to resumable_image_open, which is why callers pass src_.size().
TransferJournal planned_journal(std::uint64_t total) {
  TransferJournal j;
  j.id = kId;
  j.kind = TransferKind::image;
  j.source_description = "root@host:/dev/sdc";
  j.destination_description = "local image";
  j.source_identity = "remote|sdc";
  j.destination_identity = "planned";
  j.total_source_bytes = total;
  j.settings_fingerprint = std::string(64, '1');
  return j;
}

// Set in the forked child before exit_at is installed; in the test process itself the pointer
// stays null, and strcmp must not see it that way.
const char* g_point = nullptr;
int g_left = 0;
// Ends the process with _exit, so no destructor or exit handler tidies up and the files stay as
// they were at that point. The short-circuit lets only matching names count down: with g_left at
// 2, the first match leaves 1 and continues, the second reaches 0 and exits.
void exit_at(const char* name) {
  if (std::strcmp(name, g_point) == 0 && --g_left == 0) ::_exit(42);
}

// Holds one image job's paths, source and options. The options are read when run() builds its
// request and services, so a test changes the fields first and may change them again between two
// runs.
class ResumableFinalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "transfers";
    fs::create_directory(root_);
    output_ = fs::canonical(dir_.path()) / "disk.img.zst";
    // Two full frames and a short one of 777 bytes, so a complete capture makes three appends.
    // Several tests rely on the third being the last.
    src_ = source_bytes(2 * kFrame + 777);
  }
  // Built anew from the fields on each call, so a changed codec, path or clock takes effect at the
  // next run.
  ResumableOutputRequest request() const {
    ResumableOutputRequest r;
    r.transfers_root = root_;
    r.output_path = output_;
    r.codec = codec_;
    r.hash_image = hash_image_;
    r.checksum = checksum_;
    r.checkpoint.interval_mib = 1;
    r.checkpoint.verify_decoded_contents = true;
    // With no clock set, the request keeps the one it was constructed with.
    if (clock_) r.clock = clock_;
    return r;
  }
  ResumableJournalServices journal_services() const {
    ResumableJournalServices s = resumable_journal_services();
    // The cast carries the codec over by number, so it holds only while TransportCodec and
    // ImageFormat give the same value to the same encoding.
    s.frame_encode = [](TransportCodec c, std::span<const std::uint8_t> b) {
      return image_frame_encode(static_cast<ImageFormat>(c), b);
    };
    return s;
  }
  // Stands in for the remote source with src_. The capture callback holds `this`, so the returned
  // services must not outlive the fixture. Seeking and checkpoint verification succeed
  // unconditionally, since the source is a vector in memory.
  ResumableCaptureServices capture() {
    ResumableCaptureServices c;
    c.source_seek = [](std::uint64_t) -> Status { return {}; };
    c.checkpoint_verify = [](const TransferJournal&) -> Status { return {}; };
    c.capture = [this](ResumableImage& image, std::uint64_t remaining, std::uint64_t) -> Status {
      // The file hashed back as it is written, as the SSH capture does.
      std::unique_ptr<ResumableReadback> readback;
      // Reading back begins at the output length already committed, which is not zero when a job
      // resumes after some frames.
      if (read_back_)
        readback = MORVA_TRY(ResumableReadback::start(image.image, image.working.committed_output_bytes));
      while (remaining > 0) {
        // The position is taken from the image on each pass instead of being counted here, so a
        // resumed job continues behind its committed frames. For a fresh default source the
        // offsets are 0, kFrame and 2 * kFrame, with lengths kFrame, kFrame and 777. It relies on
        // each append advancing committed_source_bytes by n.
        const std::uint64_t at = image.working.committed_source_bytes;
        const std::uint64_t n = std::min<std::uint64_t>(kFrame, remaining);
        MORVA_CHECK(resumable_image_append_frame(image, std::span(src_.data() + at, n)));
        remaining -= n;
        // The hook runs after the frame is committed but before the read-back is told of it. This
        // order lets a test alter a frame's stored bytes before the read-back is allowed to reach
        // them.
        if (after_append_) after_append_(image);
        if (readback) readback->written_through(image.working.committed_output_bytes);
      }
      if (readback) {
        // The digest is handed over only together with its length: a prefix that stops short of
        // the committed output would describe another file, so the capture fails here.
        image.file_digest_prefix = readback->finish();
        if (!image.file_digest_prefix || image.file_digest_prefix->bytes != image.working.committed_output_bytes)
          return fail(ErrorKind::Other, "read-back did not cover the file");
      }
      // Called with or without a read-back, once all frames are appended; it is the last moment to
      // touch the file before finalization starts.
      if (after_read_back_) after_read_back_(image);
      return {};
    };
    return c;
  }
  // The journal is passed by reference and updated by the run, so tests can look at its phase
  // afterwards. The final 512 is the image's logical sector size, which a captured partition table
  // has to match.
  Result<ResumableCompletion> run(TransferJournal& journal) {
    return resumable_image_open(request(), journal, journal_services(), capture(), src_.size(), artifact_, 512);
  }
  // Runs a fresh job in a child that ends with status 42 at the
  // `occurrence`th pass of the fault point `point`; the child's wait status.
  int run_until_crash(const char* point, int occurrence = 1) {
    // Forking confines the hook and the two globals to the child, while the child still inherits
    // the fixture's fields, including clock_ and artifact_. The parent can then resume over the
    // same files.
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_point = point;
      g_left = occurrence;
      fault_point_hook_set(exit_at);
      // If the fault point is never reached, the child ends with 0 or 1 according to the job's
      // result, so callers must check for 42 to know that the interruption happened.
      TransferJournal j = planned_journal(src_.size());
      ::_exit(run(j) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  // A crash can come before a journal was stored. Any failure to load is treated as that case and
  // answered with a fresh plan.
  TransferJournal stored_or_planned() const {
    auto j = transfer_journal_load(root_, kId);
    return j ? *j : planned_journal(src_.size());
  }
  // Appends to the whole file name, giving for example "disk.img.zst.seek". An empty suffix yields
  // the image path itself.
  fs::path member(const char* suffix) const { return output_.string() + suffix; }
  // A transfers folder and an image path of their own, inside `dir`.
  void output_in(const TempDir& dir) {
    // The fixture keeps pointing into `dir` after this call, so the caller's TempDir has to live
    // through every run and check that follows.
    root_ = dir / "t";
    fs::create_directory(root_);
    output_ = fs::canonical(dir.path()) / "disk.img.zst";
  }
  void incomplete_byte_flip(std::size_t at) {
    std::string bytes = read_file(member(".incomplete"));
    // Flips a single bit and leaves the length alone, so only a check of the contents can notice.
    bytes[at] ^= 0x20;
    write_file(member(".incomplete"), bytes);
  }
  // A fresh job stops at the check of the image file, before any sidecar.
  void expect_file_check_refusal() {
    TransferJournal journal = planned_journal(src_.size());
    auto done = run(journal);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "completed image file SHA-256 differs from written data");
    // The empty suffix covers the image itself: neither it nor a sidecar may exist after the
    // refusal.
    for (const char* s : {".meta.ini", ".seek", ".sfdisk", ""}) EXPECT_FALSE(fs::exists(member(s))) << s;
  }

  TempDir dir_;
  fs::path root_;
  fs::path output_;
  std::vector<std::uint8_t> src_;
  // Tests that switch to Raw also give the output a name without ".zst".
  TransportCodec codec_ = TransportCodec::Zstd;
  bool hash_image_ = true;
  bool checksum_ = true;
  // Receives the image after its committed counters have moved on, so comparing
  // committed_source_bytes with src_.size() identifies the last append.
  std::function<void(ResumableImage&)> after_append_;
  bool read_back_ = false;
  std::function<void(ResumableImage&)> after_read_back_;
  // Not owned. Tests point it at a local clock, which has to outlive the run that uses it.
  const platform::Clock* clock_ = nullptr;
  // Empty means no partition table was captured, and then the published set has two sidecars,
  // .meta.ini and .seek.
  std::optional<disk::PartitionTableArtifact> artifact_;
};

TEST_F(ResumableFinalizeTest, PublishesAVerifiedImageSet) {
  TransferJournal journal = planned_journal(src_.size());
  auto done = run(journal);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(fs::exists(member(".incomplete")));
  EXPECT_FALSE(fs::exists(root_ / kId / "image.seek.partial"));
  EXPECT_EQ(journal.phase, TransferPhase::publishing);
  const std::string image = read_file(output_);
  // The expected digests are computed here from the published file and from src_, independently of
  // what the job reports about itself.
  EXPECT_EQ(done->image_sha256, sha256_digest_hex(sha256(image)));
  EXPECT_EQ(done->stored_length, image.size());
  EXPECT_EQ(done->source_length, src_.size());
  auto meta = image_metadata_parse(read_file(member(".meta.ini")));
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->version, 1u);
  EXPECT_EQ(meta->original_sha256, sha256_digest_hex(sha256(src_)));
  auto seek = seek_index_load(output_.string());
  ASSERT_TRUE(seek) << seek.error().message();
  // One entry per frame: two full ones and the 777-byte remainder.
  EXPECT_EQ(seek->entries.size(), 3u);
  EXPECT_TRUE(seek->hashed);
  // The standard tool's verdict on the stored frames.
  if (test::have_program("zstd")) {
    auto decoded = test::run_ok({"zstd", "-dc", output_.string()});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, std::string(src_.begin(), src_.end()));
  }
}

TEST_F(ResumableFinalizeTest, ChecksumOnlyTransferPublishesAHashlessIndex) {
  // Only the image hash is switched off; checksum_ stays true. The missing hash shows in three
  // places: the completion, the metadata version and the leading bytes of the index.
  hash_image_ = false;
  TransferJournal journal = planned_journal(src_.size());
  auto done = run(journal);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->hashless);
  auto meta = image_metadata_parse(read_file(member(".meta.ini")));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, 2u);
  EXPECT_TRUE(meta->integrity_none);
  EXPECT_EQ(read_file(member(".seek")).substr(0, 8), "MVSEEK02");
}

TEST_F(ResumableFinalizeTest, RawImageHasNoSeekSidecar) {
  codec_ = TransportCodec::Raw;
  output_ = fs::canonical(dir_.path()) / "disk.img";
  TransferJournal journal = planned_journal(src_.size());
  auto done = run(journal);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(fs::exists(member(".seek")));
  EXPECT_EQ(read_file(output_), std::string(src_.begin(), src_.end()));
  // The stored bytes are the source bytes: both digests are the source's.
  auto meta = image_metadata_parse(read_file(member(".meta.ini")));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->original_sha256, sha256_digest_hex(sha256(src_)));
  EXPECT_EQ(meta->stored_sha256, meta->original_sha256);
}

TEST_F(ResumableFinalizeTest, ByteChangedAfterLastAppendStopsBeforeAnySidecar) {
  after_append_ = [this](ResumableImage& image) {
    // Waiting for the full source length puts the change behind the last append, while offset 10
    // lies near the start of the file, in data written long before.
    if (image.working.committed_source_bytes == src_.size()) incomplete_byte_flip(10);
  };
  expect_file_check_refusal();
  // The refusal has to come before publication writes its temporaries, so none may lie beside the
  // image either.
  for (auto& e : fs::directory_iterator(output_.parent_path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

// The file hashed back while it was written: the published set is the same,
// raw or compressed.
TEST_F(ResumableFinalizeTest, ReadBackDuringTheCapturePublishesTheSameDigests) {
  read_back_ = true;
  for (const TransportCodec codec : {TransportCodec::Zstd, TransportCodec::Raw}) {
    SCOPED_TRACE(static_cast<int>(codec));
    codec_ = codec;
    output_ = fs::canonical(dir_.path()) / (codec == TransportCodec::Raw ? "disk.img" : "disk.img.zst");
    // Both passes use the same journal id. Removing the job's folder makes the second one a fresh
    // job, and its different output name keeps it clear of the first image.
    fs::remove_all(root_ / kId);
    TransferJournal journal = planned_journal(src_.size());
    auto done = run(journal);
    ASSERT_TRUE(done) << done.error().message();
    const std::string image = read_file(output_);
    EXPECT_EQ(done->image_sha256, sha256_digest_hex(sha256(image)));
    auto meta = image_metadata_parse(read_file(member(".meta.ini")));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->original_sha256, sha256_digest_hex(sha256(src_)));
    EXPECT_EQ(meta->stored_sha256, sha256_digest_hex(sha256(image)));
  }
}

// Bytes the read-back hashed early are proven again after the final flush: a
// byte changed after it read them still stops the publication.
TEST_F(ResumableFinalizeTest, ByteChangedAfterTheReadBackStopsBeforeAnySidecar) {
  read_back_ = true;
  // By now the read-back has finished and its digest is right, so the refusal can only come from
  // looking at the file again.
  after_read_back_ = [this](ResumableImage&) { incomplete_byte_flip(10); };
  expect_file_check_refusal();
}

// The read-back's own digest must be that of the bytes written: a read-back
// that saw a changed byte fails the check although the file holds the right
// bytes again by the end.
TEST_F(ResumableFinalizeTest, ReadBackOfOtherBytesStopsBeforeAnySidecar) {
  read_back_ = true;
  std::string written;
  // The file is saved, then damaged inside the last frame before the read-back is told of it. The
  // read-back hashes the damaged bytes, and the next hook puts the saved ones back, so in the end
  // only the digest is wrong.
  after_append_ = [&](ResumableImage& image) {
    if (image.working.committed_source_bytes != src_.size()) return;
    // The last frame, which the read-back is not told of before this.
    written = read_file(member(".incomplete"));
    incomplete_byte_flip(image.entries.back().stored_offset + 3);
  };
  after_read_back_ = [&](ResumableImage&) { write_file(member(".incomplete"), written); };
  expect_file_check_refusal();
}

TEST_F(ResumableFinalizeTest, ConflictingSeekStopsPublication) {
  TransferJournal journal = planned_journal(src_.size());
  after_append_ = [this](ResumableImage& image) {
    // Planted when the source is fully committed, so that the conflict is met during publication
    // and not when the job opens.
    if (image.working.committed_source_bytes == src_.size()) write_file(member(".seek"), "not this index");
  };
  auto done = run(journal);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "existing image sidecar conflicts with this transfer");
  EXPECT_FALSE(fs::exists(output_));
}

// The uninterrupted result, for comparison.
struct Published {
  std::string image, meta, seek;
};

TEST_F(ResumableFinalizeTest, CrashDuringPublicationResumesToTheSameSet) {
  Published reference;
  {
    TransferJournal journal = planned_journal(src_.size());
    ASSERT_TRUE(run(journal));
    reference = {read_file(output_), read_file(member(".meta.ini")), read_file(member(".seek"))};
  }
  struct Point {
    const char* name;
    int occurrence;
  };
  // Roughly in the order the job passes them, from the second of three frames to the renamed
  // image. The sidecar point is listed twice because without a partition table there are two
  // sidecars to put in place.
  const Point points[] = {
      {"resumable.frame_appended", 2},   {"resumable.index_flushed", 3},  {"finalize.journal_finalizing", 1},
      {"publish.temporaries_written", 1}, {"publish.journal_publishing", 1}, {"publish.sidecar_renamed", 1},
      {"publish.sidecar_renamed", 2},    {"publish.image_renamed", 1},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(std::string(p.name) + " #" + std::to_string(p.occurrence));
    // Each point gets its own folder, as the shared job id would otherwise make it resume the
    // previous point's job.
    TempDir dir;
    output_in(dir);
    const int status = run_until_crash(p.name, p.occurrence);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
    // The image already has its final name, but the partial index is still there: the resumed run
    // must recognise the finished image and complete the job from this state.
    if (std::string(p.name) == "publish.image_renamed") {
      EXPECT_TRUE(fs::exists(output_));
      EXPECT_FALSE(fs::exists(member(".incomplete")));
      EXPECT_TRUE(fs::exists(root_ / kId / "image.seek.partial"));
    }
    TransferJournal journal = stored_or_planned();
    auto done = run(journal);
    ASSERT_TRUE(done) << done.error().message();
    // Byte equality is a fair demand because source and settings are the same as in the reference
    // run, and it shows that resumed frames are cut and encoded alike.
    EXPECT_EQ(read_file(output_), reference.image);
    EXPECT_EQ(read_file(member(".seek")), reference.seek);
    // Only the creation time may differ from the reference run.
    auto a = image_metadata_parse(read_file(member(".meta.ini")));
    auto b = image_metadata_parse(reference.meta);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(image_metadata_equal(*a, *b));
    EXPECT_FALSE(fs::exists(member(".incomplete")));
    EXPECT_FALSE(fs::exists(root_ / kId / "image.seek.partial"));
  }
}


// A source whose first sector holds an MBR written by sfdisk.
std::vector<std::uint8_t> mbr_source(const fs::path& scratch, std::uint64_t size) {
  std::vector<std::uint8_t> bytes = source_bytes(size);
  // Clears the generated bytes from the first sector before sfdisk writes its table there.
  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  test::write_file(scratch, std::string(bytes.begin(), bytes.end()));
  // The partition ends at sector 2048 + 8192 = 10240, which is 5 MiB at 512 bytes a sector, so the
  // source must be larger than that; callers pass 6 MiB. EXPECT is used because ASSERT cannot
  // return from a function with a result.
  EXPECT_TRUE(test::run_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", scratch.string()},
                           "label: dos\nstart=2048, size=8192, type=83\n"));
  const std::string written = read_file(scratch);
  return std::vector<std::uint8_t>(written.begin(), written.end());
}

// The published ".sfdisk" sidecar: the captured table's, named by the
// metadata, verified against it and refused once changed or gone.
void expect_sfdisk_published(const Result<ResumableCompletion>& done, const fs::path& sidecar,
                             const fs::path& output) {
  // Changes and then deletes the sidecar in its last steps, so nothing that needs an intact set
  // may follow this call.
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(done->sfdisk_path);
  EXPECT_EQ(*done->sfdisk_path, sidecar);
  const std::string sfdisk = read_file(sidecar);
  EXPECT_NE(sfdisk.find("type=83"), std::string::npos) << sfdisk;
  auto meta = image_metadata_parse(read_file(output.string() + ".meta.ini"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->partition_table_sha256, sha256_hex_of_text(sfdisk));
  auto verified = published_sfdisk_reference_verify(output);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, sha256_hex_of_text(sfdisk));
  // One added character is enough to break the match with the digest in the metadata. A missing
  // file is reported differently, as NotFound.
  write_file(sidecar, sfdisk + "x");
  EXPECT_EQ(published_sfdisk_reference_verify(output).error().message(),
            "external sfdisk reference differs from embedded metadata");
  fs::remove(sidecar);
  EXPECT_EQ(published_sfdisk_reference_verify(output).error().kind(), ErrorKind::NotFound);
}

TEST_F(ResumableFinalizeTest, CapturedPartitionTableIsCheckedAndPublished) {
  if (!test::have_program("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
  src_ = mbr_source(dir_ / "scratch.bin", 6 << 20);
  disk::PartitionTableArtifact artifact;
  artifact.logical_sector_bytes = 512;
  artifact.records.push_back({disk::Bytes(src_.begin(), src_.begin() + 512), 0});
  // A trial build tells whether this environment can handle the table at all. Only Unsupported
  // skips the test; any other error is left for the cases below to reveal.
  if (auto text = disk::partition_table_artifact_build(artifact, src_.size());
      !text && text.error().kind() == ErrorKind::Unsupported)
    GTEST_SKIP() << text.error().message();
  struct Case {
    const char* what;
    std::function<void(disk::PartitionTableArtifact&)> change;
    const char* refusal;  // none: published
  };
  // Offset 446 is the first MBR partition entry and byte 4 in it is the type, so the second case
  // turns 0x83 into 0x82 in the artifact while the image keeps 0x83.
  const Case cases[] = {
      {"another sector size", [](disk::PartitionTableArtifact& a) { a.logical_sector_bytes = 4096; },
       "partition-table artifact sector size does not match the image"},
      {"a changed partition type byte", [](disk::PartitionTableArtifact& a) { a.records[0].data[446 + 4] ^= 0x01; },
       "partition-table artifact does not match captured image bytes"},
      {"the captured table", [](disk::PartitionTableArtifact&) {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    output_in(dir);
    // A copy for each case, so one change does not carry over into the next.
    auto given = artifact;
    c.change(given);
    TransferJournal journal = planned_journal(src_.size());
    // Calls the open function directly because run() would pass artifact_, not this case's table.
    auto done = resumable_image_open(request(), journal, journal_services(), capture(), src_.size(), given, 512);
    if (c.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.refusal);
    } else {
      expect_sfdisk_published(done, member(".sfdisk"), output_);
    }
  }
}

TEST_F(ResumableFinalizeTest, PublishedImageChangedBeforeTheResumeIsRefused) {
  const int status = run_until_crash("publish.image_renamed");
  ASSERT_EQ(WEXITSTATUS(status), 42);
  std::string bytes = read_file(output_);
  // One flipped bit in the middle of the data, with the length unchanged.
  bytes[bytes.size() / 3] ^= 0x04;
  {
    // Rewrite in place: the file keeps its identity.
    platform::FileHandle f(::open(output_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(f.is_open());
    ASSERT_TRUE(platform::file_write_all(f, bytes));
  }
  TransferJournal journal = stored_or_planned();
  // The stored journal still says publishing although the image has its final name, so the resumed
  // run has to check that image before accepting it.
  EXPECT_EQ(journal.phase, TransferPhase::publishing);
  auto done = run(journal);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::InvalidData) << done.error().message();
  // A refused resume leaves the partial index in place.
  EXPECT_TRUE(fs::exists(root_ / kId / "image.seek.partial"));
}


TEST_F(ResumableFinalizeTest, MetadataOfAnEarlierAttemptKeepsItsCreationTime) {
  platform::ManualClock first;
  first.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  clock_ = &first;
  // The child works on its inherited copy of the clock, so .meta.ini is written with the first
  // time.
  const int status = run_until_crash("publish.sidecar_renamed");  // .meta.ini in place, image not yet
  ASSERT_EQ(WEXITSTATUS(status), 42);
  ASSERT_TRUE(fs::exists(member(".meta.ini")));
  ASSERT_FALSE(fs::exists(member(".seek")));
  ASSERT_FALSE(fs::exists(output_));
  platform::ManualClock later;
  later.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  // The resumed run sees a clock 100,000,000 seconds ahead. If it wrote new metadata instead of
  // keeping the existing file, the creation time would show it.
  clock_ = &later;
  TransferJournal journal = stored_or_planned();
  auto done = run(journal);
  ASSERT_TRUE(done) << done.error().message();
  auto meta = image_metadata_parse(read_file(member(".meta.ini")));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->created_unix_seconds, 1'700'000'000u);
  EXPECT_TRUE(fs::exists(member(".seek")));
}


// A global because the fault point hook is a plain function and cannot capture the fixture.
fs::path g_output_intruder;
// Without a partition table the second sidecar is the last, so the foreign file appears after
// every sidecar is in place and just before the image takes its name. The count runs for the life
// of the process.
void create_output_at_last_sidecar(const char* name) {
  static int seen = 0;
  if (std::strcmp(name, "publish.sidecar_renamed") == 0 && ++seen == 2) write_file(g_output_intruder, "someone");
}

TEST_F(ResumableFinalizeTest, FileAppearingAtTheOutputIsNeverReplaced) {
  g_output_intruder = output_;
  fault_point_hook_set(create_output_at_last_sidecar);
  TransferJournal journal = planned_journal(src_.size());
  auto done = run(journal);
  // Removed before the first assertion, since an early return would leave the hook active for
  // later tests.
  fault_point_hook_set(nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::AlreadyExists) << done.error().message();
  EXPECT_EQ(read_file(output_), "someone");
  EXPECT_TRUE(fs::exists(member(".incomplete")));
}

TEST_F(ResumableFinalizeTest, PublishedImageWithAReplacedPartialIndexIsRefused) {
  const int status = run_until_crash("publish.image_renamed");
  ASSERT_EQ(WEXITSTATUS(status), 42);
  const fs::path index = root_ / kId / "image.seek.partial";
  // Copying while the original still exists gives the copy an inode of its own; the rename then
  // keeps that inode. The index ends up with the same bytes under the same name but as a different
  // file, so the refusal rests on identity, not contents.
  fs::copy_file(index, dir_ / "copy");
  fs::remove(index);
  fs::rename(dir_ / "copy", index);
  TransferJournal journal = stored_or_planned();
  auto done = run(journal);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "published image has a replaced partial index");
  EXPECT_TRUE(fs::exists(index));
}


// The publication temporaries beside `target`: target + "." + 32 hex + ".tmp".
std::vector<std::string> temporaries_of(const fs::path& target) {
  std::vector<std::string> found;
  const std::string stem = target.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename().string();
    // The stem ends in a dot, followed by 32 characters and the four of ".tmp". For
    // "disk.img.zst.seek." that is 18 + 32 + 4 = 54. The exact length keeps out other names that
    // merely share the prefix; the 32 characters are not checked to be hex.
    if (name.size() == stem.size() + 32 + 4 && name.starts_with(stem) && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

TEST_F(ResumableFinalizeTest, SidecarsAreWrittenMetadataFirstAndRenamedPartitionTableFirst) {
  if (!test::have_program("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
  src_ = mbr_source(dir_ / "scratch.bin", 6 << 20);
  disk::PartitionTableArtifact artifact;
  artifact.logical_sector_bytes = 512;
  artifact.records.push_back({disk::Bytes(src_.begin(), src_.begin() + 512), 0});
  if (auto text = disk::partition_table_artifact_build(artifact, src_.size());
      !text && text.error().kind() == ErrorKind::Unsupported)
    GTEST_SKIP() << text.error().message();
  // Set on the fixture so that both the child and the resumed run publish the partition table as a
  // third sidecar.
  artifact_ = artifact;
  struct Case {
    const char* point;
    int occurrence;
    bool meta_tmp, seek_tmp, sfdisk_tmp;     // temporaries left
    bool meta_in, seek_in, sfdisk_in;        // sidecars in place
  };
  // A sidecar in place is a second name of its temporary until the image is.
  const Case cases[] = {
      {"publish.temporary_written", 1, true, false, false, false, false, false},
      {"publish.temporary_written", 2, true, true, false, false, false, false},
      {"publish.temporary_written", 3, true, true, true, false, false, false},
      {"publish.sidecar_renamed", 1, true, true, true, false, false, true},
      {"publish.sidecar_renamed", 2, true, true, true, true, false, true},
      {"publish.sidecar_renamed", 3, true, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.occurrence));
    TempDir dir;
    output_in(dir);
    const int status = run_until_crash(c.point, c.occurrence);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(temporaries_of(member(".meta.ini")).size(), c.meta_tmp ? 1u : 0u);
    EXPECT_EQ(temporaries_of(member(".seek")).size(), c.seek_tmp ? 1u : 0u);
    EXPECT_EQ(temporaries_of(member(".sfdisk")).size(), c.sfdisk_tmp ? 1u : 0u);
    EXPECT_EQ(fs::exists(member(".meta.ini")), c.meta_in);
    EXPECT_EQ(fs::exists(member(".seek")), c.seek_in);
    EXPECT_EQ(fs::exists(member(".sfdisk")), c.sfdisk_in);
    EXPECT_FALSE(fs::exists(output_));
    for (const char* suffix : {".meta.ini", ".seek", ".sfdisk"}) {
      if (!fs::exists(member(suffix))) continue;
      ASSERT_EQ(temporaries_of(member(suffix)).size(), 1u);
      // Same file under two names, not a copy with equal contents.
      EXPECT_TRUE(fs::equivalent(member(suffix), member(suffix).parent_path() / temporaries_of(member(suffix))[0]));
    }
    TransferJournal journal = stored_or_planned();
    auto done = run(journal);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(fs::exists(output_));
    EXPECT_TRUE(fs::exists(member(".sfdisk")));
    // Nothing of the interrupted attempt is left beside the image.
    for (const char* suffix : {".meta.ini", ".seek", ".sfdisk"}) EXPECT_TRUE(temporaries_of(member(suffix)).empty());
  }
}

TEST_F(ResumableFinalizeTest, SourceNotFullyCommittedIsNotFinalized) {
  TransferJournal journal = planned_journal(src_.size());
  ResumableCaptureServices c = capture();
  // Reports success after one frame of a source that needs three, so the finalizer has to compare
  // the committed length itself instead of trusting the callback's status.
  c.capture = [this](ResumableImage& image, std::uint64_t, std::uint64_t) -> Status {
    return resumable_image_append_frame(image, std::span(src_.data(), kFrame));
  };
  auto done = resumable_image_open(request(), journal, journal_services(), c, src_.size(), std::nullopt, 512);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "cannot finalize an incomplete image");
  EXPECT_EQ(done.error().kind(), ErrorKind::InvalidData);
  EXPECT_FALSE(fs::exists(output_));
  EXPECT_FALSE(fs::exists(member(".meta.ini")));
  EXPECT_FALSE(fs::exists(member(".seek")));
  // The unfinished file stays, as refusing to finalize does not discard what was captured.
  EXPECT_TRUE(fs::exists(member(".incomplete")));
}

TEST_F(ResumableFinalizeTest, MetadataSidecarOfAnotherImageStopsPublication) {
  std::string foreign;
  {
    TempDir other;
    // run() reads its paths and source from the fixture, so they are swapped for this inner job
    // and put back afterwards. Its source is one byte longer, which yields well-formed metadata
    // for a different image.
    const fs::path saved_root = root_, saved_output = output_;
    const std::vector<std::uint8_t> saved_src = src_;
    root_ = other / "t";
    fs::create_directory(root_);
    output_ = fs::canonical(other.path()) / "disk.img.zst";
    src_ = source_bytes(2 * kFrame + 778);
    TransferJournal journal = planned_journal(src_.size());
    ASSERT_TRUE(run(journal));
    // Read before `other` goes out of scope and its folder is removed.
    foreign = read_file(member(".meta.ini"));
    root_ = saved_root;
    output_ = saved_output;
    src_ = saved_src;
  }
  // Left by someone else while the capture ran (a fresh job refuses it at
  // the start).
  std::uint64_t appended = 0;
  // Installed after the inner job so that it does not fire there. The third append is the last one
  // for the default source.
  after_append_ = [&](ResumableImage&) {
    if (++appended == 3) write_file(member(".meta.ini"), foreign);
  };
  TransferJournal journal = planned_journal(src_.size());
  auto done = run(journal);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "existing metadata sidecar does not match the completed image");
  // The foreign file has to survive untouched: publication stops without overwriting or deleting
  // it.
  EXPECT_EQ(read_file(member(".meta.ini")), foreign);
  EXPECT_FALSE(fs::exists(output_));
  EXPECT_FALSE(fs::exists(member(".seek")));
  EXPECT_TRUE(temporaries_of(member(".meta.ini")).empty());
}

TEST_F(ResumableFinalizeTest, DecodedContentsThatDifferFromTheCaptureAreRefused) {
  // The digest kept while capturing takes one byte the frames never held: every
  // frame still decodes to its own digest, the whole stream does not.
  std::uint64_t appended = 0;
  // Feeding the extra byte after the third append puts it behind the whole source in the running
  // digest, while the file and its frames stay exactly as written. Only decoding the complete
  // stream and comparing it with the capture digest can expose this.
  after_append_ = [&](ResumableImage& image) {
    if (++appended == 3) {
      const std::uint8_t extra = 0x5a;
      image.source_digest->update(std::span(&extra, 1));
    }
  };
  TransferJournal journal = planned_journal(src_.size());
  auto done = run(journal);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "decoded image SHA-256 differs from captured contents");
  EXPECT_FALSE(fs::exists(output_));
  EXPECT_FALSE(fs::exists(member(".meta.ini")));
  EXPECT_FALSE(fs::exists(member(".seek")));
}

}  // namespace
}  // namespace morva::imaging
