// The SSH page's frame in headless frames of the real window: the tab row
// and the pending list (150 entries, the count line, Resume and Remove, the
// removal window over a real saved state), the transfer view with its failure
// banner, the compact progress block in place of the cards while a transfer
// runs behind the setup, and the action row of the Progress step.
#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>

#include "ssh_page/ssh_page_app_fixture.hpp"
#include "transfer/ssh_job_samples.hpp"
#include "transfer/transfer_state_store.hpp"

namespace morva::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ssh_page::SshWorkerKind;
using ssh_page::test::Latch;

// Builds a saved transfer whose name is i as 32 lower-case hex digits, padded with zeros: entry(7,
// true) is named with 31 zeros and a 7. Distinct values of i give distinct names, which the tests
// rely on to tell entries apart.
transfer::PendingTransfer entry(std::size_t i, bool usable) {
  transfer::PendingTransfer e;
  // 32 digits and the closing NUL need 33 bytes, so 40 hold the name uncut.
  char name[40];
  std::snprintf(name, sizeof name, "%032zx", i);
  e.name = name;
  // The pending list test expects this age to be drawn as "1 minute ago", so the 61 seconds must
  // stay at least one minute and below two.
  e.modified = 1798317000 - 61;
  // A usable entry carries both a config and a journal. An unusable one has neither, only the
  // problem text that the list shows in their place.
  if (usable) {
    e.config = transfer::test_samples::disk_job();
    e.journal = imaging::TransferJournal{};
    // Only the total is set and the copied count keeps its default, which is why the list reads
    // "0% · 0 / 4096000 bytes".
    e.journal->total_source_bytes = 4096000;
  } else {
    e.problem = "resume.json is unreadable";
  }
  return e;
}

// Runs the whole app in a 900 by 760 window over the fake SSH world. The dialog test compares
// window edges with these two sizes, so they must change together.
class SshPageFrame : public test::SshPageAppTest {
 protected:
  SshPageFrame() : SshPageAppTest(900, 760) {}
  void SetUp() override {
    // Set before the app starts, and to the same temporary folder that the fake page services
    // report as the executable's directory, so both sides look for saved state in one place.
    world_->executable_folder = ssh_world.dir.path();
    app_start(ui::OperationKind::RemoteDiskToLocalImage);
  }
  void TearDown() override {
    // Comes before the base teardown: a worker still blocked in latch.wait() could never end by
    // itself. Releasing a second time, after a test has already done so, does no harm.
    latch.release();
    SshPageAppTest::TearDown();
  }

  // A transfer worker held until the test ends.
  void transfer_running() {
    // A failed ASSERT leaves this helper only, not the test that called it, so the test would go
    // on without a worker in the slot.
    ASSERT_TRUE(
        ssh_page::ssh_worker_start(app->ssh, SshWorkerKind::Transfer, ssh_page::kWorkerThreadName,
                                   [this](const ssh_page::WorkerTools&) -> std::optional<ssh_page::SshWorkerReply> {
                                     latch.wait();
                                     // No reply means there is no result to apply: once the latch
                                     // opens the slot empties and the notice stays as it was,
                                     // which the action row test depends on.
                                     return std::nullopt;
                                   }));
  }

  std::string text(const std::string& id) { return ui.item(id).text; }

  // Stays open once released, so a worker started after that would not be held. Each test gets a
  // new fixture and with it a closed latch.
  Latch latch;
};

