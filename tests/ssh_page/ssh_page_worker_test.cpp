// The page's worker slot and replies on real threads: stale and current
// Connected replies, panics, closed channels, the first scan, cancel, drop and
// a latched connect that no other starter can push out of the slot.
#include <gtest/gtest.h>

#include "ssh_page/remote_source.hpp"
#include "ssh_page/ssh_page_fixture.hpp"

namespace morva::ssh_page::test {
namespace {

// Exercises the page's single worker slot with real worker threads and checks what each reply
// changes on the page. A test starts work through ssh_connect_start, ssh_worker_start or a poll,
// which fills page->worker, and then drain(*page) lets the reply take effect and the slot empty.
// The shared world object supplies the disks, errors and sessions the workers answer with, counts
// connects and scans, and can hold a connect at a latch so that a test can act while it is in
// flight. connect_now covers the plain case of a connect that runs straight through.
struct SshPageWorker : SshPageTest {
  void connect_now() {
    ssh_connect_start(*page);
    // A fatal assertion in a helper returns only from the helper, so the tests that need a session
    // assert it again after connect_now.
    ASSERT_TRUE(page->worker);
    drain(*page);
  }
};

TEST_F(SshPageWorker, ConnectStoresTheSessionTheListAndTheNotice) {
  // The two disks differ in their second argument and both count, hence "2 eligible" below.
  world.connect_disks = {remote_disk("/dev/sda", false), remote_disk("/dev/sdb", true)};
  connect_now();
  ASSERT_TRUE(page->session);
  EXPECT_EQ(page->remote_disks.size(), 2u);
  EXPECT_EQ(page->notice, "Discovered 2 eligible remote disks");
  EXPECT_TRUE(page->session_endpoint);
  EXPECT_EQ(page->session_helper_path, std::filesystem::path());
  EXPECT_TRUE(ssh_session_matches_form(*page));
  EXPECT_FALSE(page->connection_error);
}

TEST_F(SshPageWorker, AConnectedReplyAfterDisconnectIsIgnoredAndItsSessionClosedOnce) {
  world.latch_connect = true;
  ssh_connect_start(*page);
  // Returns once the worker stands at the latch, so the click below is certain to land in the
  // middle of the connect.
  world.connect_latch.wait_for_waiter();
  ssh_status_button_clicked(*page);  // Cancel connection while connecting
  EXPECT_TRUE(page->worker);         // the worker stays until its reply
  world.connect_latch.release();
  drain(*page);
  EXPECT_FALSE(page->session);
  ASSERT_TRUE(world.last_session);
  // The late reply carries an open session that the page does not take. Zero disconnects would
  // leave it open, and two would mean that two owners closed it.
  EXPECT_EQ(world.sessions.state(*world.last_session).disconnects, 1);
  EXPECT_FALSE(page->connection_error);
}

TEST_F(SshPageWorker, EditingTheHostWhileConnectingLeavesNoErrorAndClosesTheSession) {
  world.latch_connect = true;
  ssh_connect_start(*page);
  world.connect_latch.wait_for_waiter();
  // Only the form changes here and nothing is cancelled, so the reply has to be found stale by
  // comparing it with the form.
  page->form.host = "other.example";
  world.connect_latch.release();
  drain(*page);
  EXPECT_FALSE(page->session);
  EXPECT_EQ(world.sessions.state(*world.last_session).disconnects, 1);
  EXPECT_FALSE(page->connection_error);
  // The same with a failed connect: not current, nothing shown.
  world.latch_connect = false;
  world.connect_error = Error(ErrorKind::Other, "refused");
  // The form is set back so that the second connect begins for a host that the next edit makes
  // stale. No latch is needed: the reply is applied in drain on this thread, after the edit,
  // however early the worker finishes.
  page->form.host = "server.example";
  ssh_connect_start(*page);
  page->form.host = "third.example";
  drain(*page);
  EXPECT_FALSE(page->connection_error);
}

TEST_F(SshPageWorker, ConnectErrorsAreRedactedAndLogged) {
  // The secret occurs twice, so replacing just its first occurrence would fail the comparison
  // below.
  world.connect_error = Error(ErrorKind::PermissionDenied, "auth for pw-secret failed: pw-secret");
  connect_now();
  EXPECT_EQ(page->connection_error, "auth for [redacted] failed: [redacted]");
  const auto log = entries(*page);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().category, "Connection");
  // The log gets a fixed sentence without the error text; the redacted cause is shown in
  // connection_error alone.
  EXPECT_EQ(log.back().message, "SSH connection or helper setup failed; see the setup panel for details.");
  EXPECT_EQ(log.back().level, page_parts::EventLevel::Error);
}

TEST_F(SshPageWorker, AnInventoryErrorKeepsTheSessionAndShowsTheDiscoveryFailure) {
  world.connect_error.reset();
  world.connect_disks.clear();
  // The connect worker answers with a session whose discovery failed.
  page->services.connect_worker = [this](ssh::ConnectJob job, const ssh::PromptTiming&) {
    ssh::ConnectReply reply;
    // The job's endpoint, helper value and request are handed back unchanged, so the reply belongs
    // to the connect that is still current.
    reply.endpoint = job.endpoint;
    reply.helper_file_value = job.helper_file_value;
    reply.request = job.request;
    world.last_session = world.sessions.make();
    // Pairs a live session with a failed disk list: the login worked and only the discovery did
    // not.
    reply.outcome = ssh::ConnectedOutcome{
        *world.last_session, std::unexpected(Error(ErrorKind::PermissionDenied, "remote sudo authentication failed"))};
    (void)job.reply.send(std::move(reply));
  };
  connect_now();
  ASSERT_TRUE(page->session);
  EXPECT_EQ(page->connection_error, "remote sudo authentication failed");
  // Unlike after a complete connect, no endpoint is recorded although the session is kept.
  EXPECT_FALSE(page->session_endpoint);
  EXPECT_EQ(entries(*page).back().category, "Inventory");
}

TEST_F(SshPageWorker, TransferAndRemovalRepliesFollowTheTable) {
  // Puts a canned reply through the slot as a worker of the given kind, optionally with its cancel
  // flag set, and drains it.
  auto run = [&](SshWorkerKind kind, SshWorkerReply reply, bool cancel) {
    // The lambda is not mutable, so its captures are const; moving the reply out works because it
    // lies behind the pointer. The body may therefore run only once.
    auto shared = std::make_shared<SshWorkerReply>(std::move(reply));
    ASSERT_TRUE(ssh_worker_start(*page, kind, kWorkerThreadName, [shared](const WorkerTools&) {
      return std::optional<SshWorkerReply>(std::move(*shared));
    }));
    // Has to come before drain, which empties the slot. The worker body ignores the flag, so it
    // affects only how the page reads the reply.
    if (cancel) page->worker->cancel->store(true);
    drain(*page);
  };
  // A cancelled transfer's error: recorded as cancelled, a stop rather than a
  // failure, and the saved transfers are scanned again (what it kept).
  run(SshWorkerKind::Transfer, reply::TransferFinished{std::unexpected(Error(ErrorKind::Interrupted, "cancelled"))},
      true);
  EXPECT_TRUE(page->transfer_cancelled);
  EXPECT_EQ(page->notice, "Transfer stopped at your request.");
  // The counter runs on through the whole test: 1 after the cancelled transfer, 2 after the failed
  // one, 3 after the removal and 4 after the finished one.
  EXPECT_EQ(world.scans.load(), 1);
  EXPECT_EQ(entries(*page).back().category, "Transfer");
  EXPECT_EQ(entries(*page).back().message, "Disk transfer stopped by the user.");
  // A failed transfer's error, also followed by a scan.
  run(SshWorkerKind::Transfer, reply::TransferFinished{std::unexpected(Error(ErrorKind::Other, "read failed"))}, false);
  EXPECT_FALSE(page->transfer_cancelled);
  EXPECT_EQ(page->notice, "Transfer stopped: read failed");
  // The cause "read failed" appears in the notice but not in the log entry.
  EXPECT_EQ(entries(*page).back().message, "Disk transfer failed.");
  drain(*page);
  EXPECT_EQ(world.scans.load(), 2);
  // A failed removal still rescans; its error is redacted.
  run(SshWorkerKind::SavedState,
      reply::SavedStateRemoved{"0123", Status(std::unexpected(Error(ErrorKind::Other, "busy pw-secret")))}, false);
  EXPECT_EQ(page->notice, "Could not remove saved state: busy [redacted]");
  EXPECT_EQ(world.scans.load(), 3);  // the rescan ran
  EXPECT_TRUE(page->saved_transfers_loaded);
  // A finished transfer rescans.
  run(SshWorkerKind::Transfer, reply::TransferFinished{TransferReport{"abc", 42}}, false);
  EXPECT_EQ(page->notice, "Transfer abc completed: 42 bytes");
  EXPECT_TRUE(page->transfer_succeeded);
  EXPECT_EQ(world.scans.load(), 4);
}

TEST_F(SshPageWorker, APanickedWorkerIsReportedAndItsReplyDropped) {
  // Throws an int, which no handler for std::exception would catch. An exception that leaves a
  // thread's function ends the whole process, so the worker's wrapper has to catch everything.
  ASSERT_TRUE(ssh_worker_start(*page, SshWorkerKind::Connect, kWorkerThreadName,
                               [](const WorkerTools&) -> std::optional<SshWorkerReply> { throw 1; }));
  drain(*page);
  EXPECT_EQ(page->connection_error, kWorkerPanicked);
  // The same panic under another kind lands elsewhere: a connect reports it in connection_error, a
  // saved-state worker in the notice.
  ASSERT_TRUE(ssh_worker_start(*page, SshWorkerKind::SavedState, kWorkerThreadName,
                               [](const WorkerTools&) -> std::optional<SshWorkerReply> { throw 1; }));
  drain(*page);
  EXPECT_EQ(page->notice, kWorkerPanicked);
  EXPECT_TRUE(page->saved_transfers.empty());
}

TEST_F(SshPageWorker, AClosedReplyChannelEmptiesTheSlotWithoutEffects) {
  // A marker text that shows whether the missing reply touched the notice.
  page->notice = "kept";
  ASSERT_TRUE(ssh_worker_start(*page, SshWorkerKind::DiskRefresh, kWorkerThreadName,
                               [](const WorkerTools&) -> std::optional<SshWorkerReply> { return std::nullopt; }));
  drain(*page);
  EXPECT_FALSE(page->worker);
  EXPECT_EQ(page->notice, "kept");
}

TEST_F(SshPageWorker, TheFirstDrainStartsTheSavedTransferScan) {
  page->saved_transfers_loaded = false;
  // A single poll instead of drain, so the started scan can be seen in the slot before its reply
  // is applied.
  ssh_worker_events_poll(*page);
  ASSERT_TRUE(page->worker);
  EXPECT_EQ(page->worker->kind, SshWorkerKind::SavedState);
  drain(*page);
  EXPECT_TRUE(page->saved_transfers_loaded);
  EXPECT_EQ(world.scans.load(), 1);
  // With the list loaded, another poll must not start a second scan.
  ssh_worker_events_poll(*page);
  EXPECT_FALSE(page->worker);
}

TEST_F(SshPageWorker, ALatchedConnectSurvivesEveryOtherStarter) {
  world.latch_connect = true;
  world.connect_disks = {remote_disk("/dev/sdb", true)};
  ssh_connect_start(*page);
  world.connect_latch.wait_for_waiter();
  // Identifies the worker. The kind alone could not tell this connect from a second one that had
  // replaced it.
  const ssh::CancelFlag first = page->worker->cancel;
  ssh_connect_start(*page);
  remote_source_refresh(*page);
  ssh_saved_transfers_scan_start(*page);
  ASSERT_TRUE(page->worker);
  EXPECT_EQ(page->worker->cancel, first);
  EXPECT_EQ(page->worker->kind, SshWorkerKind::Connect);
  EXPECT_EQ(world.connects.load(), 1);
  EXPECT_FALSE(page->saved_transfers_loaded);  // the scan waits for the slot
  world.connect_latch.release();
  drain(*page);
  // The refresh had started a connect request of its own only if the slot was empty; it was not.
  EXPECT_EQ(world.connects.load(), 1);
  drain(*page);  // the postponed scan
  EXPECT_TRUE(page->saved_transfers_loaded);
}

TEST_F(SshPageWorker, DroppingThePageWaitsForALatchedWorker) {
  world.latch_connect = true;
  ssh_connect_start(*page);
  world.connect_latch.wait_for_waiter();
  std::atomic<bool> dropped{false};
  // The release has to come from another thread, because page.reset() blocks this one until the
  // worker ends. If dropped is still false after 50 ms, the reset is waiting as it should.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(dropped.load());
    world.connect_latch.release();
  });
  page.reset();
  dropped = true;
  // Joined before the locals go: the thread refers to dropped, and destroying a joinable
  // std::thread terminates the program.
  releaser.join();
  ASSERT_TRUE(world.last_session);
}

