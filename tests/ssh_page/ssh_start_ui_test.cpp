// The SSH page's start in headless frames of the real window: the "Start
// transfer" button's look, "Confirm transfer" over an existing image set
// (Cancel keeps it, Replace starts), the wizard held on Progress while the
// transfer view is shown, "Cancel and discard" with its hover text, and the
// step indicator letting go of the view.
#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>

#include "ssh_page/ssh_page_app_fixture.hpp"

namespace morva::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the app through headless frames, with the job runner replaced by a stub that waits at a
// latch and then reports a cancelled or a discarded transfer. SetUp brings the page to the point
// where Start is accepted: connected, a remote disk selected, an image target set and the preview
// finished. The tests then click items by id and run frames until the window shows the outcome.
// The latch decides how long the job stays running, and since the stub runs on a worker thread,
// the values it shares with the test are atomic.
class SshStartUi : public test::SshPageAppTest {
 protected:
  SshStartUi() : SshPageAppTest(900, 900) {}
  void SetUp() override {
    app_start(ui::OperationKind::RemoteDiskToLocalImage, [this](ssh_page::SshPageServices& s) {
      s.job_runner = [this](ssh_jobs::SshJobRequest r) {
        latch.wait();
        runs++;
        // Read after the latch, so a discard clicked while the job is held is seen here.
        discard_seen = r.discard && r.discard->load();
        // The default answer is an Interrupted error even if nobody asked for a stop; a test that
        // does not cancel sees it as a failed transfer.
        ssh_jobs::SshJobResult result = ssh_jobs::SshJobTransferResult{fail(ErrorKind::Interrupted, "cancelled")};
        if (discard_seen) result = ssh_jobs::SshJobDiscardResult{{}};
        (void)r.results->send(std::move(result));
      };
    });
    ssh_page::test::fill_form(app->ssh);
    ssh_world.connect_disks = {ssh_page::test::remote_disk("/dev/sdb", true)};
    ssh_page::ssh_connect_start(app->ssh);
    // Waits for both: the session shows that the connect succeeded, the empty slot that nothing
    // blocks the next worker.
    EXPECT_TRUE(frames_until([&] { return app->ssh.session.has_value() && !app->ssh.worker; }));
    app->ssh.remote_selection = 0;
    target = ssh_world.dir.path() / "images" / "capture.dd.zstd";
    // Creates only the folder. The image itself does not exist unless a test writes it, and that
    // decides between a plain start and "Replace".
    fs::create_directories(target.parent_path());
    app->ssh.destination.image_path = target.string();
    // Start is taken only once the remote disk's preview has finished.
    EXPECT_TRUE(frames_until(
        [&] { return app->ssh.remote_preview_key.has_value() && !ssh_page::ssh_preview_workers_running(app->ssh); }));
  }
  void TearDown() override {
    // Released before the base class tears down, since dropping the page waits for its worker and
    // a job still at the latch would never end.
    latch.release();
    SshPageAppTest::TearDown();
  }

  ssh_page::test::Latch latch;
  std::atomic<int> runs{0};
  std::atomic<bool> discard_seen{false};
  fs::path target;
};

