// The ways forward the pending list offers for a transfer that was interrupted,
// in headless frames of the real window: "Discard…" of an entry and its window
// over a real saved image transfer that stopped before its first checkpoint,
// and the window that offers to delete the ".incomplete" a new capture refused
// because no saved transfer uses it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "imaging/image_set_replace_plan.hpp"
#include "ssh_page/saved_transfers.hpp"
#include "ssh_page/ssh_page_app_fixture.hpp"
#include "transfer/pending_transfers.hpp"
#include "transfer/ssh_job_samples.hpp"
#include "transfer/transfer_state_store.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;

class SavedTransferDiscard : public test::SshPageAppTest {
 protected:
  SavedTransferDiscard() : SshPageAppTest(900, 760) {}
  void SetUp() override {
    world_->executable_folder = ssh_world.dir.path();
    app_start(ui::OperationKind::RemoteDiskToLocalImage);
    ASSERT_TRUE(transfer::transfer_state_open(ssh_world.dir.path()));
    output = fs::canonical(ssh_world.dir.path()) / "disk.img.zst";
  }
  std::string text(const std::string& id) { return ui.item(id).text; }

  // A saved image job that stopped right after creating its ".incomplete":
  // its job file, and the empty file beside the output.
  transfer::PendingTransfer interrupted_image_job() {
    transfer::SshJobConfig config = transfer::test_samples::image_job();
    // The claim on a transfer is machine-wide, and this file's tests run side
    // by side: each process takes its own identifier.
    char id[33];
    std::snprintf(id, sizeof id, "%016lx%016x", static_cast<unsigned long>(::getpid()), 0xabcu);
    config.id = id;
    config.destination = transfer::ImageDestination{output.string(), imaging::ImageFormat::Zstandard, std::nullopt};
    fs::create_directory(transfer::transfer_folder_path(ssh_world.dir.path(), config.id));
    EXPECT_TRUE(transfer::ssh_job_config_load_verified(ssh_world.dir.path(), config));
    std::ofstream(output.string() + ".incomplete");
    auto rows = transfer::pending_transfers_list(ssh_world.dir.path());
    EXPECT_TRUE(rows && rows->size() == 1u);
    return rows ? rows->front() : transfer::PendingTransfer{};
  }

  fs::path output;
};

TEST_F(SavedTransferDiscard, DiscardWindowRemovesWhatTheTransferLeft) {
  const transfer::PendingTransfer saved = interrupted_image_job();
  EXPECT_EQ(saved.problem, std::string(transfer::kNoCheckpointProblem));
  app->ssh.show_pending = true;
  app->ssh.saved_transfers = {saved};
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.item("saved-resume-0").enabled);
  EXPECT_TRUE(ui.item("saved-discard-0").enabled);
  EXPECT_TRUE(ui.record.has_text(std::string(transfer::kNoCheckpointProblem)));
  EXPECT_FALSE(ui.record.has_text("Key passphrase (session only)")) << "a sign-in only for what can resume";

  ui.click(*app, "saved-discard-0");
  EXPECT_EQ(app->ssh.pending_discard, saved.name);
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("ssh-discard-window"));
  EXPECT_EQ(text("ssh-discard-window"), "Discard saved transfer?");
  ui.click(*app, "discard-cancel");
  EXPECT_FALSE(app->ssh.pending_discard);
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.has("ssh-discard-window"));
  EXPECT_TRUE(fs::exists(output.string() + ".incomplete"));

  ui.click(*app, "saved-discard-0");
  ui.frames(*app, 2);
  ui.click(*app, "discard-confirm");
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker && app->ssh.notice; }));
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker; }));
  EXPECT_EQ(app->ssh.notice, "Saved transfer " + saved.name + " discarded.");
  EXPECT_FALSE(fs::exists(output.string() + ".incomplete"));
  EXPECT_FALSE(fs::exists(transfer::transfer_folder_path(ssh_world.dir.path(), saved.name)));
}

TEST_F(SavedTransferDiscard, AFailedDiscardSaysWhyInBothLanguages) {
  const transfer::PendingTransfer saved = interrupted_image_job();
  // Data this transfer cannot prove it wrote is never deleted.
  std::ofstream(output.string() + ".incomplete") << "someone's bytes";
  app->window.language = ui::Language::Spanish;
  app->ssh.pending_discard = saved.name;
  ssh_page::ssh_discard_confirmed(app->ssh);
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker && app->ssh.notice; }));
  ASSERT_TRUE(app->ssh.notice);
  EXPECT_TRUE(app->ssh.notice->starts_with("No se pudo descartar la transferencia guardada " + saved.name + ": " +
                                           output.string() + ".incomplete holds data"))
      << *app->ssh.notice;
  EXPECT_TRUE(fs::exists(output.string() + ".incomplete"));
  EXPECT_TRUE(fs::exists(transfer::transfer_folder_path(ssh_world.dir.path(), saved.name)));
}

TEST_F(SavedTransferDiscard, ALeftoverIncompleteIsOfferedForDeletion) {
  const fs::path incomplete = output.string() + ".incomplete";
  std::ofstream(incomplete) << "left by a transfer whose state is gone";
  const imaging::LeftoverIncompleteImage leftover{incomplete, **imaging::image_set_entry_identity(incomplete)};
  ssh_page::ssh_worker_reply_apply(
      app->ssh,
      ssh_page::reply::TransferFinished{fail(Error::with_payload(ErrorKind::AlreadyExists, leftover, "left over"))},
      ssh_page::SshWorkerKind::Transfer, false);
  ASSERT_TRUE(app->ssh.leftover_incomplete);
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("ssh-leftover-window"));
  EXPECT_EQ(text("ssh-leftover-window"), "Delete leftover file?");
  EXPECT_TRUE(ui.record.has_text(incomplete.string() +
                                 " was left by an interrupted transfer, and no saved transfer uses it. Delete it to "
                                 "start the transfer again."));
  ui.click(*app, "leftover-keep");
  EXPECT_FALSE(app->ssh.leftover_incomplete);
  EXPECT_TRUE(fs::exists(incomplete));

  // The stopped transfer's rescan holds the page's worker; the window's
  // buttons wait for it.
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker; }));
  app->ssh.leftover_incomplete = leftover;
  ui.frames(*app, 2);
  ui.click(*app, "leftover-delete");
  const std::string deleted = "Deleted " + incomplete.string() + "; start the transfer again.";
  ASSERT_TRUE(frames_until([&] { return !app->ssh.worker && app->ssh.notice == deleted; })) << *app->ssh.notice;
  EXPECT_FALSE(fs::exists(incomplete));
}

}  // namespace
}  // namespace morva::app