TEST_F(SshPageFrame, TabsSwitchBetweenThePendingListAndTheSetup) {
  // The tab counts unusable entries too, hence 3 and not 2.
  app->ssh.saved_transfers = {entry(1, true), entry(2, true), entry(3, false)};
  app->window.language = ui::Language::Spanish;
  ui.frames(*app, 2);
  EXPECT_EQ(text("ssh-tab-pending"), "Pendientes (3)");
  EXPECT_FALSE(ui.has("ssh-tab-new")) << "only while the pending list is shown";
  EXPECT_TRUE(ui.has("ssh-advanced"));
  app->window.language = ui::Language::English;
  // Taken before the click and compared as a difference, so earlier scans do not matter.
  const int scans = ssh_world.scans.load();
  ui.click(*app, "ssh-tab-pending");
  EXPECT_TRUE(app->ssh.show_pending);
  // The rescan runs on a worker thread, and its answer reaches the page only while frames are
  // drawn. Reading the count or the label before the slot is empty would race with it.
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker; }));
  EXPECT_EQ(ssh_world.scans.load(), scans + 1) << "showing the list rescans";
  // The fake scan lists nothing.
  EXPECT_EQ(text("ssh-tab-pending"), "Pending transfers (0)");
  EXPECT_TRUE(ui.item("ssh-tab-pending").selected);
  EXPECT_FALSE(ui.has("ssh-advanced"));
  ASSERT_TRUE(ui.has("ssh-tab-new"));
  EXPECT_FALSE(ui.item("ssh-tab-new").selected);
  ui.click(*app, "ssh-tab-new");
  EXPECT_FALSE(app->ssh.show_pending);
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.has("ssh-tab-new"));
  EXPECT_TRUE(ui.has("ssh-advanced"));
}

// Covers the cap on drawn rows: the tab counts all 150 entries, while the rows, numbered from 0,
// end at 99. Even indices are usable and odd ones are not, so rows 0 and 1 show both kinds.
TEST_F(SshPageFrame, PendingListShowsTheFirstHundredAndTheirButtons) {
  // Set directly instead of clicking the tab, because a click starts a rescan and the fake scan's
  // empty answer would replace the entries pushed below.
  app->ssh.show_pending = true;
  for (std::size_t i = 0; i < 150; ++i) app->ssh.saved_transfers.push_back(entry(i, i % 2 == 0));
  ui.frames(*app, 2);
  EXPECT_EQ(text("ssh-tab-pending"), "Pending transfers (150)");
  EXPECT_EQ(text("saved-shown-line"), "Showing 100 of 150 saved transfers");
  EXPECT_TRUE(ui.has("saved-resume-99"));
  EXPECT_FALSE(ui.has("saved-resume-100"));
  EXPECT_EQ(text("saved-id-0"), entry(0, true).name);
  EXPECT_EQ(text("saved-endpoint-0"), "10.0.0.7:22 \u00b7 /dev/nvme0n1 \u00b7 /dev/sdc");
  EXPECT_TRUE(ui.record.has_text("1 minute ago"));
  EXPECT_TRUE(ui.record.has_text("Journal activity: Planned \u00b7 0% \u00b7 0 / 4096000 bytes"));
  EXPECT_TRUE(ui.record.has_text("Password (session only)"));
  EXPECT_TRUE(ui.record.has_text("resume.json is unreadable"));
  EXPECT_TRUE(ui.item("saved-resume-0").enabled);
  EXPECT_FALSE(ui.item("saved-resume-1").enabled) << "an unusable entry";
  // An entry that cannot be read can still be removed; only Resume needs a usable config.
  EXPECT_TRUE(ui.item("saved-remove-1").enabled);
  EXPECT_TRUE(ui.item("ssh-refresh-pending").enabled);

  // Any worker disables Refresh, Resume and Remove.
  transfer_running();
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.item("ssh-refresh-pending").enabled);
  EXPECT_FALSE(ui.item("saved-resume-0").enabled);
  EXPECT_FALSE(ui.item("saved-remove-0").enabled);
  // Showing the list starts a rescan in the same worker slot, so the tab is locked along with the
  // buttons.
  EXPECT_FALSE(ui.item("ssh-tab-pending").enabled);
}

