// labels: unit root
// The overlapped restore and clone passes (reading ahead, digests on threads
// of their own, the frames of a compressed image decoded on several threads)
// against the one-thread reference: the same bytes on the destination, the
// same digests and progress samples, and the same first error for a source
// that fails part-way, a stop part-way and a destination that runs out of
// room.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <string_view>

#include "support/disk_write_fixture.hpp"
#include "imaging/disk_clone.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/seek_index.hpp"
#include "imaging/image_create.hpp"
#include "imaging/restore_to_disk.hpp"
#include "imaging/restore_to_disk_frame_decode.hpp"
#include "platform/file_input.hpp"

namespace morva::imaging {
namespace {

using test::DiskSet;

// Performs the same restore or clone twice, with overlapping off on disk 1 and on on disk 2, and
// requires equal results. PassRun supplies the stop and progress callbacks and gathers the
// samples, seen_of condenses a finished run into a Seen, and expect_same compares the two. Both
// destinations have to start from the same state, so each run is preceded by a wipe or a discard.
// A separate test sets the frame decoders directly against the stream decoders, without any
// destination disk.
constexpr std::uint64_t kMiB = 1ull << 20;
// Must stay a multiple of 1 MiB, since wipe() derives its block count from it, and large enough to
// hold the frame at 24 MiB that the tests damage. It must also exceed the 12 MiB stores of the
// out-of-room test.
constexpr std::uint64_t kDiskBytes = 48 * kMiB;

// Captures up to the partition boundary, so the image can be shorter than the disk. Failures are
// recorded with EXPECT, as a function returning a string cannot use ASSERT; the path comes back
// even if the capture failed, and an empty string only if the source did not open.
std::string image_of(const std::string& file, const std::filesystem::path& out, ImageFormat format) {
  auto source = disk::FilePartitionSource::open(file);
  EXPECT_TRUE(source) << source.error().message();
  if (!source) return {};
  ImageJobContext ctx;
  auto report = partition_boundary_image_of_source(*source, 512, out, format, kMiB, ctx);
  EXPECT_TRUE(report) << report.error().message();
  return out.string();
}

// Overwrites 16 bytes in the middle of the stored frame that starts at
// `original_offset` of the decoded image.
void damage_frame(const std::string& image, std::uint64_t original_offset) {
  // The index maps decoded offsets to stored ones. The offset has to match the start of a frame
  // exactly; an offset inside a frame finds nothing and fails the assertion. ASSERT leaves only
  // this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  auto index = seek_index_load(image);
  ASSERT_TRUE(index) << index.error().message();
  std::optional<SeekIndexEntry> frame;
  for (const auto& e : index->entries)
    if (e.original_offset == original_offset) frame = e;
  ASSERT_TRUE(frame);
  // A frame stored at 1000 with length 600 gets bytes 1300 to 1315 overwritten. The file keeps its
  // length, so the index still matches it and the damage is found only by decoding.
  test::pwrite_file(image, frame->stored_offset + frame->stored_len / 2, std::string(16, '\x5a'));
}

// Every sample of one run, and a stop once a sample of `stop_phase` reaches
// `stop_after` (decoded bytes for the validation, bytes done otherwise).
struct PassRun {
  // The largest 64-bit value, which no byte count in these tests reaches, so the default is a run
  // without a stop.
  std::uint64_t stop_after = ~0ull;
  JobPhase stop_phase = JobPhase::DiskWrite;
  bool stop = false;
  std::vector<JobSample> samples;
  // Both callbacks capture `this`, so the PassRun has to outlive the job and must not be moved
  // while it runs.
  DiskJobStop check() {
    return [this] { return stop; };
  }
  DiskJobReport sink() {
    return [this](const JobSample& s) {
      // Stored before the threshold is tested, so the sample that triggers the stop is part of the
      // comparison.
      samples.push_back(s);
      // The validation reports its decoded bytes in `secondary`; a sample without that value
      // counts as 0 and triggers nothing unless the threshold itself is 0.
      const std::uint64_t reached = s.phase == JobPhase::ImageValidation ? s.secondary.value_or(0) : s.done;
      // `stop` is set and not cleared again, so later samples cannot withdraw the request; each
      // run needs a fresh PassRun.
      if (s.phase == stop_phase && reached >= stop_after) stop = true;
    };
  }
};

// What a run shows: its digests or its error, and its samples.
struct Seen {
  std::string outcome;
  std::vector<JobSample> samples;
  // Stays empty when seen_of() gets no path, and then compares equal on both sides.
  std::string destination_sha;
};

// "PhysicalDriveN" with its number replaced by "#".
std::string without_drive_numbers(const std::string& text) {
  static constexpr std::string_view kDrive = "PhysicalDrive";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // compare() shortens the range at the end of the text, so a tail shorter than the word is a
    // plain mismatch and not an overrun.
    if (text.compare(i, kDrive.size(), kDrive) == 0) {
      out += kDrive;
      out += '#';
      // All digits after the word are skipped, so "PhysicalDrive12 failed" and "PhysicalDrive3
      // failed" both become "PhysicalDrive# failed".
      i += kDrive.size();
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Moves the samples out of `run`, which is spent afterwards. The callers pass the device path as
// `backing`, so the digest covers the whole destination, including parts the run did not write.
Seen seen_of(const Result<DiskWriteReport>& r, PassRun& run, const std::string& backing) {
  Seen s;
  s.outcome = r ? "written " + r->written_sha256 + " read back " + r->readback_sha256.value_or("-") + " bytes " +
                      std::to_string(r->written_bytes)
                : "error " + r.error().message();
  // The two runs write to two disks: their names are left out.
  s.outcome = without_drive_numbers(s.outcome);
  s.samples = std::move(run.samples);
  if (!backing.empty()) s.destination_sha = test::sha256_of_file(backing);
  return s;
}

void expect_same(const Seen& reference, const Seen& overlapped) {
  EXPECT_EQ(reference.outcome, overlapped.outcome);
  // The sizes are compared on their own first, because the vector comparison below reports only
  // true or false.
  EXPECT_EQ(reference.samples.size(), overlapped.samples.size());
  EXPECT_TRUE(reference.samples == overlapped.samples);
  EXPECT_EQ(reference.destination_sha, overlapped.destination_sha);
}

// Zeroes a destination's backing store between runs.
void wipe(const std::string& device) {
  // Old bytes would otherwise count as written ones: after a stopped run, the part beyond the stop
  // has to hold the same zeros on both disks for the digests to agree. conv=fsync makes dd flush
  // before it exits, ahead of the next job.
  auto r = test::run_child({"dd", "if=/dev/zero", "of=" + device, "bs=1M", "count=" + std::to_string(kDiskBytes / kMiB), "conv=fsync",
                               "status=none"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// One format per case, so that the formats run side by side.
class RestoreOverlap : public ::testing::TestWithParam<ImageFormat> {};

// Disk 0 is the source, disk 1 takes the one-thread run and disk 2 the overlapped one. The order
// of the add() calls fixes these numbers.
TEST_P(RestoreOverlap, MatchesTheOneThreadPath) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  const ImageFormat format = GetParam();
  const std::string suffix = format == ImageFormat::Raw         ? ".dd"
                             : format == ImageFormat::Gzip      ? ".dd.gz"
                             : format == ImageFormat::Zstandard ? ".dd.zst"
                                                                : ".dd.lz4";
  DiskSet set;
  const std::string src = set.add("ovl-src", kDiskBytes, false);
  set.add("ovl-ref", kDiskBytes, true);
  set.add("ovl-par", kDiskBytes, true);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  ASSERT_TRUE(set.attach());
  const std::string image = image_of(src, set.dir.path() / ("i" + suffix), format);
  // A compressed image of the whole disk whose stored bytes are damaged in
  // the frame that starts 24 MiB in, past the head and before the tail the
  // restore reads from the index: the decoder fails there, after the blocks
  // before it went out.
  std::string damaged;
  // A raw image has no compressed frames to damage, so `damaged` stays empty there and the damaged
  // cases are not added.
  if (format != ImageFormat::Raw) {
    damaged = (set.dir.path() / ("damaged" + suffix)).string();
    ImageJobContext ctx;
    // Taken of the whole disk and not up to the partition boundary, so that a frame at 24 MiB
    // exists wherever the last partition ends.
    auto made = file_image_job(src, damaged, format, kMiB, ctx);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_NO_FATAL_FAILURE(damage_frame(damaged, 24 * kMiB));
  }

  struct Case {
    std::string name;
    std::string image;
    HashPolicy policy;
    RestoreToDiskOptions options;
    std::uint64_t stop_after;
    JobPhase stop_phase = JobPhase::DiskWrite;
  };
  std::vector<Case> cases;
  cases.push_back({"verified", image, HashPolicy::Verify, {true, true, true}, ~0ull});
  cases.push_back({"write pass only", image, HashPolicy::Skip, {false, false, format != ImageFormat::Raw}, ~0ull});
  cases.push_back({"stopped at 7 MiB", image, HashPolicy::Verify, {true, true, true}, 7 * kMiB});
  // The stop falls in the pass before the writing, with the threshold measured in decoded bytes.
  cases.push_back({"stopped in validation at 7 MiB", image, HashPolicy::Verify, {true, true, true}, 7 * kMiB,
                   JobPhase::ImageValidation});
  if (!damaged.empty()) {
    cases.push_back({"damaged, write pass only", damaged, HashPolicy::Skip, {false, false, false}, ~0ull});
    // Validation meets the damage before anything is written.
    cases.push_back({"damaged, validated", damaged, HashPolicy::Skip, {false, false, true}, ~0ull});
  }

  // An ASSERT inside the lambda leaves only the lambda, so the test still arrives at the status
  // check after it.
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<Seen> seen;
      // The reference run comes first, which makes seen[0] the reference and seen[1] the
      // overlapped result.
      for (bool overlap : {false, true}) {
        const std::size_t i = overlap ? 2 : 1;
        wipe(set.device(i));
        auto d = set.local(i);
        ASSERT_TRUE(d);
        PassRun run{c.stop_after, c.stop_phase};
        // The case is const and shared by both runs, so the overlap flag is set on a copy.
        RestoreToDiskOptions options = c.options;
        options.overlap_passes = overlap;
        auto r = restore_to_disk(c.image, *d, kMiB, c.policy, options, run.check(), run.sink());
        seen.push_back(seen_of(r, run, set.device(i)));
      }
      expect_same(seen[0], seen[1]);
      // Equality alone is not enough: two runs that both ignored the stop or the damage would also
      // match. These branches pin down which outcome the case must have.
      if (c.stop_after != ~0ull) {
        EXPECT_NE(seen[1].outcome.find("image operation cancelled"), std::string::npos) << seen[1].outcome;
      } else if (c.image == damaged && c.options.validate_image) {
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(seen[1].outcome.rfind("error ", 0), 0u) << seen[1].outcome;
        // Validation has to reject the image before the write pass, so the error must not mention
        // written bytes. Without validation, below, the same damage has to be reported with them.
        EXPECT_EQ(seen[1].outcome.find(" bytes were written before failure: "), std::string::npos) << seen[1].outcome;
      } else if (c.image == damaged) {
        EXPECT_NE(seen[1].outcome.find(" bytes were written before failure: "), std::string::npos) << seen[1].outcome;
      } else {
        EXPECT_EQ(seen[1].outcome.rfind("written ", 0), 0u) << seen[1].outcome;
      }
    }
  });
  ASSERT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, RestoreOverlap,
                         ::testing::Values(ImageFormat::Raw, ImageFormat::Gzip, ImageFormat::Zstandard,
                                           ImageFormat::Lz4),
                         [](const ::testing::TestParamInfo<ImageFormat>& info) {
                           // gtest accepts only letters, digits and underscores in these names, so
                           // the file suffixes with their dots cannot serve.
                           switch (info.param) {
                             case ImageFormat::Raw: return std::string("raw");
                             case ImageFormat::Gzip: return std::string("gzip");
                             case ImageFormat::Zstandard: return std::string("zstd");
                             default: return std::string("lz4");
                           }
                         });

// What a decoder hands out, read in odd-sized pieces, and how it ends.
struct Decoded {
  std::string bytes;
  std::string end;
};
Decoded decoded_all(ByteReader& reader) {
  Decoded d;
  // Deliberately not a multiple of the 1 MiB block: a full first piece would hold 1,048,576 bytes
  // of one block and 185,991 of the next, so reads cross frame ends at shifting positions.
  std::vector<std::uint8_t> piece(1'234'567);
  for (;;) {
    auto got = reader.read(piece);
    if (!got) {
      // Bytes handed out before the error stay in `bytes`, so the comparison covers how far a
      // decoder got as well as its message.
      d.end = "error " + got.error().message();
      return d;
    }
    if (*got == 0) {
      d.end = "end";
      return d;
    }
    d.bytes.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
}

// The frame decoders against the one-thread stream decoder of the same image:
// the same bytes and the same end; a damaged frame is left to the one-thread
// decoder, which gives the bytes before the damage and its own error.
TEST(DiskPassOverlap, FrameDecodersHandOutWhatTheStreamDecoderDoes) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  test::TempDir dir;
  const std::string src = (dir.path() / "src.img").string();
  test::make_sparse_file(src, kDiskBytes);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  for (auto [format, name] : {std::pair{ImageFormat::Zstandard, "f.dd.zst"}, {ImageFormat::Gzip, "f.dd.gz"}}) {
    const std::string image = (dir.path() / name).string();
    ImageJobContext ctx;
    auto made = file_image_job(src, image, format, kMiB, ctx);
    ASSERT_TRUE(made) << made.error().message();
    // The intact pass has to come first, because the damage is written into the same file and
    // stays there.
    for (bool damaged : {false, true}) {
      SCOPED_TRACE(std::string(name) + (damaged ? " damaged" : ""));
      if (damaged) {
        ASSERT_NO_FATAL_FAILURE(damage_frame(image, 24 * kMiB));
      }
      auto file = platform::input_file_open_regular(image);
      ASSERT_TRUE(file);
      const std::uint64_t stored = std::filesystem::file_size(image);
      auto index = seek_index_load(image);
      ASSERT_TRUE(index) << index.error().message();
      // Holds for the damaged file too, as the overwrite changes neither its length nor the frame
      // positions.
      ASSERT_TRUE(seek_index_tiles_image(*index, format, stored));
      Decoded reference;
      {
        StoredFileReader reader(file->fd());
        if (format == ImageFormat::Zstandard) {
          auto d = ZstdStreamDecoder::over_reader(reader, kZstdWindowLogWholeImage);
          ASSERT_TRUE(d);
          reference = decoded_all(*d);
        } else {
          auto d = GzipStreamDecoder::over_reader(reader, 32 * 1024);
          ASSERT_TRUE(d);
          reference = decoded_all(*d);
        }
      }
      EXPECT_EQ(reference.end.rfind("error ", 0) == 0, damaged) << reference.end;
      // One decoder covers the path without competing threads. With three, frames can finish out
      // of order and still have to be handed out in order.
      for (unsigned decoders : {1u, 3u}) {
        auto frames = FrameDecodeAhead::open(file->fd(), format, *index, stored, decoders);
        ASSERT_TRUE(frames) << frames.error().message();
        Decoded parallel = decoded_all(**frames);
        EXPECT_EQ(parallel.end, reference.end);
        EXPECT_EQ(parallel.bytes.size(), reference.bytes.size());
        EXPECT_TRUE(parallel.bytes == reference.bytes);
        // A fallback on an intact image would yield the right bytes as well, so only this check
        // proves that the frame decoders did the work.
        EXPECT_EQ((*frames)->fell_back(), damaged);
      }
    }
  }
  // A file cut after its index was read, at a frame boundary and inside a
  // frame: the one-thread decoder's bytes and ending.
  {
    const std::string whole = (dir.path() / "cut.dd.zst").string();
    ImageJobContext ctx;
    auto made = file_image_job(src, whole, ImageFormat::Zstandard, kMiB, ctx);
    ASSERT_TRUE(made) << made.error().message();
    auto index = seek_index_load(whole);
    ASSERT_TRUE(index);
    ASSERT_GE(index->entries.size(), 4u);
    // Counted from zero, so this is the fourth entry, which is why at least four are required. A
    // cut at its start leaves frames 0 to 2 whole; a cut at half its length leaves a partial frame
    // after them.
    const SeekIndexEntry& third = index->entries[3];
    for (std::uint64_t cut : {third.stored_offset, third.stored_offset + third.stored_len / 2}) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const std::string image = (dir.path() / ("cut-" + std::to_string(cut) + ".dd.zst")).string();
      // Each cut gets a copy of its own, so the second one does not start from a file that is
      // already shortened.
      std::filesystem::copy_file(whole, image);
      std::filesystem::resize_file(image, cut);
      auto file = platform::input_file_open_regular(image);
      ASSERT_TRUE(file);
      Decoded reference;
      {
        StoredFileReader reader(file->fd());
        auto d = ZstdStreamDecoder::over_reader(reader, kZstdWindowLogWholeImage);
        ASSERT_TRUE(d);
        reference = decoded_all(*d);
      }
      ASSERT_TRUE(stored_file_seek(file->fd(), 0));
      // The size passed is the one recorded before the cut, not the current one, so the decoder
      // learns of the missing bytes only while reading.
      auto frames = FrameDecodeAhead::open(file->fd(), ImageFormat::Zstandard, *index, index->stored_size, 3);
      ASSERT_TRUE(frames) << frames.error().message();
      Decoded parallel = decoded_all(**frames);
      EXPECT_EQ(parallel.end, reference.end);
      EXPECT_EQ(parallel.bytes.size(), reference.bytes.size());
      EXPECT_TRUE(parallel.bytes == reference.bytes);
      EXPECT_TRUE((*frames)->fell_back());
    }
  }
  // An index that does not tile the image is not used.
  const std::string image = (dir.path() / "f.dd.zst").string();
  auto index = seek_index_load(image);
  ASSERT_TRUE(index);
  const std::uint64_t stored = std::filesystem::file_size(image);
  // Each check breaks one condition: the wrong format, a file one byte longer than the index
  // covers, and a hole between the first frame and the old third one.
  EXPECT_FALSE(seek_index_tiles_image(*index, ImageFormat::Gzip, stored));
  EXPECT_FALSE(seek_index_tiles_image(*index, ImageFormat::Zstandard, stored + 1));
  SeekIndex gap = *index;
  ASSERT_GE(gap.entries.size(), 2u);
  gap.entries.erase(gap.entries.begin() + 1);
  EXPECT_FALSE(seek_index_tiles_image(gap, ImageFormat::Zstandard, stored));
}

TEST(DiskPassOverlap, CloneMatchesTheOneThreadPath) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("ovc-src", kDiskBytes, false);
  set.add("ovc-ref", kDiskBytes, true);
  set.add("ovc-par", kDiskBytes, true);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  ASSERT_TRUE(set.attach());
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    // The cases vary the digest check, the block size and the stop. 9 MiB is no multiple of the 2
    // MiB block, so the threshold falls inside a block, and a threshold of 0 is met by the first
    // DiskWrite sample.
    for (auto [verify, block, stop_after] :
         {std::tuple{true, kMiB, ~0ull}, {false, 4 * kMiB, ~0ull}, {true, 2 * kMiB, 9 * kMiB}, {true, kMiB, 0ull}}) {
      SCOPED_TRACE(std::to_string(verify) + " block " + std::to_string(block) + " stop " + std::to_string(stop_after));
      std::vector<Seen> seen;
      for (bool overlap : {false, true}) {
        const std::size_t i = overlap ? 2 : 1;
        wipe(set.device(i));
        // Disk 0 is the source of both runs; only the destination changes.
        auto s = set.local(0);
        auto d = set.local(i);
        ASSERT_TRUE(s && d);
        PassRun run{stop_after};
        DiskCloneOptions options{true, verify};
        options.overlap_passes = overlap;
        auto r = disk_clone(*s, *d, block, options, run.check(), run.sink());
        seen.push_back(seen_of(r, run, set.device(i)));
      }
      expect_same(seen[0], seen[1]);
    }
  });
  ASSERT_EQ(status, 0);
}

