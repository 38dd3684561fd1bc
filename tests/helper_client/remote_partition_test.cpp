// labels: root
// The partition-table readers, the partition preview and the engine's capture
// sources over a remote source on the real helper: the same MBR layouts, GPT
// validations, compact plans and boundary plans as the local readers over the
// same loop device (a GPT with ext4, FAT32 and NTFS at 512 and 4,096-byte
// sectors, an MBR with logical partitions, a blank disk, each table passing
// the standard tool's check), the same preview, and the capture sources'
// boundary, payload count and reusable frames.
#include <gtest/gtest.h>

#include "browse/partition_preview.hpp"
#include "helper_client/remote_partition_preview.hpp"
#include "helper_client/remote_source.hpp"
#include "helper_client/remote_source_adapters.hpp"
#include "imaging/capture_sources.hpp"
#include "support/partitioned_images.hpp"
#include "support/process.hpp"
#include "support/remote_source_rig.hpp"

namespace morva::ssh {
namespace {
namespace fs = std::filesystem;
using test::LocalRemoteSourceRig;
using test::RigDisk;

// Compares two readings of one loop device: a FilePartitionSource opened on the device path and a
// remote source opened by the rig on the same disk. The tests first write an image into a
// temporary directory, then start the rig over it, and only then open either side. The table and
// preview tests compare the two sides field by field and pin some results to fixed values, since
// equality alone would also pass if both sides were wrong in the same way. The capture test
// compares the remote bytes with the image file itself.
constexpr uint64_t kMiB = 1 << 20;

// Chooses the image builder and also the expected reader result: the GPT reader must find a table
// only for GptFilesystems, the MBR reader only for MbrLogical, and neither for Blank.
enum class Table { GptFilesystems, MbrLogical, Blank };

// One sector size serves the image builder, the loop device and the readers, so the three cannot
// disagree within a case.
struct TableCase {
  Table table;
  unsigned sector;
  const char* name;
};

// Returns an empty string on success and the reason otherwise. The line after the switch is
// reached only by a value outside the enum, and its non-empty text fails the caller's check. The
// blank image takes no sector size.
std::string make(Table t, const fs::path& image, unsigned sector) {
  switch (t) {
    case Table::GptFilesystems: return test::gpt_filesystems_image_make(image, sector);
    case Table::MbrLogical: return test::mbr_logical_image_make(image, sector);
    case Table::Blank: return test::blank_image_make(image);
  }
  return "unknown table";
}

// Two failures count as agreement when their messages match, so a target that both sides refuse is
// a valid case. A failed ASSERT here leaves only this helper; the calling loop goes on with its
// next combination.
void expect_same_plan(const Result<disk::PartitionBoundaryPlan>& local,
                      const Result<disk::PartitionBoundaryPlan>& remote) {
  ASSERT_EQ(local.has_value(), remote.has_value());
  if (!local) {
    EXPECT_EQ(local.error().message(), remote.error().message());
    return;
  }
  EXPECT_EQ(local->copy_bytes, remote->copy_bytes);
  EXPECT_EQ(local->layout_bytes, remote->layout_bytes);
  EXPECT_EQ(local->kind, remote->kind);
  EXPECT_EQ(local->fallback, remote->fallback);
  // Must stop on a mismatch, because the lines below dereference both optionals after testing only
  // the local one.
  ASSERT_EQ(local->compact.has_value(), remote->compact.has_value());
  if (local->compact) {
    EXPECT_EQ(local->compact->mbr, remote->compact->mbr);
    EXPECT_EQ(local->compact->primary_header, remote->compact->primary_header);
    EXPECT_EQ(local->compact->backup_header, remote->compact->backup_header);
    EXPECT_EQ(local->compact->boundary_bytes, remote->compact->boundary_bytes);
    EXPECT_EQ(local->compact->target_bytes, remote->compact->target_bytes);
  }
}

class RemotePartitionTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(RemotePartitionTables, TheRemoteReadersAgreeWithTheLocalOnes) {
  MORVA_REQUIRE_ROOT();
  const auto c = GetParam();
  test::TempDir dir;
  const fs::path image = dir / "disk.img";
  const std::string made = make(c.table, image, c.sector);
  ASSERT_TRUE(made.empty()) << made;
  LocalRemoteSourceRig rig({RigDisk{image, c.sector}});
  ASSERT_TRUE(rig.ok()) << rig.why();
  if (c.table == Table::GptFilesystems) {
    auto verified = test::run_child({"sgdisk", "-v", rig.device(0)});
    EXPECT_EQ(verified.exit_code, 0) << verified.out;
    EXPECT_NE(verified.out.find("No problems found"), std::string::npos) << verified.out;
  }
  auto opened = rig.open(0);
  ASSERT_TRUE(opened) << opened.error().message();
  RemoteSource& remote = *opened;
  auto local = disk::FilePartitionSource::open(rig.device(0));
  ASSERT_TRUE(local) << local.error().message();
  const uint64_t size = remote.size_bytes;
  ASSERT_EQ(size, test::kPartitionedImageBytes);
  ASSERT_EQ(remote.sector_alignment, c.sector);

