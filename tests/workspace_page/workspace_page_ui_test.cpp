// The workspace page drawn headless and clicked by widget id: buttons shown
// disabled when their preconditions fail, the missing import source, a
// refused thread start, the activity row of a running job and its cancel. The
// page is drawn alone over a window context of its own; the two tests about
// the window (a close request that waits for the job, the hand-over to the
// browse page and the disk dialogs the shell hosts) draw the whole App.
#include <gtest/gtest.h>

#include <future>

#include "app/app_fixture.hpp"
#include "browse_page/browse_rules.hpp"
#include "support/fake_window_services.hpp"
#include "support/headless_frames.hpp"
#include "support/headless_ui.hpp"
#include "workspace_page/workspace_page.hpp"

namespace morva::workspace_page {
namespace {

using Tag = browse::FilesystemKind::Tag;
using app::App;

class WorkspacePageUi : public ::testing::Test {
 protected:
  void SetUp() override {
    window.operation = ui::OperationKind::RepairOrEditImage;
    window.step = ui::WizardStep::Setup;
    frames->frames(2);
  }

  // The tests about the window: the page inside a whole App from here on.
  void window_start() {
    frames.reset();
    app = app::app_create_state(app::test::fake_services(world));
    app->window.operation = ui::OperationKind::RepairOrEditImage;
    app->window.step = ui::WizardStep::Setup;
    shell.emplace();
    shell->frames(*app, 2);
  }

  WorkspacePageState& state() { return app ? app->workspace.state : page.state; }
  void settle() {
    if (app)
      shell->frames(*app, 2);
    else
      frames->frames(2);
  }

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
    settle();
  }

