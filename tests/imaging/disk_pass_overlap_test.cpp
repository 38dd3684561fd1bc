// labels: unit root
// The overlapped restore and clone passes (reading ahead, digests on threads
// of their own) against the one-thread reference: the same bytes on the
// destination, the same digests and progress samples, and the same first
// error for a source that fails part-way, a stop part-way and a destination
// that runs out of room.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string_view>

#include "support/disk_write_fixture.hpp"
#include "imaging/disk_clone.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/seek_index.hpp"
#include "imaging/image_create.hpp"
#include "imaging/restore_to_disk.hpp"

namespace morva {
namespace {

using test::DiskSet;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kDiskBytes = 48 * kMiB;

std::string image_of(const std::string& file, const std::filesystem::path& out, ImageFormat format) {
  auto source = disk::FilePartitionSource::open(file);
  EXPECT_TRUE(source) << source.error().message();
  if (!source) return {};
  ImageJobContext ctx;
  auto report = partition_boundary_image_of_source(*source, 512, out, format, kMiB, ctx);
  EXPECT_TRUE(report) << report.error().message();
  return out.string();
}

// Every sample of one run, and a stop once a write sample reaches `stop_after`.
struct PassRun {
  std::uint64_t stop_after = ~0ull;
  bool stop = false;
  std::vector<JobSample> samples;
  DiskJobStop check() {
    return [this] { return stop; };
  }
  DiskJobReport sink() {
    return [this](const JobSample& s) {
      samples.push_back(s);
      if (s.phase == JobPhase::DiskWrite && s.done >= stop_after) stop = true;
    };
  }
};

// What a run shows: its digests or its error, and its samples.
struct Seen {
  std::string outcome;
  std::vector<JobSample> samples;
  std::string destination_sha;
};

// "PhysicalDriveN" with its number replaced by "#".
std::string without_drive_numbers(const std::string& text) {
  static constexpr std::string_view kDrive = "PhysicalDrive";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, kDrive.size(), kDrive) == 0) {
      out += kDrive;
      out += '#';
      i += kDrive.size();
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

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
  EXPECT_EQ(reference.samples.size(), overlapped.samples.size());
  EXPECT_TRUE(reference.samples == overlapped.samples);
  EXPECT_EQ(reference.destination_sha, overlapped.destination_sha);
}

// Zeroes a destination's backing store between runs.
void wipe(const std::string& device) {
  auto r = test::run_child({"dd", "if=/dev/zero", "of=" + device, "bs=1M", "count=" + std::to_string(kDiskBytes / kMiB), "conv=fsync",
                               "status=none"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(DiskPassOverlap, RestoreOfEveryFormatMatchesTheOneThreadPath) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("ovl-src", kDiskBytes, false);
  set.add("ovl-ref", kDiskBytes, true);
  set.add("ovl-par", kDiskBytes, true);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  ASSERT_TRUE(set.attach());
  std::vector<std::pair<ImageFormat, std::string>> images;
  for (auto [format, name] : {std::pair{ImageFormat::Raw, "r.dd"}, {ImageFormat::Gzip, "g.dd.gz"},
                              {ImageFormat::Zstandard, "z.dd.zst"}, {ImageFormat::Lz4, "l.dd.lz4"}})
    images.emplace_back(format, image_of(src, set.dir.path() / name, format));
  // A gzip image of the whole disk whose stored bytes are damaged in a frame
  // between the head and the tail the restore reads from the index: the
  // decoder fails there, after the blocks before it went out.
  const std::string damaged = (set.dir.path() / "damaged.dd.gz").string();
  {
    ImageJobContext ctx;
    auto made = file_image_job(src, damaged, ImageFormat::Gzip, kMiB, ctx);
    ASSERT_TRUE(made) << made.error().message();
  }
  {
    // Inside the frame that starts 24 MiB in: past the head and before the
    // tail the restore reads from the index.
    auto index = seek_index_load(damaged);
    ASSERT_TRUE(index) << index.error().message();
    std::optional<SeekIndexEntry> frame;
    for (const auto& e : index->entries)
      if (e.original_offset == 24 * kMiB) frame = e;
    ASSERT_TRUE(frame);
    test::pwrite_file(damaged, frame->stored_offset + frame->stored_len / 2, std::string(16, '\x5a'));
  }

  struct Case {
    std::string name;
    std::string image;
    HashPolicy policy;
    RestoreToDiskOptions options;
    std::uint64_t stop_after;
  };
  std::vector<Case> cases;
  for (const auto& [format, image] : images) {
    const std::string n = image.substr(image.rfind('/') + 1);
    cases.push_back({n + " verified", image, HashPolicy::Verify, {true, true, true}, ~0ull});
    cases.push_back({n + " write pass only", image, HashPolicy::Skip, {false, false, format != ImageFormat::Raw},
                     ~0ull});
    cases.push_back({n + " stopped at 7 MiB", image, HashPolicy::Verify, {true, true, true}, 7 * kMiB});
  }
  cases.push_back({"damaged gzip, write pass only", damaged, HashPolicy::Skip, {false, false, false}, ~0ull});

  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<Seen> seen;
      for (bool overlap : {false, true}) {
        const std::size_t i = overlap ? 2 : 1;
        wipe(set.device(i));
        auto d = set.local(i);
        ASSERT_TRUE(d);
        PassRun run{c.stop_after};
        RestoreToDiskOptions options = c.options;
        options.overlap_passes = overlap;
        auto r = restore_to_disk(c.image, *d, kMiB, c.policy, options, run.check(), run.sink());
        seen.push_back(seen_of(r, run, set.device(i)));
      }
      expect_same(seen[0], seen[1]);
      if (c.stop_after != ~0ull) {
        EXPECT_NE(seen[1].outcome.find("image operation cancelled"), std::string::npos) << seen[1].outcome;
      } else if (c.image == damaged) {
        EXPECT_NE(seen[1].outcome.find(" bytes were written before failure: "), std::string::npos) << seen[1].outcome;
      } else {
        EXPECT_EQ(seen[1].outcome.rfind("written ", 0), 0u) << seen[1].outcome;
      }
    }
  });
  ASSERT_EQ(status, 0);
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
    for (auto [verify, block, stop_after] :
         {std::tuple{true, kMiB, ~0ull}, {false, 4 * kMiB, ~0ull}, {true, 2 * kMiB, 9 * kMiB}, {true, kMiB, 0ull}}) {
      SCOPED_TRACE(std::to_string(verify) + " block " + std::to_string(block) + " stop " + std::to_string(stop_after));
      std::vector<Seen> seen;
      for (bool overlap : {false, true}) {
        const std::size_t i = overlap ? 2 : 1;
        wipe(set.device(i));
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
  DiskSet set;
  const std::string src = set.add("ovf-src", kDiskBytes, false);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  ASSERT_TRUE(set.attach());
  struct Mounted {
    test::TempDir dir;
    ~Mounted() { ::umount2(dir.path().c_str(), MNT_DETACH); }
  };
  std::vector<std::unique_ptr<Mounted>> stores;
  for (int i = 0; i < 2; ++i) {
    stores.push_back(std::make_unique<Mounted>());
    ASSERT_EQ(::mount("tmpfs", stores.back()->dir.path().c_str(), "tmpfs", 0, "size=12m"), 0);
    const std::string backing = (stores.back()->dir.path() / "full.img").string();
    test::make_sparse_file(backing, kDiskBytes);
    set.disks.push_back({backing, std::nullopt, "MV-ovfull" + std::to_string(i) + "-" + std::to_string(::getpid()), true});
    auto l = test::LoopDevice::attach(backing);
    ASSERT_TRUE(l);
    set.disks.back().loop.emplace(std::move(*l));
  }
  const std::string image = image_of(src, set.dir.path() / "full.dd.zst", ImageFormat::Zstandard);
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    std::vector<Seen> restored, cloned;
    for (bool overlap : {false, true}) {
      const std::size_t i = overlap ? 2 : 1;
      auto d = set.local(i);
      ASSERT_TRUE(d);
      PassRun run;
      RestoreToDiskOptions options{false, false, true};
      options.overlap_passes = overlap;
      auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Skip, options, run.check(), run.sink());
      ASSERT_FALSE(r);
      restored.push_back(seen_of(r, run, ""));
    }
    expect_same(restored[0], restored[1]);
    for (bool overlap : {false, true}) {
      const std::size_t i = overlap ? 2 : 1;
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
  for (std::size_t i = 1; i < set.disks.size(); ++i) set.disks[i].loop.reset();
  ASSERT_EQ(status, 0);
}

}  // namespace
}  // namespace morva