// Goes through the removal window twice, first cancelling and then confirming, over a real folder
// on disk. The destination file lies in the same temporary directory, so a removal that reached
// too far would take it along.
TEST_F(SshPageFrame, RemovalWindowRemovesTheSavedStateOnly) {
  ASSERT_TRUE(transfer::transfer_state_open(ssh_world.dir.path()));
  const transfer::PendingTransfer saved = entry(7, true);
  const fs::path folder = transfer::transfer_folder_path(ssh_world.dir.path(), saved.name);
  // This creates one level only, so the parent folder has to exist by now; the state is opened
  // first for that reason.
  fs::create_directory(folder);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // page touches the folder.
  std::ofstream(folder / "resume.json") << "{}";
  const fs::path destination = ssh_world.dir.path() / "disk.img";
  std::ofstream(destination) << "destination";
  app->ssh.show_pending = true;
  app->ssh.saved_transfers = {saved};
  ui.frames(*app, 2);

  ui.click(*app, "saved-remove-0");
  // The click only records the name. Nothing is deleted until the window, drawn in a later frame,
  // is confirmed.
  EXPECT_EQ(app->ssh.pending_removal, saved.name);
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("ssh-remove-state-window"));
  EXPECT_EQ(text("ssh-remove-state-window"), "Remove saved transfer state?");
  ui.click(*app, "remove-state-cancel");
  EXPECT_FALSE(app->ssh.pending_removal);
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.has("ssh-remove-state-window"));
  EXPECT_TRUE(fs::exists(folder));

  ui.click(*app, "saved-remove-0");
  ui.frames(*app, 2);
  ui.click(*app, "remove-state-confirm");
  // The notice is part of the condition because an empty slot alone could also mean that the
  // removal has not started yet.
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker && app->ssh.notice; }));
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker; }));
  ui.frames(*app, 2);
  const std::string removed = "Saved checkpoint " + saved.name + " removed; destination untouched.";
  EXPECT_EQ(app->ssh.notice, removed);
  EXPECT_TRUE(ui.record.has_text(removed));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(destination));
}

TEST_F(SshPageFrame, ResumeCallsTheStartWithTheEntryId) {
  app->ssh.show_pending = true;
  app->ssh.saved_transfers = {entry(5, true)};
  ui.frames(*app, 2);
  ui.click(*app, "saved-resume-0");
  // Whatever the start decides, it ran for this entry: without a session it
  // cannot begin a transfer, so nothing occupies the slot.
  EXPECT_FALSE(app->ssh.worker && app->ssh.worker->kind == SshWorkerKind::Transfer);
  EXPECT_TRUE(app->ssh.notice);
}

// Sets the page's state by hand, with no worker, and draws it for an image and for a disk
// destination. The banner must be the same for both; only the elevation button depends on the
// destination.
TEST_F(SshPageFrame, FailureBannerIsTheSameForBothDestinations) {
  for (bool image : {true, false}) {
    app->ssh.image_mode = image;
    app->ssh.transfer_view = true;
    app->ssh.notice = "Transfer stopped: remote read failed";
    ui.frames(*app, 2);
    EXPECT_EQ(text("ssh-failure-banner"), "TRANSFER FAILED") << image;
    EXPECT_EQ(ui.item("ssh-failure-banner").text_colour, ui::colour::kErrorText);
    EXPECT_EQ(text("ssh-notice"), "Transfer stopped: remote read failed");
    EXPECT_TRUE(ui.has("ssh-phase-6"));
    EXPECT_TRUE(ui.has("ssh-phase-complete"));
    EXPECT_FALSE(ui.has("ssh-advanced")) << "no cards in the transfer view";
    // The administrator hand-off is offered for a refused disk transfer only.
    app->ssh.transfer_needs_elevation = true;
    ui.frames(*app, 2);
    EXPECT_EQ(ui.has("ssh-elevate"), !image) << image;
    if (!image) {
      EXPECT_EQ(text("ssh-elevate"), "Continue with Windows administrator access");
    }
    // Cleared before the next round too, so the second destination's first checks start without
    // the hand-off.
    app->ssh.transfer_needs_elevation = false;
    ui.frames(*app, 2);
    EXPECT_FALSE(ui.has("ssh-elevate"));
  }
  app->window.language = ui::Language::Spanish;
  ui.frames(*app, 2);
  EXPECT_EQ(text("ssh-failure-banner"), "TRANSFERENCIA FALLIDA");
  // Only the notice changes here, so it is the notice that decides whether the banner is shown.
  // The failure notice above is English under a Spanish interface and still brings up the
  // translated banner.
  app->ssh.notice = "Transfer 0123 completed: 10 bytes";
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.has("ssh-failure-banner"));
  EXPECT_EQ(text("ssh-notice"), "Transfer 0123 completed: 10 bytes");
}

