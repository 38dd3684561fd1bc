// labels: unit root
// Restore of stored images onto loop devices presented as SATA disks.
#include "imaging/restore_to_disk.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>

#include "core/cancellation.hpp"
#include "disk/destination_lock.hpp"
#include "disk/partition_source.hpp"
#include "support/disk_write_fixture.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/image_create.hpp"
#include "imaging/local_job.hpp"

namespace morva::imaging {
namespace {

using test::DiskSet;

// The unsigned 64-bit type carries into products such as 96 * kMiB = 100663296, so offsets and
// sizes built from it are computed in 64 bits.
constexpr std::uint64_t kMiB = 1ull << 20;
// Passed wherever a restore has to run to its own end, so a failure in those tests cannot come
// from a stop request.
const DiskJobStop kNever = [] { return false; };

// Images `file` as a disk of `sector`-byte sectors with our capture.
std::string capture_image(const std::string& file, unsigned sector, const std::filesystem::path& out,
                          ImageFormat format) {
  // EXPECT is used here because ASSERT needs a function returning void. A source that cannot be
  // opened gives an empty string, which a caller can test for.
  auto source = disk::FilePartitionSource::open(file);
  EXPECT_TRUE(source) << source.error().message();
  if (!source) return {};
  ImageJobContext ctx;
  ctx.capture = CaptureSettings{2};
  auto report = partition_boundary_image_of_source(*source, sector, out, format, 4 * kMiB, ctx);
  EXPECT_TRUE(report) << report.error().message();
  // The path is returned even if the capture failed. By then the EXPECT above has already marked
  // the test as failed.
  return out.string();
}

// The last sector of a device or file.
std::string last_sector(const std::string& path, std::uint64_t size, unsigned sector) {
  // The offset is the size minus one sector: for a 96 MiB disk with 512-byte sectors, 100663296 -
  // 512 = 100662784. That is where a GPT disk keeps its backup header.
  return test::pread_file(path, size - sector, sector);
}

// Returns the text from the marker onwards, marker included, or an empty string if the marker is
// absent. It cuts off the top of an sgdisk listing, which names the device and its size and so
// differs between two disks holding the same table.
std::string after(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at);
}

// Restores a 64 MiB GPT disk onto a 96 MiB one with repair on. The backup table then has to move
// to the end of the larger disk, and sgdisk and e2fsck judge the result independently of the
// report.
TEST(RestoreToDisk, GptImageOntoLargerDiskWithRepairAndChecks) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk") || !test::have_program("e2fsck")) GTEST_SKIP() << "no sgdisk or e2fsck";
  DiskSet set;
  const std::string src = set.add("src", 64 * kMiB, false);
  const std::string dst = set.add("dst", 96 * kMiB, true);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  // Random bytes across the whole destination keep a skipped write from passing unnoticed, as
  // zeros left on a fresh disk might match the source.
  test::pwrite_file(dst, 0, test::random_bytes(96 * kMiB, 2));
  ASSERT_TRUE(set.attach());
  const std::string image = capture_image(src, 512, set.dir / "disk.dd.zst", ImageFormat::Zstandard);
  ASSERT_FALSE(image.empty());
  // An ASSERT that fails in the lambda returns from the lambda only, so the test body still goes
  // on to the status check below.
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto d = set.local(1);
    ASSERT_TRUE(d);
    std::vector<int> phases;
    auto report = restore_to_disk(image, *d, 4 * kMiB, HashPolicy::Verify, {true, true, true}, kNever,
                                  [&](const JobSample& s) {
                                    // Stores a phase only when it differs from the one before, so
                                    // many samples of one phase become one entry, while a phase
                                    // entered again later is stored again.
                                    if (phases.empty() || phases.back() != int(s.phase)) phases.push_back(int(s.phase));
                                  });
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->complete);
    EXPECT_TRUE(report->gpt_repaired);
    EXPECT_TRUE(report->image_digest_verified);
    EXPECT_FALSE(report->verification_skipped);
    ASSERT_TRUE(report->readback_sha256);
    // One digest is of the bytes read back from the disk and the other of the bytes sent to it.
    // Equal values show that the disk returned what was written.
    EXPECT_EQ(*report->readback_sha256, report->written_sha256);
    ASSERT_TRUE(report->boundary_summary);
    EXPECT_EQ(report->boundary_summary->kind, disk::BoundaryKind::GptBoundary);
    // Only the first 41 MiB of the 64 MiB source are copied, up to the partition boundary. The
    // repair adds 33 + 2 sectors, so the total below is 42991616 + 16896 + 1024 = 43009536 bytes.
    EXPECT_EQ(report->boundary_summary->copy_bytes, 41 * kMiB);
    // The boundary, the backup array and header, the primary header and MBR.
    EXPECT_EQ(report->written_bytes, 41 * kMiB + 33 * 512 + 2 * 512);
    // The numbers are JobPhase values, so renumbering that enum changes this list. 12 is there
    // twice because the restore returns to that phase after 10.
    EXPECT_EQ(phases, (std::vector<int>{8, 5, 9, 12, 13, 10, 12, 14}));
  });
  ASSERT_EQ(status, 0);
  // Checked on the device after the restore has let go of it, by a tool that shares no code with
  // the repair.
  auto verdict = test::run_child({"sgdisk", "-v", set.device(1)});
  EXPECT_NE(verdict.out.find("No problems found"), std::string::npos) << verdict.out << verdict.err;
  auto src_table = test::run_child({"sgdisk", "-p", set.device(0)}).out;
  auto dst_table = test::run_child({"sgdisk", "-p", set.device(1)}).out;
  // Starts at the partition column headings. The lines above them give the disk size and the last
  // usable sector, which differ between 64 MiB and 96 MiB.
  EXPECT_EQ(after(dst_table, "Number"), after(src_table, "Number"));
  // Sixty characters cover "Disk identifier (GUID): " (24) and the GUID itself (36). The
  // comparison thus ends before the lines that depend on the disk size.
  EXPECT_EQ(after(dst_table, "Disk identifier").substr(0, 60), after(src_table, "Disk identifier").substr(0, 60));
  // "EFI PART" is the signature of a GPT header. Finding it in the last sector of the 96 MiB disk
  // shows that the backup was placed for the new size and not left at the source's offset.
  EXPECT_EQ(last_sector(dst, 96 * kMiB, 512).substr(0, 8), "EFI PART");
  // Past the first two sectors the written prefix is the source's.
  EXPECT_EQ(test::pread_file(dst, 1024, 41 * kMiB - 1024), test::pread_file(src, 1024, 41 * kMiB - 1024));
  // Looks inside the restored partition: matching bytes and a valid table do not by themselves
  // show that the file system is consistent.
  test::expect_gpt_source_ext4_clean(dst, 512);
}

