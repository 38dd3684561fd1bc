// labels: unit root
// The two disk changes through the browser worker with the runners the pages
// hand it, on loop devices presented as offline SATA disks holding a real
// ext4 partition: the requests built from the dialogs' confirmations, the
// worker's replies, the progress the worker's record receives, e2fsck and
// debugfs on the result, and refusals that leave the disk's bytes unchanged.
#include "disk_edit/disk_change_runners.hpp"

#include <gtest/gtest.h>

#include "workspace/disk_edit_fixture.hpp"

namespace morva::page_parts {
namespace {

namespace fs = std::filesystem;
using test::DiskSet;
using test::kDiskPartitionOffset;
using Reply = browse::BrowserReply;

// Sizes here are binary. kMiB is 2 to the power 20, so the 40 * kMiB image below is 41,943,040
// bytes.
constexpr unsigned long long kMiB = 1ull << 20;
// The ext4 file system takes 30 MiB of a 40 MiB disk image. The same constant sizes the copy saved
// to before.bin, so the copy and the decoded backup can match only while both use this value.
constexpr unsigned long long kFsBytes = 30 * kMiB;

// Runs one request on the disk through a worker and returns its reply, with
// the worker's last progress report.
Reply worker_reply(const LocalDisk& disk, browse::BrowserRequest request,
                   std::optional<browse::ExtractionProgress>* progress = nullptr) {
  // The request is moved into the worker, so a caller that wants to reuse its request passes a
  // copy, as the tests do with named requests. The disk is given separately as the browse target
  // and has to be the one the request names.
  auto worker = browse::browser_worker_start(browse::BrowseTarget{browse::BrowseTarget::Disk{disk}}, std::move(request),
                                             disk_change_worker_services());
  EXPECT_TRUE(worker);
  // A worker that did not start becomes a Failed reply. Callers can then go through failure_of
  // without a null check, and the cause shows up in their own message.
  if (!worker) return Reply{Reply::Failed{"no worker"}};
  auto reply = worker->reply.recv();
  EXPECT_TRUE(reply);
  EXPECT_TRUE(worker->join());
  // Progress is read after join, when the worker can write no more, so the value is its last
  // report and not one from the middle of the run.
  if (progress) *progress = browse::browse_progress_read(*worker->progress);
  return reply ? std::move(*reply) : Reply{Reply::Failed{"no reply"}};
}

// Turns any reply into text that can be compared. A reply that is not Failed gives the marker
// "(not Failed)", so EXPECT_EQ against an expected refusal prints something readable, and
// EXPECT_NE against the marker means "failed, whatever the wording".
std::string failure_of(const Reply& reply) {
  const auto* failed = std::get_if<Reply::Failed>(&reply.value);
  return failed ? failed->message : std::string("(not Failed)");
}

TEST(DiskChangeRunners, AnExt4ChangeAndItsRefusalsThroughTheWorker) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("lz4") || !test::have_program("sgdisk")) GTEST_SKIP() << "no lz4 or sgdisk";
  DiskSet set;
  const std::string file = test::ext4_disk_add(set, "wire512", 512, 40 * kMiB, kFsBytes);
  const fs::path backups = set.dir / "backups";
  fs::create_directories(backups);
  // The partition's bytes are saved before the disk is attached or edited. They start at
  // kDiskPartitionOffset, not at the start of the image, because the backup is compared with the
  // partition and not with the whole disk.
  test::write_file(set.dir / "before.bin", test::pread_file(file, kDiskPartitionOffset, kFsBytes));
  ASSERT_TRUE(set.attach());
  // An ASSERT inside this lambda leaves the lambda and not the test. The returned status is
  // therefore checked before the image is examined further down.
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto disk = set.local(0);
    ASSERT_TRUE(disk);
    const std::string untouched = test::sha256_of_file(file);

    // A confirmation that differs from the request: refused, nothing written.
    DiskExt4EditConfirmed confirmed{*disk, backups, workspace::CreateDirectory{"/x"}, 1};
    // The builder fills the request and its confirmation from the same values. Changing one side
    // afterwards is what creates the mismatch: the request still says /x while the confirmation
    // says /y.
    auto changed = disk_ext4_edit_browser_request(confirmed);
    // The operation field is a std::any, so the new value is wrapped in Ext4EditOperation first. A
    // bare CreateDirectory would be stored under its own type, and this case would then test a
    // wrong type and not a differing path.
    std::get<browse::BrowserRequest::DiskExt4Edit>(changed.value).confirmed.operation =
        workspace::Ext4EditOperation(workspace::CreateDirectory{"/y"});
    EXPECT_EQ(failure_of(worker_reply(*disk, changed)), workspace::kDiskEditConfirmationText);
    // A confirmation that carries no operation does not match either.
    auto opaque = disk_ext4_edit_browser_request(confirmed);
    // The text names the same folder as the request, but the std::any now holds a std::string. The
    // match depends on the held type as well as on the content.
    std::get<browse::BrowserRequest::DiskExt4Edit>(opaque.value).confirmed.operation = std::string("/x");
    EXPECT_EQ(failure_of(worker_reply(*disk, opaque)), workspace::kDiskEditConfirmationText);
    // A missing backup folder.
    DiskExt4EditConfirmed nowhere{*disk, set.dir / "missing", workspace::CreateDirectory{"/x"}, 1};
    // The exact message is left open here, and any Failed reply satisfies the check.
    EXPECT_NE(failure_of(worker_reply(*disk, disk_ext4_edit_browser_request(nowhere))), "(not Failed)");
    // One hash of the whole image covers the three refusals above, and the empty folder shows that
    // none of them left a backup file behind.
    EXPECT_EQ(test::sha256_of_file(file), untouched);
    EXPECT_TRUE(fs::is_empty(backups));