  std::shared_ptr<morva::test::FakeWorld> world = std::make_shared<morva::test::FakeWorld>();
  page_parts::WindowContext window{.services = morva::test::fake_window_services(world)};
  WorkspacePage page{window};
  std::optional<morva::test::PageFrames> frames{std::in_place, [this] { workspace_page_poll(page); },
                                                [this](float width) { workspace_page_ui(page, width); }};
  std::unique_ptr<App> app;
  std::optional<app::test::Headless> shell;
};

TEST_F(WorkspacePageUi, StepOneButtonsFollowTheirPreconditions) {
  EXPECT_FALSE(frames->item("workspace-check-space").enabled);
  EXPECT_TRUE(frames->item("workspace-open-existing").enabled);
  EXPECT_FALSE(frames->has("workspace-prepare"));
  EXPECT_TRUE(frames->record.has_text("No folder/file selected"));
  state().source_image = "/images/disk.dd.zstd";
  state().working_folder = "/work";
  workspace::WorkspaceSpacePlan plan;
  plan.required_bytes = 2ull << 30;
  plan.available_bytes = (2ull << 30) - 1;
  state().plan = plan;
  frames->frames(2);
  EXPECT_TRUE(frames->item("workspace-check-space").enabled);
  EXPECT_FALSE(frames->item("workspace-prepare").enabled);
  EXPECT_TRUE(frames->record.has_text("Required in working folder: 2.00 GiB \u00b7 Available: 2.00 GiB"));
  state().plan->available_bytes = 2ull << 30;
  frames->frames(2);
  EXPECT_TRUE(frames->item("workspace-prepare").enabled);
}

TEST_F(WorkspacePageUi, ReviewIsDisabledOnFatAndAnImportNeedsItsSource) {
  open_copy(Tag::Fat32);
  EXPECT_EQ(frames->item("workspace-partition").text, "Partition 1 \u00b7 Fat32");
  EXPECT_FALSE(frames->item("workspace-review").enabled);
  EXPECT_FALSE(frames->item("workspace-rebuild").enabled);
  open_copy(Tag::Ext4);
  EXPECT_TRUE(frames->item("workspace-review").enabled);
  frames->click("workspace-action");
  frames->click("workspace-action-3");
  EXPECT_TRUE(frames->has("workspace-choose-import"));
  EXPECT_TRUE(frames->has("workspace-edit-destination"));
  EXPECT_FALSE(frames->has("workspace-edit-path"));
  frames->click("workspace-review");
  EXPECT_FALSE(state().pending_edit);
  EXPECT_TRUE(frames->record.has_text("Choose the source file to import."));
  EXPECT_FALSE(frames->has(kEditConfirmDialogId));
}

TEST_F(WorkspacePageUi, ARefusedThreadLeavesItsTextAndStartsNothing) {
  open_copy(Tag::Ext4);
  frames->click("workspace-review");
  frames->frames(2);
  ASSERT_TRUE(frames->has(kEditConfirmDialogId));
  EXPECT_TRUE(workspace_page_busy(page));  // an open confirmation holds the window
  world->refuse_threads = true;
  frames->click("edit-confirm-confirm");
  EXPECT_FALSE(state().worker);
  EXPECT_FALSE(state().pending_edit);
  EXPECT_EQ(state().status, "thread start refused");
  EXPECT_TRUE(frames->record.has_text("thread start refused"));
  EXPECT_FALSE(workspace_page_busy(page));
}

TEST_F(WorkspacePageUi, ARunningJobShowsItsActivityAndAClosingWindowWaitsForIt) {
  window_start();
  open_copy(Tag::Ext4);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  workspace_job_start(
      state(), app->window.services.spawn, kRebuildLabel,
      [released](workspace::WorkspaceReplySender sender, workspace::WorkspaceJobShared shared) {
        shared_progress_set(*shared.progress, 1, 4);
        while (!shared.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        released.wait();
        (void)sender.send(fail(ErrorKind::Interrupted, "Operation cancelled; original image unchanged."));
      });
  ASSERT_TRUE(state().worker);
  shell->frames(*app, 2);
  EXPECT_TRUE(shell->record.has_text(kRebuildLabel));
  EXPECT_TRUE(shell->record.has_text("Working folder: /work/morva-image-work-00112233445566778899aabbccddeeff"));
  EXPECT_FALSE(shell->has("workspace-review"));
  EXPECT_EQ(world->started("morva-image-workspace"), 1u);

  // A close request cancels the job and keeps the window open while it runs.
  EXPECT_EQ(shell->frame(*app, app::FrameInput{true}).close, app::CloseAction::CancelClose);
  EXPECT_TRUE(state().worker->cancel->load());
  EXPECT_EQ(shell->frame(*app).close, app::CloseAction::None);
  release->set_value();
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = shell->frame(*app).close == app::CloseAction::CloseWindow;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(state().worker);
  EXPECT_EQ(state().status, "Operation cancelled; original image unchanged.");
}

TEST_F(WorkspacePageUi, TheCancelButtonSetsTheFlag) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  workspace_job_start(state(), window.services.spawn, kSpaceCheckLabel,
                      [released](workspace::WorkspaceReplySender, workspace::WorkspaceJobShared) { released.wait(); });
  frames->frames(2);
  auto cancel = state().worker->cancel;
  frames->click("workspace-cancel-operation");
  EXPECT_TRUE(cancel->load());
  release->set_value();
  for (int i = 0; i < 500 && state().worker; ++i) {
    frames->frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state().status, kWorkerStoppedText);
}

TEST_F(WorkspacePageUi, TheBrowsePageOpensTheCopyAndHostsTheDiskDialogs) {
  window_start();
  // "Browse / extract files": the browse page takes the copy on the next frame.
  open_copy(Tag::Ext4);
  shell->click(*app, "workspace-browse");
  shell->frames(*app, 2);
  EXPECT_EQ(app->window.operation, ui::OperationKind::BrowseImage);
  EXPECT_EQ(app->browse.browse_image_path,
            std::filesystem::path("/work/morva-image-work-00112233445566778899aabbccddeeff/working.raw"));
  EXPECT_FALSE(app->window.browse_image_request);
  for (int i = 0; i < 500 && app->browse.browse_worker; ++i) {
    shell->frame(*app);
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
  shell->frames(*app, 3);
  ASSERT_TRUE(shell->has(page_parts::kDiskExt4EditDialogId));
  shell->press_escape(*app);
  EXPECT_FALSE(app->disk_dialogs.edit);
  EXPECT_FALSE(app->browse.browse_worker);

  browse_page::disk_delete_confirmation_open(app->browse, {disk, 1, "/a/hello.txt"});
  ASSERT_TRUE(app->disk_dialogs.del);
  shell->frames(*app, 3);
  ASSERT_TRUE(shell->has(page_parts::kDiskFileDeleteDialogId));
  shell->click(*app, "ext4-delete-confirm");
  EXPECT_FALSE(app->disk_dialogs.del);
  // The deletion went to the worker with the workspace's runner: it fails on
  // this disk that does not exist, not with the stand-in's text.
  for (int i = 0; i < 500 && app->browse.browse_worker; ++i) {
    shell->frame(*app);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(app->browse.browse_error);
  EXPECT_NE(*app->browse.browse_error, "no runner was handed in for this disk change");
}

}  // namespace
}  // namespace morva::workspace_page