TEST_F(SshPageFrame, CompactBlockReplacesTheCardsWhileATransferRunsBehindTheSetup) {
  transfer_running();
  ssh_page::TransferProgressSample s;
  s.phase = 7;
  // 1 MiB of 4 MiB, which the bar must show as 25%.
  s.copied_bytes = 1 << 20;
  s.total_bytes = 4 << 20;
  app->ssh.progress = s;
  app->ssh.transfer_view = false;
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("ssh-compact-progress"));
  EXPECT_EQ(text("ssh-progress-bar"), "Transfer data and save checkpoints \u00b7 25%");
  EXPECT_EQ(text("ssh-cancel-operation"), "Cancel and keep checkpoint");
  EXPECT_FALSE(ui.has("ssh-advanced"));
  EXPECT_FALSE(ui.has("ssh-phase-6")) << "the phase table is the transfer view's";

  app->ssh.transfer_view = true;
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.has("ssh-compact-progress"));
  EXPECT_TRUE(ui.has("ssh-phase-7"));
  EXPECT_EQ(ui.item("ssh-phase-7").text, "Transfer data and save checkpoints \u00b7 In progress");
  EXPECT_EQ(text("ssh-cancel-operation"), "Cancel and keep checkpoint");
  ui.click(*app, "ssh-cancel-operation");
  // The click only raises the cancel flag. The held worker does not look at it, so it still
  // occupies the slot and app->ssh.worker can be dereferenced here.
  EXPECT_TRUE(app->ssh.worker->cancel->load());
}

// Back and New transfer both leave the Progress step, but Back keeps the result for the setup to
// show, while New transfer clears it and returns to the Operation step.
TEST_F(SshPageFrame, ActionRowOnTheProgressStep) {
  app->window.step = ui::WizardStep::Progress;
  app->ssh.transfer_view = true;
  app->ssh.transfer_succeeded = true;
  app->ssh.show_pending = true;
  app->ssh.notice = "Transfer 0123 completed: 10 bytes";
  app->local.local_status_message = "an older message";
  // The buttons must be absent because of the worker alone: the step, the view and the finished
  // result are already in place.
  transfer_running();
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.has("progress-back")) << "not while a worker runs";
  EXPECT_FALSE(ui.has("progress-new"));
  latch.release();
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker; }));
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("progress-back"));
  EXPECT_EQ(text("progress-back"), "Back \u00b7 Setup");
  EXPECT_EQ(text("progress-new"), "New transfer");

  ui.click(*app, "progress-back");
  EXPECT_EQ(app->window.step, ui::WizardStep::Setup);
  EXPECT_FALSE(app->ssh.transfer_view);
  EXPECT_FALSE(app->ssh.show_pending);
  EXPECT_EQ(app->ssh.notice, "Transfer 0123 completed: 10 bytes") << "Back keeps the notice";
  EXPECT_TRUE(app->ssh.transfer_succeeded);

  // Back has left the step, so it is entered again, now with an elevation request and a progress
  // sample for New transfer to clear.
  app->window.step = ui::WizardStep::Progress;
  app->ssh.transfer_view = true;
  app->ssh.transfer_needs_elevation = true;
  app->ssh.progress = ssh_page::TransferProgressSample{};
  ui.frames(*app, 2);
  ui.click(*app, "progress-new");
  EXPECT_EQ(app->window.step, ui::WizardStep::Operation);
  EXPECT_FALSE(app->ssh.transfer_view);
  EXPECT_FALSE(app->ssh.notice);
  EXPECT_FALSE(app->ssh.progress);
  EXPECT_FALSE(app->ssh.transfer_needs_elevation);
  EXPECT_FALSE(app->local.local_status_message) << "the shell's message goes too";
}

