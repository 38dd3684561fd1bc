// The workspace page drawn headless inside the App and clicked by widget id:
// buttons shown disabled when their preconditions fail, the missing import
// source, a refused thread start, the activity row of a running job and its
// cancel, and a close request that waits for the job.
#include <gtest/gtest.h>

#include <future>

#include "app/app_fixture.hpp"
#include "browse_page/browse_rules.hpp"
#include "support/headless_ui.hpp"
#include "workspace_page/workspace_page.hpp"

namespace morva::app {
namespace {

using Tag = browse::FilesystemKind::Tag;
using workspace_page::WorkspacePageState;

class WorkspacePageUi : public ::testing::Test {
 protected:
  void SetUp() override {
    app = app_create_state(test::fake_services(world));
    app->window.operation = ui::OperationKind::RepairOrEditImage;
    app->window.step = ui::WizardStep::Setup;
    ui.frames(*app, 2);
  }

  WorkspacePageState& state() { return app->workspace.state; }

  void open_copy(Tag tag) {
    workspace::ImageWorkspace w;
    w.source = "/images/disk.dd.zstd";
    w.directory = "/work/morva-image-work-00112233445566778899aabbccddeeff";
    w.decoded_bytes = 1ull << 30;
    state().workspace = w;
    browse::BrowsePartition p;
    p.number = 1;
    p.filesystem.tag = tag;
    p.length_bytes = 1ull << 29;
    state().partitions = {p};
    state().selected_partition = 0;
    ui.frames(*app, 2);
  }