TEST_F(SshStartUi, ReplaceStartsTheTransferAndTheWizardStaysOnProgressUntilSetupIsClicked) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // page looks for it.
  std::ofstream(target) << "old image";
  ui.frames(*app, 3);
  const ui::DrawnItem start = ui.item("ssh-start-transfer");
  EXPECT_EQ(start.text, "Start transfer");
  ASSERT_TRUE(start.enabled);
  EXPECT_FLOAT_EQ(start.max.y - start.min.y, 40.0f);
  EXPECT_LE(start.max.x - start.min.x, 224.0f);
  EXPECT_EQ(start.fill, (ui::Rgb{39, 105, 178}));

  ui.click(*app, "ssh-start-transfer");
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("ssh-confirm-transfer-window"));
  EXPECT_TRUE(ui.record.has_text(
      "This image and its recognized companion files already exist. Replace them after the new capture completes? "
      "Existing files are retained in a recovery folder."));
  EXPECT_TRUE(ui.record.has_text(target.string()));
  EXPECT_EQ(ui.item("ssh-confirm-start").text, "Replace");
  ui.click(*app, "ssh-confirm-cancel");
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.has("ssh-confirm-transfer-window"));
  // A cancelled confirmation must leave no consent behind, as the next click on Start has to ask
  // again.
  EXPECT_FALSE(app->ssh.start.prepared_consent);

  ui.click(*app, "ssh-start-transfer");
  ui.frames(*app, 2);
  ui.click(*app, "ssh-confirm-start");
  ASSERT_TRUE(frames_until([&] { return app->window.step == ui::WizardStep::Progress; }));
  EXPECT_EQ(app->window.operation, ui::OperationKind::RemoteDiskToLocalImage);
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("ssh-cancel-discard"));
  EXPECT_EQ(ui.item("ssh-cancel-discard").text, "Cancel and discard");
  EXPECT_EQ(ui.item("ssh-cancel-discard").fill, (ui::Rgb{153, 42, 52}));
  // An image job's texts name an image, not a disk.
  EXPECT_EQ(ui.item("ssh-cancel-discard").hover, "Stop and delete the partial image and checkpoint.");
  ui.click(*app, "ssh-cancel-discard");
  ui.frames(*app, 1);
  // The job is still held at the latch, so this shows the button going dead on the click and not
  // on the job's end.
  EXPECT_FALSE(ui.item("ssh-cancel-discard").enabled);
  latch.release();
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker; }));
  // One run for two confirmations: the cancelled one started nothing.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(discard_seen.load());
  ui.frames(*app, 3);
  // The end of the job does not move the wizard; only the click on the step below does.
  EXPECT_EQ(app->window.step, ui::WizardStep::Progress);
  EXPECT_TRUE(
      ui.record.has_text("Transfer cancelled and discarded. The partial image and its checkpoint were deleted."));
  // The old image is untouched by a discarded capture.
  EXPECT_TRUE(fs::exists(target));

  ui.click(*app, "step-setup");
  ui.frames(*app, 3);
  EXPECT_EQ(app->window.step, ui::WizardStep::Setup);
  EXPECT_FALSE(app->ssh.transfer_view);
  EXPECT_TRUE(ui.has("ssh-start-transfer"));
}

TEST_F(SshStartUi, NewTransferUnderProgressClearsTheResultAndGoesToTheOperations) {
  // Opened before the start, so the job runs through without being held.
  latch.release();
  ui.frames(*app, 3);
  ui.click(*app, "ssh-start-transfer");
  ui.frames(*app, 2);
  ui.click(*app, "ssh-confirm-start");
  // The slot is also empty before the job starts, so the step is checked too; together they mean
  // that the transfer has begun and ended.
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker && app->window.step == ui::WizardStep::Progress; }));
  ui.frames(*app, 2);
  // No stop was requested here, so the stub's "cancelled" error counts as a failure.
  EXPECT_TRUE(ui.record.has_text("TRANSFER FAILED"));
  EXPECT_TRUE(ui.record.has_text("Transfer stopped: cancelled"));
  ui.click(*app, "progress-new");
  ui.frames(*app, 2);
  EXPECT_EQ(app->window.step, ui::WizardStep::Operation);
  EXPECT_FALSE(app->ssh.transfer_view);
  EXPECT_FALSE(app->ssh.notice);
  // The next setup is the new-transfer setup, not the old transfer's view.
  wizard_enter_setup(*app);
  ui.frames(*app, 2);
  EXPECT_EQ(app->window.step, ui::WizardStep::Setup);
  EXPECT_TRUE(ui.has("ssh-start-transfer"));
}

TEST_F(SshStartUi, TheConfirmationHasSpanishTextsAndListsASlowSource) {
  app->window.language = ui::Language::Spanish;
  // The speed is in kbps: 480000 is 480 Mbps, exactly the limit in the warning's "480 Mbps o
  // menos", so the limit itself counts as slow.
  app->ssh.remote_disks[0].connection = ConnectionInfo{ConnectionBus::Usb, 480000, false, UsbTransport::Uas, {}, {}};
  ui.frames(*app, 3);
  EXPECT_EQ(ui.item("ssh-start-transfer").text, "Iniciar transferencia");
  ui.click(*app, "ssh-start-transfer");
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("ssh-confirm-transfer-window"));
  EXPECT_EQ(ui.item("ssh-confirm-transfer-window").text, "Confirmar transferencia");
  EXPECT_TRUE(ui.record.has_text("Confirme la fuente remota y la nueva ruta de salida antes de continuar."));
  EXPECT_TRUE(
      ui.record.has_text("Conexión USB lenta (480 Mbps o menos). Confirme cada unidad indicada antes de iniciar."));
  // Matched by its beginning, because the line may go on after the speed.
  bool listed = false;
  for (const auto& text : ui.record.texts())
    listed = listed || text.starts_with("Remote source: /dev/sdb \u00b7 USB \u00b7 480 Mbps");
  EXPECT_TRUE(listed);
  // Nothing exists at the target in this test, so the button offers a start and not a replacement.
  EXPECT_EQ(ui.item("ssh-confirm-start").text, "Iniciar");
  ui.press_escape(*app);
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.has("ssh-confirm-transfer-window"));
  // Escape closes the confirmation without starting the job.
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace morva::app
