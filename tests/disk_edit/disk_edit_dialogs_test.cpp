// The disk ext4 edit dialog and the delete confirmation without drawing: what
// opening preselects, what Review, Back and Confirm do, the request a
// confirmation leaves (and the worker request made of it), and the texts.
#include "disk_edit/disk_edit_dialogs.hpp"

#include <gtest/gtest.h>

#include <any>
#include <limits>

#include "disk_edit/disk_change_runners.hpp"
#include "workspace/disk_ext4_edit.hpp"

namespace morva::page_parts {
namespace {

// The serial has blanks at both ends on purpose. The dialog lines show them as stored, while the
// delete request carries the trimmed identity, and a tidy serial could not tell the two apart.
LocalDisk a_disk() {
  LocalDisk d;
  d.path = "\\\\.\\PhysicalDrive3";
  d.model = "Clone Fixture";
  d.serial = "  MV-SERIAL-1 ";
  d.size_bytes = 64ull << 20;
  d.logical_sector_bytes = 4096;
  return d;
}

TEST(DiskExt4EditDialog, OpeningPreselectsByTheRecoveryFlagAndReplacesTheDialog) {
  std::optional<DiskExt4EditDialog> slot;
  disk_ext4_edit_dialog_open(slot, a_disk(), 1, 1'000'000'000, "/", true);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->action, 0u);
  EXPECT_EQ(slot->first_path, "/");
  EXPECT_EQ(slot->second_path, "/new-file");
  // The slot is filled with leftovers of an earlier session, so the second opening has something
  // to clear.
  slot->backup_folder = "/backups";
  slot->source_file = "/local/x";
  slot->review = true;
  // Opening again without the recovery flag selects action 1 where the flag had selected 0. The
  // path given becomes the first path, and the second goes back to "/new-file".
  disk_ext4_edit_dialog_open(slot, a_disk(), 2, 5, "/a/hello.txt", false);
  EXPECT_EQ(slot->action, 1u);
  EXPECT_EQ(slot->partition_number, 2u);
  EXPECT_EQ(slot->first_path, "/a/hello.txt");
  EXPECT_EQ(slot->second_path, "/new-file");
  EXPECT_FALSE(slot->review);
  EXPECT_FALSE(slot->source_file);
  EXPECT_FALSE(slot->backup_folder);
}

TEST(DiskExt4EditDialog, ReviewNeedsAFolderAndASourceForImports) {
  std::optional<DiskExt4EditDialog> slot;
  disk_ext4_edit_dialog_open(slot, a_disk(), 1, 1 << 20, "/a/new-folder", false);
  DiskExt4EditDialog& d = *slot;
  disk_ext4_edit_review_press(d);
  EXPECT_FALSE(d.review);  // no backup folder: the button is disabled and does nothing
  d.backup_folder = "/backups";
  // Action 4 is the import that replaces a file, so it needs a source file as well as the backup
  // folder that is now set.
  d.action = 4;
  disk_ext4_edit_review_press(d);
  EXPECT_FALSE(d.review);
  // The missing source leaves an error for the user to read. Confirm refuses the same state on its
  // own, so it does not depend on Review having caught it.
  EXPECT_EQ(d.error, kChooseSourceFileText);
  EXPECT_FALSE(disk_ext4_edit_confirm_press(d));
  d.source_file = "/local/new.bin";
  disk_ext4_edit_review_press(d);
  EXPECT_TRUE(d.review);
  // A Review that succeeds also removes the error left by the failed one.
  EXPECT_FALSE(d.error);
  // Back leaves the review and nothing else: folder and source stay chosen, so the user need not
  // pick them again.
  disk_ext4_edit_back_press(d);
  EXPECT_FALSE(d.review);
  EXPECT_EQ(d.backup_folder, std::filesystem::path("/backups"));
  EXPECT_EQ(d.source_file, std::filesystem::path("/local/new.bin"));
}

TEST(DiskExt4EditDialog, TheConfirmedRequestIsTheBuiltOperation) {
  std::optional<DiskExt4EditDialog> slot;
  disk_ext4_edit_dialog_open(slot, a_disk(), 3, 1 << 20, "/a/b", false);
  DiskExt4EditDialog& d = *slot;
  // Both paths and the source are set for every case, so the table shows which of them each action
  // reads. Recovery uses none, create and delete take the first path, rename takes both, and the
  // imports take the source and the second path.
  d.second_path = "/c";
  d.source_file = "/local/s";
  // The number is the dialog's action index. Actions 3 and 4 build the same Import and differ in
  // its last flag, which is true for the replacing one.
  const std::vector<std::pair<std::size_t, workspace::Ext4EditOperation>> cases = {
      {0, workspace::RecoverJournal{}},
      {1, workspace::CreateDirectory{"/a/b"}},
      {2, workspace::Rename{"/a/b", "/c"}},
      {3, workspace::Import{"/local/s", "/c", false}},
      {4, workspace::Import{"/local/s", "/c", true}},
      {5, workspace::Delete{"/a/b"}},
  };
  // Everything but the folder is filled in, so the folder alone explains why there is no request.
  EXPECT_FALSE(disk_ext4_edit_confirm_press(d));  // no backup folder
  d.backup_folder = "/backups";
  for (const auto& [action, expected] : cases) {
    d.action = action;
    auto built = disk_ext4_edit_build_operation(d);
    ASSERT_TRUE(built);
    EXPECT_TRUE(workspace::ext4_edit_operation_eq(*built, expected)) << action;
    auto confirmed = disk_ext4_edit_confirm_press(d);
    ASSERT_TRUE(confirmed);
    EXPECT_TRUE(workspace::ext4_edit_operation_eq(confirmed->operation, expected)) << action;
    EXPECT_EQ(confirmed->disk, a_disk());
    EXPECT_EQ(confirmed->partition_number, 3u);
    EXPECT_EQ(confirmed->backup_folder, std::filesystem::path("/backups"));
    // The worker request carries the same values as request and as confirmation.
    auto request = disk_ext4_edit_browser_request(*confirmed);
    // The disk change worker compares request with confirmation, so the builder has to fill both
    // sides with equal values. The checks below go through the two sides field by field.
    const auto* edit = std::get_if<browse::BrowserRequest::DiskExt4Edit>(&request.value);
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->disk, a_disk());
    EXPECT_EQ(edit->confirmed.disk, a_disk());
    EXPECT_EQ(edit->partition_number, 3u);
    EXPECT_EQ(edit->confirmed.partition_number, 3u);
    EXPECT_EQ(edit->backup_folder, std::filesystem::path("/backups"));
    // Casting by value throws std::bad_any_cast if the std::any holds another type, so this also
    // fixes the stored type as Ext4EditOperation and not one of its alternatives.
    EXPECT_TRUE(
        workspace::ext4_edit_operation_eq(std::any_cast<workspace::Ext4EditOperation>(edit->operation), expected));
    EXPECT_TRUE(workspace::ext4_edit_operation_eq(
        std::any_cast<workspace::Ext4EditOperation>(edit->confirmed.operation), expected));
  }
}

TEST(DiskExt4EditDialog, HeaderAndBudgetTexts) {
  std::optional<DiskExt4EditDialog> slot;
  disk_ext4_edit_dialog_open(slot, a_disk(), 1, 1'000'000'000, "/", true);
  // The budget is twice the partition plus 64 MiB: 2,000,000,000 + 67,108,864 = 2,067,108,864
  // bytes, which is 1.925 GiB and prints as 1.93. The partition alone is 0.931 GiB.
  EXPECT_EQ(disk_ext4_edit_budget_line(*slot), "Backup free-space budget: 1.93 GiB (conservative)");
  EXPECT_EQ(disk_ext4_edit_partition_line(*slot), "Partition 1 \u00b7 0.93 GiB");
  EXPECT_EQ(disk_ext4_edit_disk_line(a_disk()), "\\\\.\\PhysicalDrive3 \u00b7 Clone Fixture \u00b7   MV-SERIAL-1 ");
  LocalDisk bare;
  bare.path = "/dev/x";
  // A disk without a model or serial gets a stand-by word for each, so the line keeps its three
  // parts.
  EXPECT_EQ(disk_ext4_edit_disk_line(bare), "/dev/x \u00b7 Disk \u00b7 Unknown serial");
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Half the maximum doubles to two below the 64-bit limit, and the extra 64 MiB would wrap round
  // to a small number. The sum stops at the maximum instead, so an enormous partition cannot end
  // up with a tiny budget.
  EXPECT_EQ(disk_backup_budget_bytes(max / 2), max);
  EXPECT_EQ(disk_backup_budget_bytes(10), 20 + (64ull << 20));
  slot->partition_bytes = max;
  // The stopped sum of 2^64 - 1 bytes divided by 2^30 rounds to 2^34, which is the 17179869184.00
  // printed here.
  EXPECT_EQ(disk_ext4_edit_budget_line(*slot), "Backup free-space budget: 17179869184.00 GiB (conservative)");
}

TEST(DiskFileDeleteDialog, TextsAndTheWorkerRequest) {
  DiskFileDeleteDialog d{a_disk(), 1, "/a/hello.txt"};
  EXPECT_EQ(disk_file_delete_disk_line(d.disk), "\\\\.\\PhysicalDrive3 \u00b7 Clone Fixture");
  // The serial's own blanks add to those of the separator, hence the double gap before the dot.
  EXPECT_EQ(disk_file_delete_detail_line(d.disk), "  MV-SERIAL-1  \u00b7 64.0 MiB \u00b7 4096 B sectors");
  LocalDisk bare;
  EXPECT_EQ(disk_file_delete_detail_line(bare), "Unknown serial \u00b7 0 B \u00b7 Unknown sector size");
  EXPECT_EQ(disk_file_delete_partition_line(ui::Language::English, 1), "Partition 1");
  EXPECT_EQ(disk_file_delete_partition_line(ui::Language::Spanish, 1), "Partición 1");
  auto request = disk_file_delete_browser_request(d);
  const auto* del = std::get_if<browse::BrowserRequest::DeleteDiskFile>(&request.value);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->path, "/a/hello.txt");
  EXPECT_EQ(del->confirmed.path, "/a/hello.txt");
  // The identity is the serial without its outer blanks, "MV-SERIAL-1", unlike the text lines
  // above, which keep them.
  EXPECT_EQ(del->confirmed.disk_identity, "MV-SERIAL-1");
  EXPECT_EQ(del->confirmed.partition_number, 1u);
}

}  // namespace
}  // namespace morva::page_parts