// A connection failure longer than the pending list's narrow connection
// column is wrapped inside the column, never cut at its edge; the whole error
// stays the hover text.
TEST_F(SshPageFrame, AConnectionFailureInThePendingListIsWrappedInsideItsColumn) {
  const std::string error = "Connection refused (os error 111) while reaching 127.0.0.1:2222 through the relay";
  app->ssh.connection_error = error;
  app->ssh.show_pending = true;
  ui.frames(*app, 3);
  ASSERT_TRUE(ui.has("ssh-failure"));
  const ui::DrawnItem failure = ui.item("ssh-failure");
  EXPECT_EQ(failure.text, "Connection failed: " + error);
  EXPECT_EQ(failure.hover, error);
  // The saved-transfer column begins right of the connection column.
  ASSERT_TRUE(ui.has("ssh-refresh-pending"));
  EXPECT_LT(failure.max.x, ui.item("ssh-refresh-pending").min.x) << "the text runs past its column";
  // One line is about 1.0 line heights tall and two are at least 2.0, so 1.5 separates wrapped
  // text from unwrapped.
  EXPECT_GT(failure.max.y - failure.min.y, 1.5f * ImGui::GetTextLineHeight()) << "one line cannot hold it";
  // In the wide new-transfer setup a short one stays on the status row.
  app->ssh.show_pending = false;
  app->ssh.connection_error = "refused";
  ui.frames(*app, 3);
  // Compares the tops of the two items; within 4 pixels they count as being on the same row.
  EXPECT_NEAR(ui.item("ssh-failure").min.y, ui.item("ssh-status").min.y, 4.0f);
}

// Every window of the page opens inside the main window, its title bar too,
// whatever the length of its text.
TEST_F(SshPageFrame, EveryDialogOpensInsideTheMainWindow) {
  // One window to check: the id it is drawn under, and the change to the page that makes it open.
  struct Dialog {
    const char* id;
    std::function<void(ssh_page::SshPage&)> open;
  };
  // Captures the question by value, since the returned function runs long after this call. Only
  // the first half of the channel is kept and the other is destroyed at once, so these prompts can
  // be drawn but not answered.
  auto prompt = [](ssh::SshPrompt question) {
    return [question](ssh_page::SshPage& page) {
      page.current_prompt = ssh::SshPromptMessage{question, channel<ssh::SshPromptAnswer>().first};
    };
  };
  const ssh::HostKeyPromptRequest changed{"server.example", "ssh-ed25519",
                                          "SHA256:nvwAZH754u02M/snW0S2qir4RDbOhFMs0dzojLdZGdo", 2222, 1};
  ssh::HostKeyPromptRequest fresh = changed;
  // The same request apart from this flag, so both forms of the host key window are measured.
  fresh.changed = 0;
  ssh::SlowSourceConfirmation slow{"server.example", std::nullopt, "SER-1", 480000, "remote source", "uas"};
  const Dialog dialogs[] = {
      {"ssh-host-key-window", prompt(ssh::prompt::HostKey{changed})},
      {"ssh-host-key-window", prompt(ssh::prompt::HostKey{fresh})},
      {"ssh-sudo-window", prompt(ssh::prompt::SudoPassword{{"server.example", "alice"}})},
      {"ssh-slow-usb-window", prompt(ssh::prompt::SlowUsbConfirm{slow, false})},
      {"ssh-confirm-transfer-window", [](ssh_page::SshPage& page) { page.start_confirmation_requested = true; }},
      {"ssh-remove-state-window", [](ssh_page::SshPage& page) { page.pending_removal = std::string(32, 'a'); }},
  };
  for (ui::Language language : {ui::Language::English, ui::Language::Spanish}) {
    app->window.language = language;
    for (const Dialog& d : dialogs) {
      SCOPED_TRACE(d.id);
      d.open(app->ssh);
      ui.frames(*app, 4);
      ASSERT_TRUE(ui.has(d.id));
      const ui::DrawnItem w = ui.item(d.id);
      EXPECT_GE(w.min.x, 0.0f);
      EXPECT_GE(w.min.y, 0.0f) << "the title bar is above the main window";
      EXPECT_LE(w.max.x, 900.0f);
      EXPECT_LE(w.max.y, 760.0f);
      // Resets all three sources, whichever of them opened this window, and the frames that follow
      // let it disappear. The first two dialogs share an id, so a window left over from the first
      // could pass for the second.
      app->ssh.current_prompt.reset();
      app->ssh.start_confirmation_requested = false;
      app->ssh.pending_removal.reset();
      ui.frames(*app, 2);
    }
  }
}

}  // namespace
}  // namespace morva::app