// Images made by the standard tools (no sidecars) in each stored format.
TEST(RestoreToDisk, StandardToolImagesInEveryFormat) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  const std::string dst = set.add("dst", 24 * kMiB, true);
  ASSERT_TRUE(set.attach());
  // Nothing but the image is written under this name, so there is no metadata or manifest to check
  // it against.
  const std::string raw = (set.dir / "plain.img").string();
  test::write_file(raw, test::random_bytes(20 * kMiB, 8));
  struct Format {
    const char* name;
    std::vector<std::string> tool;
  };
  // The empty command marks the raw image, which already exists. gzip deletes its input by
  // default, so it needs -k: the zstd and lz4 commands and the raw case all read plain.img as
  // well.
  const std::vector<Format> formats = {
      {"plain.img", {}},
      {"plain.img.gz", {"gzip", "-k", "-f", raw}},
      {"plain.img.zst", {"zstd", "-q", "-f", "-T0", raw, "-o", raw + ".zst"}},
      {"plain.img.lz4", {"lz4", "-q", "-f", raw, raw + ".lz4"}},
  };
  for (const auto& f : formats)
    if (!f.tool.empty()) {
      ASSERT_TRUE(test::run_ok(f.tool)) << f.name;
    }
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto d = set.local(0);
    ASSERT_TRUE(d);
    for (const auto& f : formats) {
      // Wipes the result of the previous round. Each format restores the same 20 MiB, so without
      // this a restore that wrote nothing would still pass from the second format on.
      test::pwrite_file(dst, 0, std::string(20 * kMiB, 'x'));
      // AcceptMissing lets an image without recorded hashes through, and the report then has to
      // say that no digest was verified.
      auto report = restore_to_disk(set.dir / f.name, *d, kMiB, HashPolicy::AcceptMissing, {false, true, true}, kNever, {});
      ASSERT_TRUE(report) << f.name << ": " << report.error().message();
      EXPECT_FALSE(report->image_digest_verified) << f.name;
      EXPECT_EQ(report->source_bytes, 20 * kMiB) << f.name;
      EXPECT_EQ(report->written_bytes, 20 * kMiB) << f.name;
      // The digest covers the decoded bytes, so it equals that of the raw file whichever
      // compression was used.
      EXPECT_EQ(report->written_sha256, test::sha256_of_file(raw)) << f.name;
      // The device has 24 MiB, so the hash is limited to the first 20 MiB. The rest was never part
      // of the image.
      EXPECT_EQ(test::sha256_of_file(set.device(0), 20 * kMiB), test::sha256_of_file(raw)) << f.name;
    }
  });
  ASSERT_EQ(status, 0);
}