TEST_F(SshPageWorker, AThreadThatCannotStartLeavesTheSlotEmpty) {
  // The body is discarded unrun, so no reply will ever come to empty the slot; the starter has to
  // leave it empty itself.
  world.context.services.spawn = [](const std::string&, std::function<void()>) -> Result<page_parts::WorkerThread> {
    return fail(ErrorKind::Other, "no thread for pw-secret");
  };
  ssh_connect_start(*page);
  EXPECT_FALSE(page->worker);
  EXPECT_EQ(page->notice, "no thread for [redacted]");
}

TEST_F(SshPageWorker, ALostSessionIsDroppedWithItsRedactedCause) {
  connect_now();
  ASSERT_TRUE(page->session);
  const std::uint64_t generation = page->session_generation;
  // No worker is running at this point, so the loss has to be noticed by the poll itself.
  world.sessions.lose(*page->session, "reset while sending pw-secret");
  ssh_worker_events_poll(*page);
  EXPECT_FALSE(page->session);
  // Exactly one step: the loss is counted once.
  EXPECT_EQ(page->session_generation, generation + 1);
  EXPECT_EQ(page->connection_error, "reset while sending [redacted]");
  EXPECT_EQ(page->speed.state, SpeedState::Invalidated);
  EXPECT_EQ(entries(*page).back().message, "The SSH connection was lost; reconnect before continuing.");
}