    std::optional<browse::ExtractionProgress> progress;
    // confirmed itself was not altered by the earlier cases, which edited the requests built from
    // it, so the same confirmation now has to succeed.
    Reply reply = worker_reply(*disk, disk_ext4_edit_browser_request(confirmed), &progress);
    const auto* edited = std::get_if<Reply::DiskExt4Edited>(&reply.value);
    ASSERT_TRUE(edited) << failure_of(reply);
    EXPECT_EQ(edited->summary, "Created folder /x");
    // The expected folder is made canonical because the reply is compared in that form. A
    // temporary directory reached through a symbolic link would differ otherwise.
    EXPECT_EQ(edited->backup_path.parent_path(), fs::canonical(backups));
    EXPECT_TRUE(fs::is_regular_file(edited->backup_path));
    // The workspace's progress pair reached the worker's record.
    ASSERT_TRUE(progress);
    ASSERT_TRUE(progress->total_bytes);
    // A total above zero shows that the byte counts really arrived. The bytes done may stop short
    // of the total, so the next check asks for no more than an upper limit.
    EXPECT_GT(*progress->total_bytes, 0u);
    EXPECT_LE(progress->bytes_done, *progress->total_bytes);
    // The backup is decoded with the separate lz4 program, which shows that it can be restored
    // without this code. Its content must equal the partition as it was before the edit.
    ASSERT_TRUE(test::run_ok({"lz4", "-d", "-q", edited->backup_path.string(), (set.dir / "decoded.bin").string()}));
    EXPECT_TRUE(test::read_file(set.dir / "decoded.bin") == test::read_file(set.dir / "before.bin"));
  });
  ASSERT_EQ(status, 0);
  // The checks on the result run on the image file after the private mounts are gone, with the
  // partition offset passed along because the file system does not start at byte zero.
  test::expect_fsck_clean(file, kDiskPartitionOffset);
  EXPECT_EQ(test::debugfs_names(file, "/", kDiskPartitionOffset),
            (std::vector<std::string>{"a", "blob", "lost+found", "x"}));
}

TEST(DiskChangeRunners, ADeletionAndItsRefusalsThroughTheWorker) {
  MORVA_REQUIRE_ROOT();
  if (!test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  DiskSet set;
  // This disk has 4096-byte logical sectors where the first test used 512, so the two tests
  // together cover both sizes.
  const std::string file = test::ext4_disk_add(set, "wiredel", 4096, 40 * kMiB, kFsBytes);
  ASSERT_TRUE(set.attach());
  const int status = test::run_in_private_mounts([&] {
    ASSERT_TRUE(set.present());
    auto disk = set.local(0);
    ASSERT_TRUE(disk);
    const std::string untouched = test::sha256_of_file(file);
    DiskFileDeleteDialog answered{*disk, 1, "/a/hello.txt"};

    struct Case {
      const char* what;
      // A plain function pointer is enough because the lambdas capture nothing. Their auto&
      // parameter resolves to DeleteDiskFile&. The first three cases alter the confirmation alone,
      // while the last two change path and confirmation together, so the confirmation matches and
      // the refusal has to come from the file's type.
      void (*change)(browse::BrowserRequest::DeleteDiskFile&);
      std::string failure;
    } cases[] = {
        {"path by one byte", [](auto& r) { r.confirmed.path = "/a/hello.txu"; },
         "deletion confirmation does not match disk, partition, and path"},
        {"identity", [](auto& r) { r.confirmed.disk_identity += "x"; },
         "deletion confirmation does not match disk, partition, and path"},
        {"partition", [](auto& r) { r.confirmed.partition_number = 2; },
         "deletion confirmation does not match disk, partition, and path"},
        {"a folder", [](auto& r) { r.path = r.confirmed.path = "/a/sub"; }, "only regular files can be deleted"},
        {"a symbolic link", [](auto& r) { r.path = r.confirmed.path = "/a/link"; },
         "only regular files can be deleted"},
    };
    for (const Case& c : cases) {
      // Each case starts from a newly built request, so one case's change cannot carry over into
      // the next.
      auto request = disk_file_delete_browser_request(answered);
      c.change(std::get<browse::BrowserRequest::DeleteDiskFile>(request.value));
      EXPECT_EQ(failure_of(worker_reply(*disk, request)), c.failure) << c.what;
    }
    // The hash is taken after all five refusals and before the deletion that is meant to succeed,
    // since that one changes the image.
    EXPECT_EQ(test::sha256_of_file(file), untouched);

    Reply reply = worker_reply(*disk, disk_file_delete_browser_request(answered));
    const auto* deleted = std::get_if<Reply::DiskFileDeleted>(&reply.value);
    ASSERT_TRUE(deleted) << failure_of(reply);
    EXPECT_EQ(deleted->path, "/a/hello.txt");
    EXPECT_EQ(deleted->disk_identity, set.disks[0].serial);
    EXPECT_EQ(deleted->bytes, 70000u);
  });
  ASSERT_EQ(status, 0);
  test::expect_fsck_clean(file, kDiskPartitionOffset);
  // hello.txt is gone, while sub and link, which were refused above, are still listed beside the
  // two twins.
  EXPECT_EQ(test::debugfs_names(file, "/a", kDiskPartitionOffset),
            (std::vector<std::string>{"link", "sub", "twin1", "twin2"}));
}

}  // namespace
}  // namespace morva::page_parts