// Runs ten refused restores, then one that succeeds and one that meets a busy destination. Disks
// are addressed by the order of the add calls: 0 src, 1 src4k, 2 small, 3 k4, 4 s2048, 5 big, 6
// mounted. Adding one in the middle shifts the indexes used in the table and loops below.
TEST(RestoreToDisk, RefusalsLeaveTheDestinationUnchanged) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("src", 64 * kMiB, false);
  const std::string src4k = set.add("src4k", 64 * kMiB, false, 4096);
  set.add("small", 40 * kMiB, true);
  set.add("k4", 64 * kMiB, true, 4096);
  set.add("s2048", 64 * kMiB, true, 2048);
  set.add("big", 64 * kMiB, true);
  set.add("mounted", 64 * kMiB, true);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  ASSERT_TRUE(test::make_gpt_source(src4k, 4096));
  // Gives disks 2 to 5 content of their own, seeded by index, so that an unwanted write shows up
  // in their hashes. Disk 6 gets a file system instead.
  for (std::size_t i = 2; i < 6; ++i) test::pwrite_file(set.disks[i].backing, 0, test::random_bytes(2 * kMiB, i));
  ASSERT_TRUE(set.attach());
  ASSERT_TRUE(test::mkfs("ext4", set.device(6), {"-q"}));
  const std::filesystem::path dir = set.dir.path();
  const std::string image = capture_image(src, 512, dir / "gpt.dd.zst", ImageFormat::Zstandard);
  const std::string image4k = capture_image(src4k, 4096, dir / "gpt4k.dd.zst", ImageFormat::Zstandard);
  // A standard-tool image: no sidecars, no seek index.
  ASSERT_TRUE(test::run_ok({"zstd", "-q", "-f", src, "-o", (dir / "legacy.img.zst").string()}));
  // A raw capture with metadata that says integrity=none.
  const std::string raw_image = capture_image(src, 512, dir / "raw.img", ImageFormat::Raw);
  // Copies the image alone. The metadata written next is then the only sidecar of none.img, and
  // its bytes remain those of a valid capture.
  std::filesystem::copy_file(raw_image, dir / "none.img");
  {
    auto meta = image_metadata_parse(test::read_file(raw_image + ".meta.ini"));
    ASSERT_TRUE(meta) << meta.error().message();
    // The hashes are cleared along with the flag, so this metadata declares that it has no
    // integrity data instead of carrying values that could still be compared.
    meta->version = 2;
    meta->integrity_none = true;
    meta->original_sha256.clear();
    meta->stored_sha256.clear();
    test::write_file(dir / "none.img.meta.ini", image_metadata_to_text(*meta));
  }
  // Taken after the captures and mkfs, which are the last intended changes to the disks, so a
  // later difference comes from the code under test.
  std::vector<std::string> before;
  for (auto& d : set.disks) before.push_back(test::sha256_of_file(d.backing));
  test::TempDir mnt;
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    // One row is one refused restore: the image, the index of the destination in set.disks, the
    // policy and options, and the error expected.
    struct Case {
      const char* name;
      std::string image;
      std::size_t disk;
      HashPolicy policy;
      RestoreToDiskOptions options;
      ErrorKind kind;
      std::string message;  // the whole text, or its start when it ends in "..."
    };
    const std::string cannot_skip =
        "Cannot skip full image validation for this image; enable image validation or use an indexed image: ...";
    // The first row fails on size: the boundary of this source needs 41 MiB and disk 2 has 40 MiB.
    // The other rows fail on sector size, on hash policy, on the kind of file or on the state of
    // the destination.
    const std::vector<Case> cases = {
        {"boundary without repair", image, 2, HashPolicy::Verify, {false, true, true}, ErrorKind::InvalidInput,
         "destination cannot fit the selected partition boundary"},
        {"legacy image on 4K", (dir / "legacy.img.zst").string(), 3, HashPolicy::AcceptMissing, {false, false, true},
         ErrorKind::InvalidInput,
         "image has no logical sector size; legacy images can only be restored to 512-byte-sector devices"},
        {"4K image on 512", image4k, 5, HashPolicy::Verify, {true, true, true}, ErrorKind::InvalidInput,
         "image logical sector size does not match destination"},
        {"2048-byte sectors with repair", image, 4, HashPolicy::Verify, {true, true, true}, ErrorKind::InvalidData,
         "logical sector size must be 512 or 4096 bytes"},
        {"no seek index, no validation", (dir / "legacy.img.zst").string(), 5, HashPolicy::Skip, {false, false, false},
         ErrorKind::InvalidData, cannot_skip},
        {"integrity none, verify", (dir / "none.img").string(), 5, HashPolicy::Verify, {true, false, true},
         ErrorKind::InvalidInput, "decoded image SHA-256 does not match metadata"},
        {"integrity none, accept missing", (dir / "none.img").string(), 5, HashPolicy::AcceptMissing,
         {true, false, false}, ErrorKind::InvalidInput, "stored image SHA-256 does not match metadata"},
        {"verify without sidecars", (dir / "legacy.img.zst").string(), 5, HashPolicy::Verify, {true, false, true},
         ErrorKind::NotFound, "required SHA-256 manifest is missing"},
        {"partition reference as image", image + ".sfdisk", 5, HashPolicy::Verify, {true, false, true},
         ErrorKind::InvalidData, "a partition-table reference file is not a disk image"},
        {"mounted destination", image, 6, HashPolicy::Verify, {true, false, true}, ErrorKind::ResourceBusy,
         "Destination disk is online; take it offline and retry"},
    };
    // Has to come before the loop, since the last row expects disk 6 to be in use.
    ASSERT_TRUE(test::run_ok({"mount", set.device(6), mnt.path().string()}));
    for (const auto& c : cases) {
      auto d = set.local(c.disk);
      ASSERT_TRUE(d) << c.name;
      // Set by the first sample of the write phase. A refusal has to come before that phase, so
      // the flag must still be false afterwards.
      bool wrote = false;
      auto r = restore_to_disk(c.image, *d, kMiB, c.policy, c.options, kNever,
                               [&](const JobSample& s) { wrote = wrote || s.phase == JobPhase::DiskWrite; });
      ASSERT_FALSE(r) << c.name;
      // A trailing "..." means that only the start is fixed. The three dots are cut from the
      // expected text and the same length is taken from the actual message.
      if (c.message.ends_with("..."))
        EXPECT_EQ(r.error().message().substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3))
            << c.name << ": " << r.error().message();
      else
        EXPECT_EQ(r.error().message(), c.message) << c.name;
      if (c.message != cannot_skip) {
        EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
      }
      EXPECT_FALSE(wrote) << c.name;
    }
    test::run_ok({"umount", mnt.path().string()});
    // Six of the ten rows aim at disk 5. It is compared here and not at the end because the next
    // block restores onto it on purpose.
    EXPECT_EQ(test::sha256_of_file(set.disks[5].backing), before[5]);
    // Integrity=none restores under Skip.
    {
      // The same image that Verify and AcceptMissing refused is accepted here. This shows that
      // those refusals came from the missing hashes and not from the image data.
      auto d = set.local(5);
      ASSERT_TRUE(d);
      auto r = restore_to_disk(dir / "none.img", *d, kMiB, HashPolicy::Skip, {true, false, false}, kNever, {});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->verification_skipped);
      EXPECT_FALSE(r->image_digest_verified);
    }
    // Disk 5 now holds the restored image, so the busy case needs this new hash to compare with
    // instead of before[5].
    const std::string restored = test::sha256_of_file(set.disks[5].backing);
    // A destination busy in another job (another process holds its lock).
    auto d = set.local(5);
    ASSERT_TRUE(d);
    // The pipe orders the two processes: the parent blocks in read until the child has tried to
    // take the lock, so the restore cannot start ahead of it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The lock is taken in another process because a second claim from the same thread may be
    // allowed, as the job worker test relies on.
    pid_t holder = ::fork();
    if (holder == 0) {
      // Taken by serial, and held by a local variable that stays alive while the child sits in
      // pause. The child ends by SIGKILL, so its _exit is not normally reached.
      auto lock = disk::destination_lock_acquire(set.disks[5].serial);
      char c = lock ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      ::pause();
      ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto busy = restore_to_disk(image, *d, kMiB, HashPolicy::Verify, {}, kNever, {});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The child has been killed and reaped by now, so a failure here cannot leave it holding the
    // lock.
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), ErrorKind::WouldBlock);
    EXPECT_EQ(busy.error().message(), disk::kDestinationBusyText);
    EXPECT_EQ(test::sha256_of_file(set.disks[5].backing), restored);
  });
  ASSERT_EQ(status, 0);
  // Disk 5 was compared above. Disk 6 is left out because mounting a file system can itself change
  // the disk.
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(test::sha256_of_file(set.disks[i].backing), before[i]) << set.disks[i].serial;
}