  std::shared_ptr<test::FakeWorld> world = std::make_shared<test::FakeWorld>();
  std::unique_ptr<App> app;
  test::Headless ui;
};

TEST_F(WorkspacePageUi, StepOneButtonsFollowTheirPreconditions) {
  EXPECT_FALSE(ui.item("workspace-check-space").enabled);
  EXPECT_TRUE(ui.item("workspace-open-existing").enabled);
  EXPECT_FALSE(ui.has("workspace-prepare"));
  EXPECT_TRUE(ui.record.has_text("No folder/file selected"));
  state().source_image = "/images/disk.dd.zstd";
  state().working_folder = "/work";
  workspace::WorkspaceSpacePlan plan;
  plan.required_bytes = 2ull << 30;
  plan.available_bytes = (2ull << 30) - 1;
  state().plan = plan;
  ui.frames(*app, 2);
  EXPECT_TRUE(ui.item("workspace-check-space").enabled);
  EXPECT_FALSE(ui.item("workspace-prepare").enabled);
  EXPECT_TRUE(ui.record.has_text("Required in working folder: 2.00 GiB \u00b7 Available: 2.00 GiB"));
  state().plan->available_bytes = 2ull << 30;
  ui.frames(*app, 2);
  EXPECT_TRUE(ui.item("workspace-prepare").enabled);
}

TEST_F(WorkspacePageUi, ReviewIsDisabledOnFatAndAnImportNeedsItsSource) {
  open_copy(Tag::Fat32);
  EXPECT_EQ(ui.item("workspace-partition").text, "Partition 1 \u00b7 Fat32");
  EXPECT_FALSE(ui.item("workspace-review").enabled);
  EXPECT_FALSE(ui.item("workspace-rebuild").enabled);
  open_copy(Tag::Ext4);
  EXPECT_TRUE(ui.item("workspace-review").enabled);
  ui.click(*app, "workspace-action");
  ui.click(*app, "workspace-action-3");
  EXPECT_TRUE(ui.has("workspace-choose-import"));
  EXPECT_TRUE(ui.has("workspace-edit-destination"));
  EXPECT_FALSE(ui.has("workspace-edit-path"));
  ui.click(*app, "workspace-review");
  EXPECT_FALSE(state().pending_edit);
  EXPECT_TRUE(ui.record.has_text("Choose the source file to import."));
  EXPECT_FALSE(ui.has(workspace_page::kEditConfirmDialogId));
}

TEST_F(WorkspacePageUi, ARefusedThreadLeavesItsTextAndStartsNothing) {
  open_copy(Tag::Ext4);
  ui.click(*app, "workspace-review");
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has(workspace_page::kEditConfirmDialogId));
  EXPECT_TRUE(app_is_busy(*app));  // an open confirmation holds the window
  world->refuse_threads = true;
  ui.click(*app, "edit-confirm-confirm");
  EXPECT_FALSE(state().worker);
  EXPECT_FALSE(state().pending_edit);
  EXPECT_EQ(state().status, "thread start refused");
  EXPECT_TRUE(ui.record.has_text("thread start refused"));
  EXPECT_FALSE(app_is_busy(*app));
}

TEST_F(WorkspacePageUi, ARunningJobShowsItsActivityAndAClosingWindowWaitsForIt) {
  open_copy(Tag::Ext4);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  workspace_page::workspace_job_start(
      state(), app->window.services.spawn, workspace_page::kRebuildLabel,
      [released](workspace::WorkspaceReplySender sender, workspace::WorkspaceJobShared shared) {
        shared_progress_set(*shared.progress, 1, 4);
        while (!shared.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        released.wait();
        (void)sender.send(fail(ErrorKind::Interrupted, "Operation cancelled; original image unchanged."));
      });
  ASSERT_TRUE(state().worker);
  ui.frames(*app, 2);
  EXPECT_TRUE(ui.record.has_text(workspace_page::kRebuildLabel));
  EXPECT_TRUE(ui.record.has_text("Working folder: /work/morva-image-work-00112233445566778899aabbccddeeff"));
  EXPECT_FALSE(ui.has("workspace-review"));
  EXPECT_EQ(world->started("morva-image-workspace"), 1u);

  // A close request cancels the job and keeps the window open while it runs.
  EXPECT_EQ(ui.frame(*app, FrameInput{true}).close, CloseAction::CancelClose);
  EXPECT_TRUE(state().worker->cancel->load());
  EXPECT_EQ(ui.frame(*app).close, CloseAction::None);
  release->set_value();
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = ui.frame(*app).close == CloseAction::CloseWindow;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(state().worker);
  EXPECT_EQ(state().status, "Operation cancelled; original image unchanged.");
}

TEST_F(WorkspacePageUi, TheCancelButtonSetsTheFlag) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  workspace_page::workspace_job_start(
      state(), app->window.services.spawn, workspace_page::kSpaceCheckLabel,
      [released](workspace::WorkspaceReplySender, workspace::WorkspaceJobShared) { released.wait(); });
  ui.frames(*app, 2);
  auto cancel = state().worker->cancel;
  ui.click(*app, "workspace-cancel-operation");
  EXPECT_TRUE(cancel->load());
  release->set_value();
  for (int i = 0; i < 500 && state().worker; ++i) {
    ui.frame(*app);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state().status, workspace_page::kWorkerStoppedText);
}

TEST_F(WorkspacePageUi, TheBrowsePageOpensTheCopyAndHostsTheDiskDialogs) {
  // "Browse / extract files": the browse page takes the copy on the next frame.
  open_copy(Tag::Ext4);
  ui.click(*app, "workspace-browse");
  ui.frames(*app, 2);
  EXPECT_EQ(app->window.operation, ui::OperationKind::BrowseImage);
  EXPECT_EQ(app->browse.browse_image_path,
            std::filesystem::path("/work/morva-image-work-00112233445566778899aabbccddeeff/working.raw"));
  EXPECT_FALSE(app->window.browse_image_request);
  for (int i = 0; i < 500 && app->browse.browse_worker; ++i) {
    ui.frame(*app);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The browse page's openers reach the dialogs the shell draws over it.
  app->window.operation = ui::OperationKind::BrowseDisk;
  disk::LocalDisk disk;
  disk.path = "\\\\.\\PhysicalDrive9";
  disk.serial = "MV-NOWHERE";
  browse_page::disk_ext4_edit_dialog_open(app->browse, {disk, 1, 1 << 30, "/", true});
  ASSERT_TRUE(app->disk_dialogs.edit);
  EXPECT_EQ(app->disk_dialogs.edit->action, 0u);
  ui.frames(*app, 3);
  ASSERT_TRUE(ui.has(page_parts::kDiskExt4EditDialogId));
  ui.press_escape(*app);
  EXPECT_FALSE(app->disk_dialogs.edit);
  EXPECT_FALSE(app->browse.browse_worker);

  browse_page::disk_delete_confirmation_open(app->browse, {disk, 1, "/a/hello.txt"});
  ASSERT_TRUE(app->disk_dialogs.del);
  ui.frames(*app, 3);
  ASSERT_TRUE(ui.has(page_parts::kDiskFileDeleteDialogId));
  ui.click(*app, "ext4-delete-confirm");
  EXPECT_FALSE(app->disk_dialogs.del);
  // The deletion went to the worker with the workspace's runner: it fails on
  // this disk that does not exist, not with the stand-in's text.
  for (int i = 0; i < 500 && app->browse.browse_worker; ++i) {
    ui.frame(*app);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(app->browse.browse_error);
  EXPECT_NE(*app->browse.browse_error, "no runner was handed in for this disk change");
}

}  // namespace
}  // namespace morva::app
