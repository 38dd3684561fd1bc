// labels: unit
#include <gtest/gtest.h>

#include "core/cancellation.hpp"
#include "app_fixture.hpp"

namespace morva::app {
namespace {

using namespace std::chrono_literals;
using test::FakeWorld;
using test::fake_services;
using test::frames_until;

// Checks the program's logic without drawing a window: each test builds an App over fake services,
// sets state or calls the wizard and page functions, runs polls and compares the result. The
// fixture's FakeWorld supplies the clock and the environment and records the threads started.
// Workers still run on real threads, so tests wait with frames_until, whose polls also take in the
// results. Flags and slots that belong to the whole process are reset around each test. Several
// Apps made in one test share the same world, so their thread counts add up.
struct AppLogic : ::testing::Test {
  // Reset before and after, because some tests leave process-wide flags set, such as the device
  // notice that nobody takes, and the next App would act on them.
  void SetUp() override { process_state_reset_for_test(); }
  void TearDown() override { process_state_reset_for_test(); }
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  // With watcher set, the App gets a watcher that does nothing itself. Its presence is what makes
  // the App heed device_changed_flag; the tests raise that flag by hand.
  std::unique_ptr<App> make(bool watcher = false) {
    page_parts::AppServices s = fake_services(world);
    if (watcher) s.device_watcher_start = [] { return std::make_unique<test::TestWatcher>(); };
    return app_create_state(std::move(s));
  }
};

TEST_F(AppLogic, StartValues) {
  auto app = make();
  EXPECT_EQ(app->window.language, ui::Language::English);
  EXPECT_EQ(app->window.step, ui::WizardStep::Operation);
  EXPECT_EQ(app->window.operation, ui::OperationKind::LocalDiskToLocalDisk);
  EXPECT_EQ(app->window.ssh_form.port, "22");
  EXPECT_TRUE(app->local.setup.show_all_source_disks);
  EXPECT_FALSE(app->local.setup.show_all_destination_disks);
  EXPECT_EQ(app->local.setup.block_size_mib, 4u);
  EXPECT_EQ(app->local.setup.image_format, page_parts::ImageFormat::Zstandard);
  EXPECT_TRUE(app->local.setup.repair_gpt);
  EXPECT_FALSE(app->local.setup.verify_destination);
  EXPECT_TRUE(app->local.setup.validate_image);
  EXPECT_TRUE(app->local.setup.verify_image_hash);
  EXPECT_FALSE(app->event_log_visible);
  EXPECT_TRUE(app->event_log_follow);
  // An ASSERT, since the next lines dereference the path and must not run without one.
  ASSERT_TRUE(app->local.setup.image_path);
  EXPECT_EQ(app->local.setup.image_path->parent_path().string(), "./images");
  // Just the ending is compared, so the part of the name in front of it is left open.
  EXPECT_TRUE(app->local.setup.image_path->string().ends_with(" image.dd.zstd"));
  // Without a hand-off no inventory thread exists.
  EXPECT_TRUE(world->started_threads.empty());
  EXPECT_FALSE(app->local.local_inventory_worker.running());

  // The language is settled when an App is created, so the new setting is checked on a fresh App.
  world->lang = "es_MX.UTF-8";
  EXPECT_EQ(make()->window.language, ui::Language::Spanish);
}

TEST_F(AppLogic, EnteringSetupStartsTheFirstInventoryOnceForLocalOperations) {
  auto app = make();
  // A remote disk saved to a local image needs no list of local disks, so entering the setup must
  // start no inventory thread.
  wizard_select_operation(*app, ui::OperationKind::RemoteDiskToLocalImage);
  wizard_enter_setup(*app);
  EXPECT_EQ(app->window.step, ui::WizardStep::Setup);
  EXPECT_EQ(world->started("morva-disk-inventory"), 0u);

  wizard_step_clicked(*app, ui::WizardStep::Operation);
  wizard_select_operation(*app, ui::OperationKind::BrowseDisk);
  wizard_enter_setup(*app);
  ASSERT_TRUE(frames_until(*app, [&] { return !app->local.local_inventory_worker.running(); }));
  // Goes back and enters the setup a second time. The count must stay at 1: the first inventory
  // has been made and is not repeated on each visit.
  wizard_step_clicked(*app, ui::WizardStep::Operation);
  wizard_enter_setup(*app);
  EXPECT_EQ(world->started("morva-disk-inventory"), 1u);
  EXPECT_EQ(app->local.local_disks.size(), 1u);
  const auto log = page_parts::event_log_snapshot(app->window.event_log);
  // Stops the test here if the log is too short, before log[0] is read.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].message, "Disk inventory started.");
  EXPECT_EQ(log[0].category, "Local inventory");
  EXPECT_EQ(log.back().message, "Disk inventory completed: 1 whole disks found.");
}

TEST_F(AppLogic, InventoryFailuresAreReported) {
  auto app = make();
  // The service is replaced on a living App, and the next local_inventory_start picks it up. A
  // plain error keeps its own text and, for a denied permission, also sets
  // inventory_access_denied.
  app->window.services.inventory = []() -> page_parts::InventoryResult { return fail(ErrorKind::PermissionDenied, "access is denied"); };
  local_pages::local_inventory_start(app->local);
  ASSERT_TRUE(frames_until(*app, [&] { return !app->local.local_inventory_worker.running(); }));
  EXPECT_TRUE(app->local.inventory_access_denied);
  EXPECT_EQ(app->local.local_inventory_error, "access is denied");
  EXPECT_EQ(page_parts::event_log_snapshot(app->window.event_log).back().message, "Disk inventory failed.");

  // An exception that left the worker thread would end the whole process. It has to be caught
  // there and turned into a fixed message; the text "boom" is not shown.
  app->window.services.inventory = []() -> page_parts::InventoryResult { throw std::runtime_error("boom"); };
  local_pages::local_inventory_start(app->local);
  ASSERT_TRUE(frames_until(*app, [&] { return !app->local.local_inventory_worker.running(); }));
  EXPECT_EQ(app->local.local_inventory_error, "Disk inventory worker panicked");
  EXPECT_EQ(page_parts::event_log_snapshot(app->window.event_log).back().message, "Disk inventory worker stopped unexpectedly.");

  // Here the thread never starts, so the error is there as soon as the call returns and no frames
  // are needed.
  world->refuse_threads = true;
  local_pages::local_inventory_start(app->local);
  EXPECT_EQ(app->local.local_inventory_error, "thread start refused");
  EXPECT_EQ(page_parts::event_log_snapshot(app->window.event_log).back().message, "Could not start disk inventory worker.");
  EXPECT_EQ(page_parts::event_log_snapshot(app->window.event_log).back().level, page_parts::EventLevel::Error);
}

TEST_F(AppLogic, DeviceChangesAreDebouncedToOneRefreshAfterTheLastNotice) {
  auto app = make(true);
  device_changed_flag().store(true);
  app_frame_poll(*app, {});
  ASSERT_TRUE(app->refresh_deadline);
  // Moves the fake clock and not real time. The first notice, at 0 ms, set the deadline to 300 ms;
  // the second, at 200 ms, has to move it to 500 ms.
  world->now += 200ms;
  device_changed_flag().store(true);  // a re-plug moves the deadline
  app_frame_poll(*app, {});
  // Now at 499 ms, past the first deadline but 1 ms short of the second. A refresh at this point
  // would mean that the second notice had not moved the deadline.
  world->now += 299ms;
  app_frame_poll(*app, {});
  EXPECT_EQ(world->started("morva-disk-inventory"), 0u);
  EXPECT_TRUE(app->refresh_pending);

  // Busy: the refresh waits.
  app->local.pending_confirmed_request = true;
  // At 500 ms the deadline is reached, but a confirmed request is waiting. Two polls make sure
  // that the refresh is put off and does not slip through on the second one.
  world->now += 1ms;
  app_frame_poll(*app, {});
  app_frame_poll(*app, {});
  EXPECT_EQ(world->started("morva-disk-inventory"), 0u);

  // Once the App is idle, the next poll starts the delayed refresh without a new notice, which
  // shows that it was kept and not dropped.
  app->local.pending_confirmed_request = false;
  app_frame_poll(*app, {});
  EXPECT_EQ(world->started("morva-disk-inventory"), 1u);
  EXPECT_FALSE(app->refresh_pending);
  EXPECT_FALSE(app->refresh_deadline);
  ASSERT_TRUE(frames_until(*app, [&] {
    return !app->local.local_inventory_worker.running();
  }));
  // Long after the refresh nothing more may start: two notices lead to one inventory.
  world->now += 10s;
  app_frame_poll(*app, {});
  EXPECT_EQ(world->started("morva-disk-inventory"), 1u);
}

// Without a watcher the poll neither sets a deadline nor takes the notice, so the flag is still
// set afterwards.
TEST_F(AppLogic, DeviceNoticesWithoutAWatcherAreLeftAlone) {
  auto app = make(false);
  device_changed_flag().store(true);
  app_frame_poll(*app, {});
  EXPECT_FALSE(app->refresh_deadline);
  EXPECT_TRUE(device_changed_flag().load());
}

TEST_F(AppLogic, CloseDuringAJobRefusesThenClosesByItselfOnceTheJobEnds) {
  auto app = make();
  // The job body ends when its cancel flag is set and not before, so it is surely running at the
  // close request, and its end proves that the request reached it.
  ASSERT_TRUE(local_pages::local_job_spawn(app->local.local_job, app->window.services.spawn, [](const local_pages::LocalJobFlags& flags) -> Result<local_pages::LocalJobOutcome> {
    while (!flags.cancel->load()) std::this_thread::sleep_for(1ms);
    return std::unexpected(operation_cancelled_error());
  }));
  EXPECT_EQ(world->started("morva-image-job"), 1u);
  // The input carries a close request. The App refuses it, remembers it in closing, tells the job
  // to cancel and asks for a frame in 100 ms, so that it notices the end of the job without user
  // input.
  FrameDecision d = app_frame_poll(*app, FrameInput{true});
  EXPECT_EQ(d.close, CloseAction::CancelClose);
  EXPECT_TRUE(app->window.closing);
  EXPECT_TRUE(app->local.local_job.flags.cancel->load());
  EXPECT_EQ(d.repaint_after, 100ms);

  CloseAction last = CloseAction::None;
  ASSERT_TRUE(frames_until(*app, [&] {
    // frames_until polls once itself and drops that decision, then this lambda polls again.
    // CloseWindow must therefore come on repeated polls and not just on the first one after the
    // job's end.
    last = app_frame_poll(*app, {}).close;
    return last == CloseAction::CloseWindow;
  }));
  EXPECT_EQ(app->local.local_job.state, local_pages::LocalJobState::Cancelled);
  const auto log = page_parts::event_log_snapshot(app->window.event_log);
  EXPECT_EQ(log.back().message, "Operation cancelled.");
  EXPECT_EQ(log.back().level, page_parts::EventLevel::Warning);
}

TEST_F(AppLogic, CloseTable) {
  // Each row arranges an App, says whether a close was requested and names the decision.
  // CancelClose answers a request, so a busy App that is closing already, with no new request,
  // gives None. An idle App gives None to a request, as there is nothing to refuse, and
  // CloseWindow if it was closing earlier.
  struct Case {
    const char* name;
    std::function<void(App&)> arrange;
    bool requested;
    CloseAction expected;
  } cases[] = {
      {"idle, close requested", [](App&) {}, true, CloseAction::None},
      {"idle, no request", [](App&) {}, false, CloseAction::None},
      {"preview running does not hold it", [](App& a) { a.local.source_preview_running = true; }, true, CloseAction::None},
      {"restore question is declined", [](App& a) { a.local.restore_without_checksum_open = true; }, true, CloseAction::None},
      {"waiting request is dropped", [](App& a) { a.local.pending_confirmed_request = true; }, true, CloseAction::None},
      {"preparation is dropped", [](App& a) { a.local.destination_preparation_busy = true; }, true, CloseAction::None},
      {"running job holds it", [](App& a) { a.local.local_job.state = local_pages::LocalJobState::Running; }, true,
       CloseAction::CancelClose},
      {"job question holds it", [](App& a) { a.local.local_job.state = local_pages::LocalJobState::AwaitingSkipConfirmation; },
       true, CloseAction::None},
      {"closing earlier, now idle", [](App& a) { a.window.closing = true; }, false, CloseAction::CloseWindow},
      {"closing earlier, still busy",
       [](App& a) {
         a.window.closing = true;
         a.local.local_job.state = local_pages::LocalJobState::Running;
       },
       false, CloseAction::None},
  };
  for (const Case& c : cases) {
    // A fresh App for each row, because both the arrangement and the decision itself can change
    // its state.
    auto app = make();
    c.arrange(*app);
    // Asks for the decision directly, without a poll, so states set by hand are judged as they
    // stand and no worker is needed behind them.
    EXPECT_EQ(app_close_decision(*app, c.requested), c.expected) << c.name;
  }
  // The running job gets its cancel flag.
  auto app = make();
  app->local.local_job.state = local_pages::LocalJobState::Running;
  // The result was covered by the table; this call is made for its side effect on the cancel flag.
  app_close_decision(*app, true);
  EXPECT_TRUE(app->local.local_job.flags.cancel->load());
}

TEST_F(AppLogic, InventoryAloneDoesNotHoldTheWindowOpen) {
  auto app = make();
  // Holds the fake inventory back, so the worker is surely still busy when the close decision is
  // asked for. Without it a quick worker could be done and the test would show nothing.
  std::atomic<bool> release{false};
  app->window.services.inventory = [&]() -> page_parts::InventoryResult {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return page_parts::InventoryReport{};
  };
  local_pages::local_inventory_start(app->local);
  EXPECT_EQ(app_close_decision(*app, true), CloseAction::None);
  release = true;
}

TEST_F(AppLogic, HandoffCloseFlagClosesTheWindowUnlessBusy) {
  auto app = make();
  handoff_close_flag().store(true);
  // No close request is passed in; the flag alone closes the window, and the poll takes it so that
  // it works once.
  EXPECT_EQ(app_frame_poll(*app, {}).close, CloseAction::CloseWindow);
  EXPECT_FALSE(handoff_close_flag().load());

  auto busy = make();
  busy->local.local_job.state = local_pages::LocalJobState::Running;
  // With a job running, the flag is treated like a close request by the user and refused for now.
  handoff_close_flag().store(true);
  EXPECT_EQ(app_frame_poll(*busy, {}).close, CloseAction::CancelClose);
  // The job is ended by hand. The next poll closes the window although the flag was not raised
  // again, so the earlier wish has been remembered.
  busy->local.local_job.state = local_pages::LocalJobState::Idle;
  EXPECT_EQ(app_frame_poll(*busy, {}).close, CloseAction::CloseWindow);
}

TEST_F(AppLogic, RepaintDelays) {
  auto app = make();
  // No value means that no timed repaint is asked for: nothing on the first step changes by
  // itself.
  EXPECT_EQ(app_repaint_delay(*app), std::nullopt);
  app->window.step = ui::WizardStep::Setup;
  EXPECT_EQ(app_repaint_delay(*app), 250ms);
  // The step is still Setup, which alone gives 250 ms; the running job shortens that to 100 ms.
  app->local.local_job.state = local_pages::LocalJobState::Running;
  EXPECT_EQ(app_repaint_delay(*app), 100ms);
  auto watched = make(true);
  EXPECT_EQ(app_repaint_delay(*watched), 400ms);
  // A watcher alone gives 400 ms and the setup page 250 ms. With both, the shorter delay wins.
  watched->window.step = ui::WizardStep::Setup;
  EXPECT_EQ(app_repaint_delay(*watched), 250ms);
}

TEST_F(AppLogic, JobOutcomesBecomeStatesAndLogEntries) {
  // The body runs on a real worker thread, and its result, error or exception must come out as the
  // expected state and log text. A null log means that no entry may be written.
  struct Case {
    const char* name;
    local_pages::LocalJobBody body;
    bool stop_checksum;
    bool restore;
    local_pages::LocalJobState expected;
    const char* log;
  } cases[] = {
      {"success", [](const local_pages::LocalJobFlags&) -> Result<local_pages::LocalJobOutcome> { return local_pages::LocalJobOutcome{}; }, false, false,
       local_pages::LocalJobState::Completed, "Operation completed."},
      {"disk success", [](const local_pages::LocalJobFlags&) -> Result<local_pages::LocalJobOutcome> { return local_pages::LocalJobOutcome{true}; }, false,
       false, local_pages::LocalJobState::Completed, "Disk data operation completed."},
      {"failure", [](const local_pages::LocalJobFlags&) -> Result<local_pages::LocalJobOutcome> { return fail(ErrorKind::InvalidData, "bad frame"); },
       false, false, local_pages::LocalJobState::Failed, "Operation failed. bad frame"},
      {"panic", [](const local_pages::LocalJobFlags&) -> Result<local_pages::LocalJobOutcome> { throw 1; }, false, false, local_pages::LocalJobState::Failed,
       "Operation failed. background worker panicked"},
      {"stopped checksum of a restore",
       [](const local_pages::LocalJobFlags& f) -> Result<local_pages::LocalJobOutcome> {
         // The body raises the flag itself, in place of a user who stops the checksum. For a
         // restore this leads to the question whether to skip the check.
         f.stop_checksum->store(true);
         return std::unexpected(verification_cancelled_error());
       },
       true, true, local_pages::LocalJobState::AwaitingSkipConfirmation, nullptr},
      {"stopped checksum of an image",
       [](const local_pages::LocalJobFlags& f) -> Result<local_pages::LocalJobOutcome> {
         // The same flag and error as in the row before, but with restore false: there is nothing
         // to ask, so the job simply ends as cancelled.
         f.stop_checksum->store(true);
         return std::unexpected(verification_cancelled_error());
       },
       true, false, local_pages::LocalJobState::Cancelled, "Operation cancelled."},
  };
  for (const Case& c : cases) {
    auto app = make();
    // Set beforehand so that its removal on completion can be seen below.
    app->local.local_status_message = "Started";
    // The last argument tells the job whether it is a restore, the one thing in which the two
    // checksum rows differ in outcome. The panic row throws an int, so catching std::exception
    // alone would not be enough.
    ASSERT_TRUE(local_pages::local_job_spawn(app->local.local_job, app->window.services.spawn, c.body, c.restore)) << c.name;
    // Waits for any state but Running, so the row that ends in a question leaves the loop too.
    ASSERT_TRUE(frames_until(*app, [&] { return app->local.local_job.state != local_pages::LocalJobState::Running; })) << c.name;
    EXPECT_EQ(app->local.local_job.state, c.expected) << c.name;
    const auto log = page_parts::event_log_snapshot(app->window.event_log);
    if (c.log) {
      ASSERT_FALSE(log.empty()) << c.name;
      EXPECT_EQ(log.back().message, c.log) << c.name;
      EXPECT_EQ(log.back().category, "Local operation");
    } else {
      // The question is still unanswered, so the job has no outcome to log.
      EXPECT_TRUE(log.empty()) << c.name;
    }
    // The status message is checked for completed jobs alone; the other rows say nothing about it.
    if (c.expected == local_pages::LocalJobState::Completed) {
      EXPECT_FALSE(app->local.local_status_message) << c.name;
    }
  }
}

TEST_F(AppLogic, RestoredHandoffSetsTheSetupAndTheNotice) {
  page_parts::ElevationRequest request;
  request.operation = page_parts::ElevationOperation::DiskToImage;
  request.image_path = "/srv/images/x.dd.gz";
  request.setup = page_parts::ElevationSetup{};
  request.setup->language = ui::Language::Spanish;
  // 8u << 20 is 8388608 bytes, which the setup page must show as 8 MiB.
  request.setup->block_size_bytes = 8u << 20;
  request.setup->read_mode = elevation::HandoffCopyMode::Full;
  request.setup->destination_usb_transport_preference = elevation::HandoffUsbPreference::ForceBulk;
  {
    // The slot is shared across the process and guarded by its mutex. The inner block releases the
    // lock before make(), which takes the request out of the slot.
    auto& slot = startup_handoff_slot();
    std::lock_guard lock(slot.mutex);
    slot.request = request;
  }
  auto app = make();
  EXPECT_EQ(app->window.step, ui::WizardStep::Setup);
  EXPECT_EQ(app->window.operation, ui::OperationKind::LocalDiskToLocalImage);
  EXPECT_EQ(app->window.language, ui::Language::Spanish);
  EXPECT_EQ(app->local.setup.block_size_mib, 8u);
  EXPECT_EQ(app->local.setup.read_mode, local_pages::CopyMode::Full);
  // The request sets the read mode and the destination's USB preference but not the write mode or
  // the source's preference, so these two show Fast and Auto.
  EXPECT_EQ(app->local.setup.write_mode, local_pages::CopyMode::Fast);
  EXPECT_EQ(app->local.setup.destination_usb, imaging::UsbTransportPreference::ForceBulk);
  EXPECT_EQ(app->local.setup.source_usb, imaging::UsbTransportPreference::Auto);
  EXPECT_EQ(app->local.setup.image_format, page_parts::ImageFormat::Zstandard);  // unset in the setup: kept
  EXPECT_EQ(app->local.setup.image_path->string(), "/srv/images/x.dd.gz");
  EXPECT_EQ(app->local.local_status_message,
            "Configuración restaurada. Actualice los discos, revise las selecciones y confirme antes de iniciar.");
  // A restored local operation starts its inventory while the App is being created; no frame has
  // been polled yet.
  EXPECT_EQ(world->started("morva-disk-inventory"), 1u);
  EXPECT_FALSE(startup_handoff_slot().request);  // taken exactly once

  page_parts::ElevationRequest remote;
  remote.operation = page_parts::ElevationOperation::RemoteToDisk;
  remote.setup = page_parts::ElevationSetup{};
  // The port is a number in the request and text in the form, so 2222 has to arrive as "2222".
  remote.setup->remote_endpoint = elevation::RemoteEndpointHint{"backup.lan", 2222, "root"};
  {
    auto& slot = startup_handoff_slot();
    std::lock_guard lock(slot.mutex);
    slot.request = remote;
  }
  auto second = make();
  EXPECT_EQ(second->window.operation, ui::OperationKind::RemoteDiskToLocalDisk);
  EXPECT_EQ(second->window.ssh_form.host, "backup.lan");
  EXPECT_EQ(second->window.ssh_form.port, "2222");
  EXPECT_EQ(second->window.ssh_form.username, "root");
  EXPECT_EQ(second->local.local_status_message,
            "Setup restored. Re-enter SSH connection details, refresh disks, and review before starting.");
  // Both Apps count in the same world. The total stays at 1, so restoring a remote operation
  // started no inventory.
  EXPECT_EQ(world->started("morva-disk-inventory"), 1u);  // only the first App's
}

TEST_F(AppLogic, ElevatedStartSignalsTheReadyEventOnce) {
  int signalled = 0;
  page_parts::AppServices s = fake_services(world);
  s.signal_ready_event = [&](const std::filesystem::path& p) {
    EXPECT_EQ(p, "/tmp/handoff-0011223344556677.json");
    ++signalled;
  };
  // Calls app_create_state itself, because make() builds its own services and could not take the
  // replaced signal_ready_event.
  auto app = app_create_state(std::move(s));
  // Without a hand-off path there is nobody to signal, so this poll must stay silent.
  app_frame_poll(*app, {});
  EXPECT_EQ(signalled, 0);
  handoff_path_cell_set("/tmp/handoff-0011223344556677.json");
  handoff_path_cell_set("/tmp/other.json");  // a second value is dropped
  // Three polls and one signal: the event belongs to the first poll that finds a path. The
  // callback also checks that it was the first path and not the second.
  for (int i = 0; i < 3; ++i) app_frame_poll(*app, {});
  EXPECT_EQ(signalled, 1);
}

TEST_F(AppLogic, ProgressNavigationRow) {
  auto app = make();
  app->window.step = ui::WizardStep::Progress;
  app->local.local_status_message = "Operation completed.";
  // Going back keeps the status message, so the outcome can still be read on the setup page;
  // starting a new transfer, further down, clears it.
  progress_back_to_setup(*app);
  EXPECT_EQ(app->window.step, ui::WizardStep::Setup);
  EXPECT_TRUE(app->local.local_status_message);
  app->window.step = ui::WizardStep::Progress;
  progress_new_transfer(*app);
  EXPECT_EQ(app->window.step, ui::WizardStep::Operation);
  EXPECT_FALSE(app->local.local_status_message);
}

}  // namespace
}  // namespace morva::app