// With repair off no new backup header is written, yet an old one in the last sector would
// describe a table that is gone. The restore has to blank that sector.
TEST(RestoreToDisk, StaleBackupHeaderIsClearedWithoutRepair) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  const std::string src = set.add("src", 64 * kMiB, false);
  const std::string dst = set.add("dst", 80 * kMiB, true);
  ASSERT_TRUE(test::make_gpt_source(src, 512));
  // Run on the backing file before it is attached, so the device already carries the old header
  // when the restore first looks at it.
  ASSERT_TRUE(test::sgdisk_run(dst, {"-o"}));  // leaves "EFI PART" in the last sector
  ASSERT_EQ(last_sector(dst, 80 * kMiB, 512).substr(0, 8), "EFI PART");
  ASSERT_TRUE(set.attach());
  const std::string image = capture_image(src, 512, set.dir / "gpt.img", ImageFormat::Raw);
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto d = set.local(1);
    ASSERT_TRUE(d);
    auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Verify, {false, false, false}, kNever, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->gpt_repaired);
    // The extra 512 bytes are the one zeroed sector at the end of the disk, which the report
    // counts as written.
    EXPECT_EQ(r->written_bytes, r->source_bytes + 512);
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(last_sector(dst, 80 * kMiB, 512), std::string(512, '\0'));
}

