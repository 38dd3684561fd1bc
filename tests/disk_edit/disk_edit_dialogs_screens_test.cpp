// labels: gui
// environment: ASAN_OPTIONS=detect_leaks=0
// The disk ext4 edit dialog (opened for journal recovery, and reviewing a
// folder creation opened from the context menu) and the delete confirmation
// drawn in a real window on Xvfb, saved as PNG screenshots in English and
// Spanish for a person to look at.
#include <gtest/gtest.h>

#include "disk_edit/disk_dialog_host.hpp"
#include "support/driven_window.hpp"
#include "support/gl_leak_options.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"

namespace morva::app {
namespace {

TEST(DiskEditDialogScreens, EditingReviewingAndDeleting) {
  if (!morva::test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  morva::test::XvfbDisplay xvfb;
  ASSERT_FALSE(xvfb.start().empty()) << "Xvfb did not report its display";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  test::DiskDialogHost host;
  test::DrivenWindow window([&] { host.draw(); });
  std::string why;
  ASSERT_TRUE(window.open(&why)) << why;
  for (ui::Language l : {ui::Language::English, ui::Language::Spanish}) {
    const std::string suffix = l == ui::Language::Spanish ? "_es" : "";
    host.language = l;
    page_parts::disk_ext4_edit_dialog_open(host.edit, test::dialog_disk(), 1, 1'000'000'000, "/", true);
    window.frames(3);
    ASSERT_TRUE(window.find(page_parts::kDiskExt4EditDialogId));
    window.shoot("disk_dialog_recovery" + suffix);

    page_parts::disk_ext4_edit_dialog_open(host.edit, test::dialog_disk(), 1, 1'000'000'000, "/a/new-folder", false);
    window.frames(3);
    host.folders.push_back("/srv/backups");
    ASSERT_TRUE(window.click("disk-ext4-choose-backup"));
    ASSERT_TRUE(window.click("disk-ext4-review"));
    EXPECT_TRUE(host.edit && host.edit->review);
    window.shoot("disk_dialog_review" + suffix);
    window.press_escape();
    EXPECT_FALSE(host.edit);

    host.del = page_parts::DiskFileDeleteDialog{test::dialog_disk(), 1, "/a/hello.txt"};
    window.frames(3);
    ASSERT_TRUE(window.find(page_parts::kDiskFileDeleteDialogId));
    window.shoot("disk_dialog_delete" + suffix);
    window.press_escape();
    EXPECT_FALSE(host.del);
  }
  EXPECT_FALSE(host.confirmed);
  EXPECT_FALSE(host.deleted);
}

}  // namespace
}  // namespace morva::app
