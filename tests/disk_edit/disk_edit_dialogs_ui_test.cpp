// The disk ext4 edit dialog and the delete confirmation drawn headless in
// their modals and clicked by widget id: what each opening preselects, Review
// disabled until a backup folder is chosen, the missing source file, Back
// keeping the folder, the confirmed request, and Escape or a click outside
// answering Cancel so nothing starts.
#include <gtest/gtest.h>

#include "disk_edit/disk_dialog_host.hpp"
#include "support/headless_frames.hpp"
#include "workspace/disk_ext4_edit.hpp"

namespace morva::app {
namespace {

using page_parts::kDiskExt4EditDialogId;
using page_parts::kDiskFileDeleteDialogId;

// The dialog host's frames.
class DialogFrames : public morva::test::HeadlessFrames {
 public:
  // Draws one frame of the host. Widgets and texts are then looked up in record, so a change made
  // directly to host shows up there only after another frame.
  void frame() {
    frame_of([&] { host.draw(); });
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  // Gives null for a widget that is not in the record, which is how the tests check that a field
  // or a whole dialog is absent.
  const ui::DrawnItem* find(const std::string& id) const { return record.find(id); }
  // Returns whether the widget was there to be clicked, not whether the click did anything, so a
  // disabled button also gives true. The tests check the effect separately.
  bool click(const std::string& id) {
    const ui::DrawnItem* item = find(id);
    if (!item) {
      ADD_FAILURE() << "no widget with id " << id;
      return false;
    }
    // The click draws its own frames through the callback, so record already shows the result when
    // this returns.
    morva::test::mouse_click(centre(*item), [&] { frame(); });
    return true;
  }
  void press_escape() {
    // The host clears the keys at the end of each draw, so the first of the two frames sees Escape
    // and the second is drawn without it. That second frame lets a later find report the dialog as
    // gone.
    ui::frame_keys().escape = true;
    frames(2);
  }

  test::DiskDialogHost host;
};

TEST(DiskEditDialogUi, FromTheRecoveryPromptReviewWaitsForABackupFolderAndEscapeStartsNothing) {
  DialogFrames f;
  page_parts::disk_ext4_edit_dialog_open(f.host.edit, test::dialog_disk(), 1, 1'000'000'000, "/", true);
  // A few frames are drawn before anything is looked up, because an ImGui popup needs more than
  // one frame to open and settle its size.
  f.frames(3);
  ASSERT_TRUE(f.find(kDiskExt4EditDialogId));
  EXPECT_EQ(f.find("disk-ext4-action")->text, "Recover journal");
  EXPECT_TRUE(f.record.has_text(
      "Only supported internal journal replay and orphan recovery are available. This is not general filesystem "
      "repair."));
  EXPECT_TRUE(f.record.has_text("Backup free-space budget: 1.93 GiB (conservative)"));
  EXPECT_TRUE(f.record.has_text("\\\\.\\PhysicalDrive3 \u00b7 Clone Fixture \u00b7 MV-DIALOG-1"));
  // Recovery works on the whole partition, so no path field is drawn for it.
  EXPECT_FALSE(f.find("disk-ext4-first-path"));
  ASSERT_TRUE(f.find("disk-ext4-review"));
  EXPECT_FALSE(f.find("disk-ext4-review")->enabled);
  // The button is clicked although it is disabled, to show that the press is ignored and not
  // merely that the button looks grey.
  f.click("disk-ext4-review");
  EXPECT_FALSE(f.host.edit->review);
  f.press_escape();
  EXPECT_FALSE(f.host.edit);
  EXPECT_FALSE(f.host.confirmed);
  EXPECT_FALSE(f.find(kDiskExt4EditDialogId));
}

TEST(DiskEditDialogUi, FromTheContextMenuReviewBackAndConfirm) {
  DialogFrames f;
  page_parts::disk_ext4_edit_dialog_open(f.host.edit, test::dialog_disk(), 2, 1 << 30, "/a/new-folder", false);
  f.frames(3);
  EXPECT_EQ(f.find("disk-ext4-action")->text, "Create folder");
  ASSERT_TRUE(f.find("disk-ext4-first-path"));
  EXPECT_EQ(f.find("disk-ext4-first-path")->text, "/a/new-folder");
  // The path must be queued before the click, since the picker is called during the frames the
  // click draws.
  f.host.folders.push_back("/backups");
  ASSERT_TRUE(f.click("disk-ext4-choose-backup"));
  EXPECT_TRUE(f.record.has_text("/backups"));
  EXPECT_TRUE(f.find("disk-ext4-review")->enabled);
  ASSERT_TRUE(f.click("disk-ext4-review"));
  EXPECT_TRUE(f.host.edit->review);
  EXPECT_TRUE(f.record.has_text(
      "Confirming authorizes this operation on the disk and the backup files in the chosen folder. Cancellation "
      "cannot undo writes already committed."));
  ASSERT_TRUE(f.click("disk-ext4-back"));
  EXPECT_FALSE(f.host.edit->review);
  EXPECT_EQ(f.host.edit->backup_folder, std::filesystem::path("/backups"));
  // The folder queue is empty by now, so this second review can work only because Back kept the
  // folder.
  ASSERT_TRUE(f.click("disk-ext4-review"));
  ASSERT_TRUE(f.click("disk-ext4-confirm"));
  // Confirm does two things: it empties the dialog slot and hands the request to the host, where
  // it stays readable after the dialog has closed.
  EXPECT_FALSE(f.host.edit);
  ASSERT_TRUE(f.host.confirmed);
  EXPECT_EQ(f.host.confirmed->disk, test::dialog_disk());
  EXPECT_EQ(f.host.confirmed->partition_number, 2u);
  EXPECT_EQ(f.host.confirmed->backup_folder, std::filesystem::path("/backups"));
  EXPECT_TRUE(
      workspace::ext4_edit_operation_eq(f.host.confirmed->operation, workspace::CreateDirectory{"/a/new-folder"}));
}

TEST(DiskEditDialogUi, ReplacingWithoutASourceFileStaysInEditing) {
  DialogFrames f;
  page_parts::disk_ext4_edit_dialog_open(f.host.edit, test::dialog_disk(), 1, 1 << 30, "/a/hello.txt", false);
  f.frames(3);
  // The first click opens the list of actions and the second picks an entry. The number at the end
  // of the entry's id is the action index.
  ASSERT_TRUE(f.click("disk-ext4-action"));
  ASSERT_TRUE(f.click("disk-ext4-action-4"));
  EXPECT_EQ(f.host.edit->action, 4u);
  // An import writes to the second path, so choosing it swaps the drawn field from the first path
  // to the second.
  EXPECT_TRUE(f.find("disk-ext4-second-path"));
  EXPECT_FALSE(f.find("disk-ext4-first-path"));
  f.host.folders.push_back("/backups");
  ASSERT_TRUE(f.click("disk-ext4-choose-backup"));
  ASSERT_TRUE(f.click("disk-ext4-review"));
  // With the folder chosen the button is enabled, so this press does reach the check for a source
  // file and leaves the dialog in editing.
  EXPECT_FALSE(f.host.edit->review);
  EXPECT_TRUE(f.record.has_text("Choose a source file."));
  f.host.files.push_back("/local/new.bin");
  ASSERT_TRUE(f.click("disk-ext4-choose-source"));
  EXPECT_TRUE(f.record.has_text("/local/new.bin"));
  ASSERT_TRUE(f.click("disk-ext4-review"));
  EXPECT_TRUE(f.host.edit->review);
  // The message is gone from the drawn frame too, not just from the dialog's state.
  EXPECT_FALSE(f.record.has_text("Choose a source file."));
  // A click outside the dialog counts as Cancel.
  morva::test::mouse_click(ImVec2(5, 610), [&] { f.frame(); });
  EXPECT_FALSE(f.host.edit);
  EXPECT_FALSE(f.host.confirmed);
}

TEST(DiskDeleteConfirmationUi, TextsAndAnswers) {
  DialogFrames f;
  // The language is set before the first frame. The detail line reads as in English because its
  // builder takes no language.
  f.host.language = ui::Language::Spanish;
  f.host.del = page_parts::DiskFileDeleteDialog{test::dialog_disk(), 1, "/a/hello.txt"};
  f.frames(3);
  ASSERT_TRUE(f.find(kDiskFileDeleteDialogId));
  EXPECT_TRUE(f.record.has_text("Esto modifica el disco de inmediato y no se puede deshacer."));
  EXPECT_TRUE(f.record.has_text("MV-DIALOG-1 \u00b7 64.0 GiB \u00b7 4096 B sectors"));
  EXPECT_TRUE(f.record.has_text("Partición 1"));
  EXPECT_TRUE(f.record.has_text("/a/hello.txt"));
  EXPECT_EQ(f.find("ext4-delete-confirm")->text, "Eliminar archivo");
  f.press_escape();
  EXPECT_FALSE(f.host.del);
  EXPECT_FALSE(f.host.deleted);

  // Each answer empties the slot, so the dialog is put back for the next one. Escape and Cancel
  // come before Confirm because deleted is not cleared between answers and has to be still empty
  // for their checks.
  f.host.del = page_parts::DiskFileDeleteDialog{test::dialog_disk(), 1, "/a/hello.txt"};
  f.frames(3);
  ASSERT_TRUE(f.click("ext4-delete-cancel"));
  EXPECT_FALSE(f.host.del);
  EXPECT_FALSE(f.host.deleted);

  f.host.del = page_parts::DiskFileDeleteDialog{test::dialog_disk(), 1, "/a/hello.txt"};
  f.frames(3);
  ASSERT_TRUE(f.click("ext4-delete-confirm"));
  EXPECT_FALSE(f.host.del);
  ASSERT_TRUE(f.host.deleted);
  EXPECT_EQ(f.host.deleted->path, "/a/hello.txt");
}

}  // namespace
}  // namespace morva::app