// Once data has reached the disk, an error must begin with the "destination is incomplete" text
// and the byte count. Before that point it stays as it is.
TEST(RestoreToDisk, FailuresAfterTheFirstWriteSayHowMuchWasWritten) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  const std::string dst = set.add("dst", 32 * kMiB, true);
  const std::string grow = set.add("grow", 32 * kMiB, true);
  ASSERT_TRUE(set.attach());
  const std::filesystem::path dir = set.dir.path();
  // A raw image with a .meta.ini of its own.
  const std::string image = (dir / "data.img").string();
  const std::string content = test::random_bytes(24 * kMiB, 12);
  test::write_file(image, content);
  ImageMetadata meta;
  // A raw image is stored as it is, so both sizes and both hashes are the same value. They give
  // Verify something to check against.
  meta.original_size = meta.stored_size = content.size();
  meta.original_sha256 = meta.stored_sha256 = test::sha256_of_file(image);
  meta.logical_sector_bytes = 512;
  meta.compression = ImageFormat::Raw;
  test::write_file(image + ".meta.ini", image_metadata_to_text(meta));
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto d = set.local(0);
    ASSERT_TRUE(d);
    const std::string incomplete = "destination is incomplete; ";
    // The image changes in place once the checks are done.
    {
      // The flag limits the change to the first write sample. By then the checks before the write
      // have passed, so only a later check can notice the seven altered bytes.
      bool changed = false;
      auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Verify, {false, false, true}, kNever,
                               [&](const JobSample& s) {
                                 if (s.phase == JobPhase::DiskWrite && !changed) {
                                   changed = true;
                                   test::pwrite_file(image, 20 * kMiB, "changed");
                                 }
                               });
      ASSERT_FALSE(r);
      // The count is the whole image, 24 * 1048576 = 25165824 bytes, so the change is reported
      // after the copy and not in the middle of it.
      EXPECT_EQ(r.error().message(), incomplete + std::to_string(24 * kMiB) +
                                         " bytes were written before failure: image changed after validation");
      // Puts the original seven bytes back, since the blocks below use the same image and its
      // recorded hash.
      test::pwrite_file(image, 20 * kMiB, content.substr(20 * kMiB, 7));
    }
    // Cancelled during the stored-hash pass: the plain cancellation.
    {
      auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Verify, {false, false, true},
                               [n = 0]() mutable { return ++n > 30; }, {});
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_operation_cancelled(r.error())) << r.error().message();
    }
    // Cancelled after blocks were written.
    {
      std::atomic<bool> stop{false};
      // Skip leaves out the hash check, and the stop is raised from the progress callback, so its
      // moment depends on bytes written and not on a number of polls.
      auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Skip, {false, false, true}, [&] { return stop.load(); },
                               [&](const JobSample& s) {
                                 if (s.phase == JobPhase::DiskWrite && s.done >= 2 * kMiB) stop = true;
                               });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
      // The kind is still Interrupted, but the error no longer counts as a plain cancellation, so
      // a caller can tell a half-written disk from an untouched one.
      EXPECT_FALSE(is_operation_cancelled(r.error()));
      // The exact byte count depends on when the stop is noticed, so only the text before and
      // after the number is compared.
      EXPECT_EQ(r.error().message().substr(0, incomplete.size()), incomplete);
      EXPECT_NE(r.error().message().find(" bytes were written before failure: image operation cancelled"),
                std::string::npos);
    }
    // The destination grows behind the program's back: the read-back's
    // revalidation fails.
    auto g = set.local(1);
    ASSERT_TRUE(g);
    auto r = restore_to_disk(image, *g, kMiB, HashPolicy::Verify, {false, true, true}, kNever,
                             [&](const JobSample& s) {
                               // Acts at the start of the flush, after the data has been written
                               // and before the read-back. Enlarging the file is not enough:
                               // losetup -c makes the loop device take over the new size, here 40
                               // MiB instead of 32 MiB.
                               if (s.phase == JobPhase::Flush && !s.finished) {
                                 ASSERT_EQ(::truncate(set.disks[1].backing.c_str(), 40 * kMiB), 0);
                                 ASSERT_TRUE(test::run_ok({"losetup", "-c", set.device(1)}));
                               }
                             });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, incomplete.size()), incomplete) << r.error().message();
    EXPECT_NE(r.error().message().find("held disk identity or geometry changed"), std::string::npos)
        << r.error().message();
  });
  ASSERT_EQ(status, 0);
}