TEST_F(SshPageWorker, CancelAnswersTheCurrentAndEveryQueuedPrompt) {
  std::vector<Receiver<ssh::SshPromptAnswer>> answers;
  for (int i = 0; i < 3; ++i) {
    // Each prompt has an answer channel of its own. The sender moves into the message, so the test
    // keeps nothing but the receiving end.
    auto [tx, rx] = channel<ssh::SshPromptAnswer>();
    (void)page->prompt_tx.send(ssh::SshPromptMessage{ssh::prompt::SudoPassword{{"h", "u"}}, std::move(tx)});
    answers.push_back(std::move(rx));
  }
  // One poll makes a prompt current while the others still wait, so the cancel has to reach both
  // places.
  ssh_worker_events_poll(*page);
  ASSERT_TRUE(page->current_prompt);
  page->sudo_password = "typed";
  ssh_cancel_pending_operations(*page);
  EXPECT_FALSE(page->current_prompt);
  EXPECT_TRUE(page->sudo_password.empty());
  for (auto& rx : answers) {
    // Does not wait, so the answers must already be sent when the cancel returns. A channel closed
    // without an answer fails the next assertion.
    auto a = rx.try_recv();
    ASSERT_TRUE(a);
    EXPECT_TRUE(std::holds_alternative<ssh::answer::Cancelled>(*a));
  }
}