  auto mbr_local = disk::mbr_layout_read(*local, size, c.sector);
  auto mbr_remote = mbr_layout_read_remote(remote, size, c.sector);
  ASSERT_TRUE(mbr_local && mbr_remote);
  // Two layers: the Result tells whether the read worked, the optional inside whether there is
  // such a table. A disk without an MBR layout is therefore a success with an empty optional, not
  // an error.
  ASSERT_EQ(mbr_local->has_value(), mbr_remote->has_value());
  EXPECT_EQ(mbr_local->has_value(), c.table == Table::MbrLogical);
  if (*mbr_local) {
    EXPECT_EQ((*mbr_local)->boundary_bytes, (*mbr_remote)->boundary_bytes);
    ASSERT_EQ((*mbr_local)->records.size(), (*mbr_remote)->records.size());
    EXPECT_EQ((*mbr_remote)->records.size(), 3u);  // the MBR and two EBRs
    for (size_t i = 0; i < (*mbr_local)->records.size(); ++i) {
      EXPECT_EQ((*mbr_local)->records[i].offset, (*mbr_remote)->records[i].offset);
      EXPECT_EQ((*mbr_local)->records[i].data, (*mbr_remote)->records[i].data);
    }
  }
  // The last argument is the disk's length in sectors, not bytes: the same image has an eighth as
  // many at 4,096 bytes as at 512.
  auto gpt_local = disk::gpt_read_validated(*local, c.sector, size / c.sector);
  auto gpt_remote = gpt_read_validated_remote(remote, c.sector, size / c.sector);
  ASSERT_TRUE(gpt_local && gpt_remote);
  ASSERT_EQ(gpt_local->has_value(), gpt_remote->has_value());
  EXPECT_EQ(gpt_local->has_value(), c.table == Table::GptFilesystems);
  if (*gpt_local) {
    EXPECT_EQ((*gpt_local)->first_usable_lba, (*gpt_remote)->first_usable_lba);
    auto target = disk::gpt_compact_size_lbas(**gpt_local);
    ASSERT_TRUE(target);
    // The compact size comes in sectors and the plan wants bytes, so 1,000 sectors of 4,096 become
    // 4,096,000. The second round plans for a target as large as the disk.
    for (uint64_t target_bytes : {*target * c.sector, size}) {
      auto plan_local = disk::gpt_compact_plan(*local, target_bytes, c.sector);
      auto plan_remote = gpt_compact_plan_remote(remote, target_bytes, c.sector);
      ASSERT_TRUE(plan_local && plan_remote);
      ASSERT_TRUE(*plan_local && *plan_remote);
      EXPECT_EQ((*plan_local)->primary_header, (*plan_remote)->primary_header);
      EXPECT_EQ((*plan_local)->backup_header, (*plan_remote)->backup_header);
      EXPECT_EQ((*plan_local)->boundary_bytes, (*plan_remote)->boundary_bytes);
    }
  }
  // The subtraction is unsigned and would wrap on a disk smaller than 20 MiB, so the image size
  // must stay above that.
  for (uint64_t target : {size, size - 20 * kMiB, uint64_t{200} * kMiB}) {
    for (bool repair : {false, true}) {
      // Six combinations share the same checks in the helper; the trace names the target and the
      // repair flag of the one that failed.
      SCOPED_TRACE(std::to_string(target) + (repair ? " repair" : ""));
      expect_same_plan(disk::partition_boundary_plan(*local, size, target, c.sector, repair),
                       partition_boundary_plan_remote(remote, size, target, c.sector, repair));
    }
  }
  remote_source_drop(remote);
}

// The name becomes the test's suffix, so it must be unique in this list and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Tables, RemotePartitionTables,
                         ::testing::Values(TableCase{Table::GptFilesystems, 512, "Gpt512"},
                                           TableCase{Table::GptFilesystems, 4096, "Gpt4096"},
                                           TableCase{Table::MbrLogical, 512, "Mbr512"},
                                           TableCase{Table::Blank, 512, "Blank"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The local stream the local worker's common procedure reads.
class FileStream final : public browse::BrowseStream {
 public:
  // The position starts at 0 without asking the file, so the source passed in must stand at its
  // start.
  explicit FileStream(disk::FilePartitionSource file) : file_(std::move(file)) {}
  // Turns a signed offset into an absolute one: End with -512 on a file of 1,048,576 bytes gives
  // 1,048,064. A result of exactly 0 is allowed, a negative one is refused before the file is
  // touched, and no upper limit is checked here.
  Result<uint64_t> seek(browse::SeekFrom whence, int64_t offset) override {
    const uint64_t size = MORVA_TRY(file_.size());
    const int64_t base = whence == browse::SeekFrom::Start ? 0
                         : whence == browse::SeekFrom::End ? int64_t(size)
                                                           : int64_t(at_);
    if (base + offset < 0) return fail(ErrorKind::InvalidInput, "seek before start");
    at_ = uint64_t(base + offset);
    MORVA_TRY(file_.seek(at_));
    return at_;
  }
  // Advances by the count returned, not by the buffer's size, so a later seek relative to the
  // current position stays right after a short read.
  Result<size_t> read(std::span<uint8_t> buffer) override {
    auto n = MORVA_TRY(file_.read(buffer));
    at_ += n;
    return n;
  }

 private:
  disk::FilePartitionSource file_;
  uint64_t at_ = 0;
};

TEST(RemotePartitionPreview, TheRemotePreviewEqualsTheLocalOne) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path image = dir / "disk.img";
  const std::string made = test::gpt_filesystems_image_make(image, 512);
  ASSERT_TRUE(made.empty()) << made;
  LocalRemoteSourceRig rig({RigDisk{image}});
  ASSERT_TRUE(rig.ok()) << rig.why();
  auto opened = rig.open(0, preview_transfer_options());
  ASSERT_TRUE(opened) << opened.error().message();
  RemoteDisk disk;
  // Copies the entry out now, because the preview call below moves the opened source away.
  for (const auto& d : opened->disk_list)
    if (d.path == rig.device(0)) disk = d;
  // Both previews share this flag, so it must stay false until the local one has finished.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto remote = partition_preview_of_source(std::move(*opened), disk, cancel);
  ASSERT_TRUE(remote) << remote.error().message();

  auto file = disk::FilePartitionSource::open(rig.device(0));
  ASSERT_TRUE(file);
  browse::PreviewReader reader(std::make_unique<FileStream>(std::move(*file)), cancel);
  // The path, size and sector size come from the remote inventory entry, so both previews start
  // from the same description of the disk.
  auto local = browse::partition_preview_common(reader, disk.path, disk.size_bytes, disk.logical_sector_bytes, cancel);
  ASSERT_TRUE(local) << local.error().message();

  EXPECT_EQ(remote->table_kind, browse::PreviewTableKind::Gpt);
  EXPECT_EQ(remote->table_kind, local->table_kind);
  EXPECT_EQ(remote->planned_copy_end, local->planned_copy_end);
  EXPECT_EQ(remote->gpt_disk_guid, local->gpt_disk_guid);
  EXPECT_EQ(remote->gpt_backup, local->gpt_backup);
  ASSERT_EQ(remote->partitions.size(), 3u);
  ASSERT_EQ(remote->partitions.size(), local->partitions.size());
  const std::vector<std::string> filesystems = {"ext4", "FAT32", "NTFS"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(remote->partitions[i].filesystem, filesystems[i]);
    EXPECT_EQ(remote->partitions[i].filesystem, local->partitions[i].filesystem);
    EXPECT_EQ(remote->partitions[i].status, local->partitions[i].status);
    EXPECT_EQ(remote->partitions[i].device_name, local->partitions[i].device_name);
    EXPECT_EQ(remote->partitions[i].length_bytes, local->partitions[i].length_bytes);
    EXPECT_EQ(remote->partitions[i].name, local->partitions[i].name);
  }

  // A set cancel flag ends the preview before anything is read.
  auto again = rig.open(0, preview_transfer_options());
  ASSERT_TRUE(again);
  cancel->store(true);
  // Uses the second source, as the first was consumed by the earlier preview.
  auto cancelled = partition_preview_of_source(std::move(*again), disk, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "partition preview cancelled");
  // Without a session the worker answers at once.
  auto [tx, rx] = channel<browse::PreviewReply>(0);
  partition_preview_remote_run(std::nullopt, disk, false, "key-1", std::make_shared<std::atomic<bool>>(false), tx);
  // Does not wait, so the reply must already be queued when the worker call returns.
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->key, "key-1");
  ASSERT_FALSE(reply->result);
  EXPECT_EQ(reply->result.error().kind(), ErrorKind::NotConnected);
  EXPECT_EQ(reply->result.error().message(), "remote SSH session unavailable");
}

// The flag says whether the slot must hold an encoded frame after each read: yes with Zstd, no
// without compression.
struct CaptureCase {
  ssh::TransferCompression compression;
  bool reusable;
};

class RemoteCaptureSources : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(RemoteCaptureSources, PayloadCountFramesAndTheBoundary) {
  MORVA_REQUIRE_ROOT();
  test::TempDir dir;
  const fs::path image = dir / "disk.img";
  test::mixed_image_write(image, 24 * kMiB, 31);
  LocalRemoteSourceRig rig({RigDisk{image}});
  ASSERT_TRUE(rig.ok()) << rig.why();
  ssh::TransferOptions o;
  o.compression = GetParam().compression;
  o.compression_level = GetParam().compression == ssh::TransferCompression::Zstd ? 3 : 0;
  o.chunk_size = 4 * kMiB;
  auto opened = rig.open(0, o);
  ASSERT_TRUE(opened) << opened.error().message();
  // Chunks read on the calling thread: each read brings one more frame.
  ASSERT_TRUE(remote_source_enable_streaming(*opened));
  RemoteSourceAccessAdapter access(*opened);
  auto payload = std::make_shared<std::atomic<uint64_t>>(0);
  auto slot = std::make_shared<imaging::EncodedFrameSlot>(std::nullopt);
  // Each layer reads through the one before it: bounded, capture, access, opened source. Moving
  // the access adapter therefore moves what the capture reads next.
  imaging::RemoteCaptureSource capture(access, payload, slot);
  imaging::BoundedRemoteSource bounded(capture, 16 * kMiB);
  // As large as a chunk. With a smaller buffer one frame could serve two reads, and the payload
  // count would not grow on the second.
  std::vector<uint8_t> buffer(4 * kMiB);
  uint64_t last_payload = 0, total = 0;
  for (;;) {
    auto n = bounded.read(buffer);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + long(*n)), test::file_range(image, total, *n));
    total += *n;
    EXPECT_GT(payload->load(), last_payload);
    last_payload = payload->load();
    // The lock lasts to the end of this iteration and is released before the next read needs the
    // slot.
    auto frame = slot->lock_unpoisoned();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)->has_value(), GetParam().reusable);
  }
  EXPECT_EQ(total, 16 * kMiB);  // stops at its boundary
  // The source itself must also stand at the boundary, which shows that nothing past it was
  // consumed.
  EXPECT_EQ(access.position(), 16 * kMiB);

  // A boundary past the disk.
  access.set_position(20 * kMiB);
  // The limit counts bytes from the current position: 20 + 8 MiB ends at 28 MiB, past the 24 MiB
  // disk.
  imaging::BoundedRemoteSource past(capture, 8 * kMiB);
  uint64_t got = 0;
  // Starts as success, so the check after the loop proves that an error ended it.
  Status ended;
  for (;;) {
    auto n = past.read(buffer);
    if (!n) {
      ended = fail(n.error());
      break;
    }
    got += *n;
  }
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_EQ(ended.error().message(), "remote disk ended before planned image boundary");
  // The 4 MiB between 20 and 24 MiB are delivered before the error is reported.
  EXPECT_EQ(got, 4 * kMiB);
  remote_source_drop(*opened);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RemoteCaptureSources,
                         ::testing::Values(CaptureCase{ssh::TransferCompression::Zstd, true},
                                           CaptureCase{ssh::TransferCompression::None, false}),
                         [](const auto& info) {
                           // The flag alone can name the cases because it differs between them; a
                           // third case would need another source for its name.
                           return info.param.reusable ? std::string("Zstd") : std::string("Raw");
                         });

}  // namespace
}  // namespace morva::ssh