// The worker runs the restore and the clone kinds: it holds the destination's
// lock while the body claims it again on the same thread.
TEST(RestoreToDisk, JobWorkerRunsRestoreAndCloneKinds) {
  MORVA_REQUIRE_ROOT();
  DiskSet set;
  const std::string dst = set.add("dst", 16 * kMiB, true);
  const std::string src = set.add("src", 8 * kMiB, false);
  test::pwrite_file(src, 0, test::random_bytes(8 * kMiB, 21));
  ASSERT_TRUE(set.attach());
  const std::string image = (set.dir / "data.img").string();
  test::write_file(image, test::random_bytes(8 * kMiB, 22));
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto d = set.local(0), s = set.local(1);
    ASSERT_TRUE(d && s);
    // An inhibition that does nothing, so the worker gets the object it asks for without a call to
    // a system service.
    struct Awake : SleepInhibition {};
    LocalJobEnvironment env;
    // Both resolvers hand back the disk they are given, so the worker uses the loop devices
    // already found by the fixture.
    env.resolve_source = env.resolve_destination = [](const disk::LocalDisk& disk, UsbTransportPreference) {
      return Result<disk::LocalDisk>(disk);
    };
    auto run = [&](LocalJobRequest request) {
      LocalJobHandles handles;
      handles.acquire_sleep_inhibitor = [] {
        return Result<std::unique_ptr<SleepInhibition>>(std::make_unique<Awake>());
      };
      // The worker is called directly and returns before recv runs, so the channel needs one slot
      // to keep the outcome until then.
      auto [tx, rx] = channel<JobOutcome>(1);
      local_job_worker(std::move(request), handles, std::move(tx), env);
      auto outcome = rx.recv();
      EXPECT_TRUE(outcome);
      return outcome ? std::optional<JobOutcome>(std::move(*outcome)) : std::nullopt;
    };
    RestoreToDiskRequest restore;
    restore.image_path = image;
    restore.destination = *d;
    restore.block_size_bytes = kMiB;
    // The image is written without sidecars, so Verify would refuse it.
    restore.hash_policy = HashPolicy::AcceptMissing;
    auto restored = run(restore);
    ASSERT_TRUE(restored);
    // get_if gives null when the job failed. The message after the ASSERT is evaluated only in
    // that case, so std::get finds the JobFailed it asks for.
    auto* written = std::get_if<DiskWritten>(&*restored);
    ASSERT_NE(written, nullptr) << std::get<JobFailed>(*restored).error.message();
    EXPECT_EQ(written->report.written_sha256, test::sha256_of_file(image));

    CloneRequest clone;
    // Clones onto the same destination that was just restored. The source holds other random
    // bytes, so the comparison at the end can match only if the clone replaced them.
    clone.source = *s;
    clone.destination = *d;
    clone.block_size_bytes = kMiB;
    clone.verify_destination = true;
    auto cloned = run(clone);
    ASSERT_TRUE(cloned);
    written = std::get_if<DiskWritten>(&*cloned);
    ASSERT_NE(written, nullptr) << std::get<JobFailed>(*cloned).error.message();
    EXPECT_EQ(written->report.readback_sha256, test::sha256_of_file(src));
  });
  ASSERT_EQ(status, 0);
  // Compares the first 8 MiB, the size of the source. The destination has 16 MiB, and its second
  // half is not part of the clone.
  EXPECT_EQ(test::pread_file(dst, 0, 8 * kMiB), test::pread_file(src, 0, 8 * kMiB));
}