TEST_F(SshPageWorker, TheHandoffInventoryRunsInTheSlotAndReportsAMissingDestination) {
  std::vector<std::string> names;
  // Records the thread name and passes the body on to the real spawner, so the inventory still
  // runs on its own thread.
  world.context.services.spawn = [&names](const std::string& name, std::function<void()> body) {
    names.push_back(name);
    return page_parts::default_thread_spawner()(name, std::move(body));
  };
  world.context.services.inventory = []() -> page_parts::InventoryResult {
    LocalDisk d;
    d.path = "/dev/sdz";
    d.serial = "OTHER";
    d.logical_sector_bytes = 512;
    return page_parts::InventoryReport{{d}, {}};
  };
  elevation::HandoffRestorePlan plan;
  plan.ssh_host = "restored.example";
  plan.inventory = elevation::RestoreInventory::SshLocal;
  plan.ssh_remote_to_disk = true;
  elevation::DiskSelectionHint hint;
  // The hint differs from the one listed disk in path and serial and agrees only in the sector
  // size of 512, which must not be enough to select it.
  hint.path_hint = std::filesystem::path("/dev/sdy");
  hint.serial = "GONE";
  hint.logical_sector_bytes = 512;
  plan.ssh_destination_hint = hint;
  ssh_page_restore_handoff(*page, plan);
  EXPECT_EQ(page->form.host, "restored.example");
  EXPECT_FALSE(page->image_mode);
  // Checked before drain, while the inventory still occupies the slot.
  ASSERT_TRUE(ssh_worker_running(*page, SshWorkerKind::DiskRefresh));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], kLocalInventoryThreadName);
  drain(*page);
  EXPECT_EQ(page->local_disks.size(), 1u);
  EXPECT_FALSE(page->local_selection);
  EXPECT_TRUE(page->saved_destination_changed);
  EXPECT_EQ(page->notice, "The saved local destination changed or is unavailable. Select a destination again.");
  // The hint is used up even though nothing matched, so it does not linger for a later inventory.
  EXPECT_FALSE(page->pending_destination_hint);
}

}  // namespace
}  // namespace morva::ssh_page::test