// Destinations whose backing stores fill up part-way: both paths fail the same
// way, after the same samples.
TEST(DiskPassOverlap, DestinationThatRunsOutOfRoomFailsAlikeOnBothPaths) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  // Only the source goes through add() and attach(). The two destinations are appended by hand
  // below, and so take the numbers 1 and 2 that the runs use.
  DiskSet set;
  const std::string src = set.add("ovf-src", kDiskBytes, false);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  ASSERT_TRUE(set.attach());
  struct Mounted {
    test::TempDir dir;
    // Runs before the member `dir` is destroyed, so the mount is gone by the time the directory is
    // removed. MNT_DETACH unmounts even while something still uses the store.
    ~Mounted() { ::umount2(dir.path().c_str(), MNT_DETACH); }
  };
  // Held by pointer, so that growth of the vector moves only pointers. Moving the objects
  // themselves would run their destructors and unmount a store still in use.
  std::vector<std::unique_ptr<Mounted>> stores;
  for (int i = 0; i < 2; ++i) {
    stores.push_back(std::make_unique<Mounted>());
    // The 48 MiB file is sparse and takes up almost no room at first; writes start to fail once
    // about 12 MiB of pages are in use.
    ASSERT_EQ(::mount("tmpfs", stores.back()->dir.path().c_str(), "tmpfs", 0, "size=12m"), 0);
    const std::string backing = (stores.back()->dir.path() / "full.img").string();
    test::make_sparse_file(backing, kDiskBytes);
    // The index and the process id keep this text different between the two disks and between test
    // processes running at the same time.
    set.disks.push_back({backing, std::nullopt, "MV-ovfull" + std::to_string(i) + "-" + std::to_string(::getpid()), true});
    auto l = test::LoopDevice::attach(backing);
    ASSERT_TRUE(l);
    set.disks.back().loop.emplace(std::move(*l));
  }
  std::vector<std::string> images;
  for (auto [format, name] : {std::pair{ImageFormat::Raw, "full.dd"}, {ImageFormat::Gzip, "full.dd.gz"},
                              {ImageFormat::Zstandard, "full.dd.zst"}, {ImageFormat::Lz4, "full.dd.lz4"}})
    images.push_back(image_of(src, set.dir.path() / name, format));
  // Each run starts on an empty store: the discard frees the tmpfs pages.
  auto empty_store = [&](std::size_t i) {
    // wipe() cannot be used here, since writing 48 MiB of zeros would itself fill the 12 MiB
    // store.
    auto r = test::run_child({"blkdiscard", "-f", set.device(i)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    for (const std::string& image : images) {
      SCOPED_TRACE(image);
      std::vector<Seen> restored;
      for (bool overlap : {false, true}) {
        const std::size_t i = overlap ? 2 : 1;
        ASSERT_NO_FATAL_FAILURE(empty_store(i));
        auto d = set.local(i);
        ASSERT_TRUE(d);
        PassRun run;
        RestoreToDiskOptions options{false, false, true};
        options.overlap_passes = overlap;
        auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Skip, options, run.check(), run.sink());
        ASSERT_FALSE(r);
        // The empty path leaves out the destination digest, so only the error and the samples are
        // compared and not what had reached the store when it filled up.
        restored.push_back(seen_of(r, run, ""));
      }
      expect_same(restored[0], restored[1]);
      // Shows that the failure came during the write pass, after some data had gone out, and not
      // from an earlier refusal that both paths would share.
      EXPECT_NE(restored[1].outcome.find(" bytes were written before failure: "), std::string::npos)
          << restored[1].outcome;
    }
    std::vector<Seen> cloned;
    for (bool overlap : {false, true}) {
      const std::size_t i = overlap ? 2 : 1;
      ASSERT_NO_FATAL_FAILURE(empty_store(i));
      auto s = set.local(0);
      auto d = set.local(i);
      ASSERT_TRUE(s && d);
      PassRun run;
      DiskCloneOptions options{false, true};
      options.overlap_passes = overlap;
      auto r = disk_clone(*s, *d, kMiB, options, run.check(), run.sink());
      ASSERT_FALSE(r);
      cloned.push_back(seen_of(r, run, ""));
    }
    expect_same(cloned[0], cloned[1]);
  });
  // The loop devices sit on files inside the tmpfs mounts, and `stores` is destroyed before `set`,
  // so they are released here first. This comes ahead of the ASSERT, which could leave the test
  // early; disk 0 is not on a tmpfs and is left to `set`.
  for (std::size_t i = 1; i < set.disks.size(); ++i) set.disks[i].loop.reset();
  ASSERT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::imaging