TEST(RestoreToDisk, FlushFailureOnAFullBackingStore) {
  MORVA_REQUIRE_ROOT();
  test::TempDir tmpfs;
  // The device claims 32 MiB and the image has 24 MiB, but this file system can hold only 8 MiB,
  // so the data cannot all be stored.
  ASSERT_EQ(::mount("tmpfs", tmpfs.path().c_str(), "tmpfs", 0, "size=8m"), 0);
  // Locals are destroyed in reverse order: first the disk set, then this guard, then the temporary
  // folder. The mount is thus gone before its folder is removed, and MNT_DETACH lets it go even if
  // something still uses it.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{tmpfs.path().string()};
  DiskSet set;
  const std::string backing = (tmpfs.path() / "sparse.img").string();
  test::make_sparse_file(backing, 32 * kMiB);
  // The entry is filled in by hand because the backing file has to lie on the small tmpfs. The
  // process id keeps the serial apart from that of a run in parallel.
  set.disks.push_back({backing, std::nullopt, "MV-full-" + std::to_string(::getpid()), true});
  {
    auto l = test::LoopDevice::attach(backing);
    ASSERT_TRUE(l);
    set.disks[0].loop.emplace(std::move(*l));
  }
  const std::string image = (set.dir / "data.img").string();
  // Kept outside the tmpfs, so the image does not take up the space that the destination is meant
  // to run out of.
  test::write_file(image, test::random_bytes(24 * kMiB, 13));
  int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto d = set.local(0);
    ASSERT_TRUE(d);
    auto r = restore_to_disk(image, *d, kMiB, HashPolicy::Skip, {false, false, true}, kNever, {});
    ASSERT_FALSE(r);
    const std::string m = r.error().message();
    // 27 is the length of the expected text, its trailing space included.
    EXPECT_EQ(m.substr(0, 27), "destination is incomplete; ") << m;
    EXPECT_NE(m.find(" bytes were written before failure: "), std::string::npos) << m;
    EXPECT_NE(m.find("Input/output error"), std::string::npos) << m;
  });
  // Detaches the loop device before the status check, so its backing file is released even if that
  // ASSERT ends the test.
  set.disks[0].loop.reset();
  ASSERT_EQ(status, 0);
}

}  // namespace
}  // namespace morva::imaging
