// labels: unit
// The local operation pages drawn headless: the confirmation's focus and keys,
// its Spanish rows, what Yes and No start or withdraw, the start refusals, the
// restore questions, the destination preparation tasks, and a file image made
// through the page and checked with zstd.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>

#include "local_pages/confirm_dialogs.hpp"
#include "local_pages/destination_prep.hpp"
#include "local_pages/local_job_start.hpp"
#include "local_pages/local_setup_start.hpp"
#include "app_fixture.hpp"
#include "core/cancellation.hpp"
#include "headless_ui.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::app {
namespace {

using test::FakeWorld;
using test::Headless;

bool has_entry(const App& app, std::string_view message) {
  for (const auto& e : page_parts::event_log_snapshot(app.window.event_log))
    if (e.message == message) return true;
  return false;
}

struct LocalPages : ::testing::Test {
  void SetUp() override {
    process_state_reset_for_test();
    page_parts::AppServices s = test::fake_services(world);
    disks = {test::usb_flash_disk("PAGES-A-" + std::to_string(::getpid()), "\\\\.\\PhysicalDrive71"),
             test::usb_flash_disk("PAGES-B-" + std::to_string(::getpid()), "\\\\.\\PhysicalDrive72")};
    s.inventory = [this]() -> page_parts::InventoryResult { return page_parts::InventoryReport{disks, {}}; };
    app = app_create_state(std::move(s));
    app->local.pages.preparer.assess =
        [this](const disk::LocalDisk&) -> Result<std::optional<local_pages::DestinationOfflinePlan>> {
      ++assessments;
      return std::optional<local_pages::DestinationOfflinePlan>{};
    };
    app->local.pages.preparer.take_offline = [](const disk::LocalDisk&,
                                                const local_pages::DestinationOfflinePlan&) -> Status { return {}; };
    ui.frames(*app, 2);
  }
  void TearDown() override {
    app.reset();
    process_state_reset_for_test();
  }
  void enter(ui::OperationKind kind) { ASSERT_TRUE(test::setup_page_enter(*app, ui, kind)); }
  CloneRequest clone() {
    CloneRequest r;
    r.source = disks[0];
    r.destination = disks[1];
    r.block_size_bytes = 4 << 20;
    return r;
  }

  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  std::vector<disk::LocalDisk> disks;
  std::atomic<int> assessments{0};
  Headless ui;
  std::unique_ptr<App> app;
};

TEST_F(LocalPages, ConfirmationNoHoldsTheFocusAndEnterAnswersNo) {
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  local_pages::pending_request_set(app->local, LocalJobRequest{clone()});
  ui.frame(*app);
  ASSERT_TRUE(ui.has("local-confirmation"));
  EXPECT_EQ(ui.item("local-confirmation").text, "Confirm disk clone");
  EXPECT_EQ(ui.item("confirm-no").fill, ui::colour::kCancelFill);
  EXPECT_TRUE(app->local.pages.pending_shown);
  EXPECT_TRUE(app_is_busy(*app));
  ui.frames(*app, 2);
  ui::frame_keys().enter = true;
  ui.frame(*app);
  EXPECT_FALSE(app->local.pages.pending_request);
  EXPECT_EQ(app->local.local_status_message, "Operation cancelled; no output was published.");
  EXPECT_EQ(world->started("windows-destination-assess"), 0u);
  EXPECT_EQ(app->local.local_job.state, local_pages::LocalJobState::Idle);
}

TEST_F(LocalPages, EscapeDeclines) {
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  local_pages::pending_request_set(app->local, LocalJobRequest{clone()});
  ui.frames(*app, 2);
  ui.press_escape(*app);
  EXPECT_FALSE(app->local.pages.pending_request);
  EXPECT_EQ(app->local.local_status_message, "Operation cancelled; no output was published.");
  EXPECT_FALSE(app_is_busy(*app));
}

TEST_F(LocalPages, SpanishRowsOfARestore) {
  app->window.language = ui::Language::Spanish;
  enter(ui::OperationKind::LocalImageToLocalDisk);
  RestoreToDiskRequest r;
  r.image_path = "/imágenes/a.dd.zstd";
  r.destination = disks[1];
  r.repair_gpt = true;
  local_pages::pending_request_set(app->local, LocalJobRequest{r});
  ui.frames(*app, 2);
  EXPECT_EQ(ui.item("local-confirmation").text, "Confirmar restauración de imagen");
  EXPECT_TRUE(ui.record.has_text("Imagen: /imágenes/a.dd.zstd"));
  EXPECT_TRUE(ui.record.has_text("Reparación de cabecera GPT solicitada: Sí"));
  EXPECT_EQ(ui.item("confirm-no").text, "No · Cancelar");
  EXPECT_EQ(ui.item("confirm-yes").text, "Sí · Iniciar operación");
}

TEST_F(LocalPages, YesOnARestoreAssessesTheDestinationBeforeTheJob) {
  enter(ui::OperationKind::LocalImageToLocalDisk);
  RestoreToDiskRequest r;
  r.image_path = "/nonexistent/a.dd";
  r.destination = disks[1];
  local_pages::pending_request_set(app->local, LocalJobRequest{r});
  // Hold the assessment until the status was seen.
  std::promise<void> release;
  auto released = release.get_future().share();
  app->local.pages.preparer.assess =
      [released](const disk::LocalDisk&) -> Result<std::optional<local_pages::DestinationOfflinePlan>> {
    released.wait();
    return std::optional<local_pages::DestinationOfflinePlan>{};
  };
  ui.frames(*app, 2);
  ui.click(*app, "confirm-yes");
  EXPECT_EQ(app->local.pages.preparation.status, "Checking destination protection and identity…");
  EXPECT_TRUE(ui.has("destination-preparation"));
  EXPECT_EQ(app->local.local_job.state, local_pages::LocalJobState::Idle);
  EXPECT_TRUE(app_is_busy(*app));
  release.set_value();
  ASSERT_TRUE(test::frames_until(*app, [&] { return app->local.local_job.state != local_pages::LocalJobState::Idle; }));
  EXPECT_EQ(world->started("windows-destination-assess"), 1u);
  EXPECT_EQ(world->started("morva-image-job"), 1u);
  EXPECT_TRUE(app->local.pages.kept_restore_request);
  EXPECT_EQ(app->window.step, ui::WizardStep::Progress);
}

TEST_F(LocalPages, YesOnADiskImageStartsTheJobInTheSameFrame) {
  enter(ui::OperationKind::LocalDiskToLocalImage);
  DiskImageRequest r;
  r.source = disks[0];
  r.output_path = "/nonexistent/a.dd";
  local_pages::pending_request_set(app->local, LocalJobRequest{r});
  ui.frames(*app, 2);
  ui.click(*app, "confirm-yes");
  EXPECT_EQ(world->started("morva-image-job"), 1u);
  EXPECT_EQ(app->local.pages.job_class, local_pages::LocalJobClass::DiskImage);
  EXPECT_TRUE(has_entry(*app, "Creating an image from the confirmed disk."));
}

TEST_F(LocalPages, CloneRefusalsInTheirOrder) {
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  struct Case {
    const char* name;
    void (*set)(App&);
    const char* message;
  } cases[] = {
      {"same disk", [](App& a) { a.local.selected_destination_disk = 0; }, "Source and destination must be different disks."},
      {"protected destination",
       [](App& a) { a.local.local_disks[1].is_system = true; },
       "Both disks must be eligible under the current safety policy."},
      {"force bulk", [](App& a) { a.local.setup.source_usb = UsbTransportPreference::ForceBulk; },
       "Force Bulk is unsupported for the selected platform or USB connection."},
      {"block size", [](App& a) { a.local.setup.block_size_mib = 3; }, "Invalid block size."},
  };
  for (const auto& c : cases) {
    app->local.local_disks = disks;
    app->local.selected_source_disk = 0;
    app->local.selected_destination_disk = 1;
    app->local.setup = local_pages::LocalSetup{};
    c.set(*app);
    local_pages::setup_start_clone(app->local);
    EXPECT_EQ(app->local.local_status_message, c.message) << c.name;
    EXPECT_FALSE(app->local.pages.pending_request) << c.name;
  }
  app->local.local_disks = disks;
  app->local.setup = local_pages::LocalSetup{};
  app->local.selected_destination_disk = 1;
  app->window.language = ui::Language::Spanish;
  app->local.selected_destination_disk = 0;
  local_pages::setup_start_clone(app->local);
  EXPECT_EQ(app->local.local_status_message, "El origen y el destino deben ser discos distintos.");
  app->local.selected_destination_disk = 1;
  local_pages::setup_start_clone(app->local);
  ASSERT_TRUE(app->local.pages.pending_request);
  EXPECT_FALSE(app->local.pages.pending_shown);
}

TEST_F(LocalPages, RestoreWithoutTrustedChecksumAsksFirst) {
  enter(ui::OperationKind::LocalImageToLocalDisk);
  morva::test::TempDir dir;
  morva::test::write_file(dir / "plain.dd", std::string(4096, 'x'));
  local_pages::restore_image_pick(app->local, dir / "plain.dd");
  EXPECT_EQ(app->local.pages.restore_image_check.kind, local_pages::ImageCheckState::Kind::Checked);
  EXPECT_FALSE(app->local.pages.restore_image_check.trusted_checksum);
  ui.frames(*app, 2);
  EXPECT_TRUE(ui.record.has_text("No trusted SHA-256 checksum is available; image integrity cannot be verified."));
  app->local.selected_restore_destination_disk = 1;
  local_pages::setup_start_restore_disk(app->local);
  EXPECT_TRUE(app->local.restore_without_checksum_open);
  EXPECT_FALSE(app->local.pages.pending_request);
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("restore-checksum-question"));
  // Continue: the confirmation is asked again with the accepted policy.
  ui.click(*app, "restore-checksum-continue");
  EXPECT_FALSE(app->local.restore_without_checksum_open);
  ASSERT_TRUE(app->local.pages.pending_request);
  EXPECT_EQ(std::get<RestoreToDiskRequest>(*app->local.pages.pending_request).hash_policy, HashPolicy::AcceptMissing);
  ui.frames(*app, 2);
  EXPECT_TRUE(ui.has("local-confirmation"));
  // Escape on the question is its Cancel.
  ui.press_escape(*app);
  local_pages::setup_start_restore_disk(app->local);
  EXPECT_TRUE(app->local.restore_without_checksum_open);
  ui.frames(*app, 2);
  ui.press_escape(*app);
  EXPECT_FALSE(app->local.restore_without_checksum_open);
  EXPECT_EQ(app->local.local_status_message, "Restore cancelled; no device was opened.");
}

TEST_F(LocalPages, RestoreChecksumAnswersWithNothingKept) {
  local_pages::restore_checksum_answer(app->local, true);
  EXPECT_EQ(app->local.local_status_message, "Legacy restore confirmation expired; select the image again.");
  local_pages::restore_checksum_answer(app->local, false);
  EXPECT_EQ(app->local.local_status_message, "Legacy image restore cancelled; no output was published.");
  EXPECT_EQ(local_pages::local_job_skip_answer(app->local, true).error().message(), "no skip-verification confirmation is pending");
}

TEST_F(LocalPages, SecondStartWhileAJobRunsIsRefused) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(local_pages::local_job_spawn(app->local.local_job, app->window.services.spawn, [released](const local_pages::LocalJobFlags&) -> Result<local_pages::LocalJobOutcome> {
    released.wait();
    return local_pages::LocalJobOutcome{};
  }));
  RecheckRequest r;
  r.image_path = "/nonexistent.dd";
  local_pages::local_job_start(app->local, LocalJobRequest{r}, "Rechecking the image's exact stored bytes against its metadata/checksum.");
  EXPECT_EQ(app->local.local_status_message, "a GUI job is still active");
  EXPECT_TRUE(has_entry(*app, "Could not start operation."));
  EXPECT_EQ(app->local.local_job.state, local_pages::LocalJobState::Running);
  release.set_value();
  ASSERT_TRUE(test::frames_until(*app, [&] { return app->local.local_job.state == local_pages::LocalJobState::Completed; }));
  EXPECT_TRUE(has_entry(*app, "Operation completed."));
  EXPECT_FALSE(app->local.local_status_message);
}

TEST(DestinationPreparationTasks, CancellationRules) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  local_pages::DestinationPreparer preparer;
  preparer.assess = [cancel](const disk::LocalDisk&) -> Result<std::optional<local_pages::DestinationOfflinePlan>> {
    cancel->store(true);  // cancelled while the assessment ran
    return std::optional<local_pages::DestinationOfflinePlan>(local_pages::DestinationOfflinePlan{"d", "s", {}});
  };
  preparer.take_offline = [](const disk::LocalDisk&, const local_pages::DestinationOfflinePlan&) -> Status {
    return {};
  };
  {
    auto [tx, rx] = channel<local_pages::PreparationMessage>();
    local_pages::destination_assess_task_run(cancel, disk::LocalDisk{}, preparer, tx);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  }
  {
    auto [tx, rx] = channel<local_pages::PreparationMessage>();
    local_pages::destination_offline_task_run(cancel, disk::LocalDisk{}, local_pages::DestinationOfflinePlan{},
                                              preparer, tx);
    auto message = rx.try_recv();
    ASSERT_TRUE(message);
    const auto& offline = std::get<local_pages::OfflineMessage>(*message);
    ASSERT_FALSE(offline.result);
    EXPECT_EQ(offline.result.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(offline.result.error().message(), "destination preparation cancelled");
    EXPECT_TRUE(is_operation_cancelled(offline.result.error()));
  }
  {
    cancel->store(false);
    preparer.assess = [](const disk::LocalDisk&) -> Result<std::optional<local_pages::DestinationOfflinePlan>> {
      return std::optional<local_pages::DestinationOfflinePlan>{};
    };
    auto [tx, rx] = channel<local_pages::PreparationMessage>();
    local_pages::destination_assess_task_run(cancel, disk::LocalDisk{}, preparer, tx);
    auto message = rx.try_recv();
    ASSERT_TRUE(message);
    const auto& assessed = std::get<local_pages::AssessmentMessage>(*message);
    ASSERT_TRUE(assessed.result);
    EXPECT_FALSE(*assessed.result);
  }
}

TEST_F(LocalPages, RegularFileImageThroughThePage) {
  morva::test::TempDir dir;
  std::string bytes(9 << 20, '\0');
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < bytes.size() / 2; ++i) bytes[i] = static_cast<char>(rng());
  morva::test::write_file(dir / "source.bin", bytes);
  enter(ui::OperationKind::LocalDiskToLocalImage);
  app->local.setup.use_regular_file_source = true;
  app->local.setup.source_file_path = dir / "source.bin";
  app->local.setup.image_path = dir / "disk.dd.zstd";
  ui.frames(*app, 3);
  EXPECT_EQ(ui.item("start-operation").text, "Start creating image");
  ASSERT_TRUE(ui.item("start-operation").enabled);
  ui.click(*app, "start-operation");
  EXPECT_EQ(app->window.step, ui::WizardStep::Progress);
  ASSERT_TRUE(test::frames_until(*app, [&] { return app->local.local_job.state != local_pages::LocalJobState::Running; }));
  ui.frames(*app, 2);
  ASSERT_EQ(app->local.local_job.state, local_pages::LocalJobState::Completed) << app->local.local_job.failure_text.value_or("");
  EXPECT_TRUE(has_entry(*app, "Operation completed."));
  EXPECT_TRUE(std::filesystem::exists(dir / "disk.dd.zstd.meta.ini"));
  EXPECT_TRUE(std::filesystem::exists(dir / "disk.dd.zstd.seek"));
  EXPECT_TRUE(ui.record.has_text("Image created · SHA-256 calculated over stored bytes"));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(ui.has("phase-row-" + std::to_string(i))) << i;
  EXPECT_EQ(ui.item("phase-row-5").text_colour, (ui::Rgb{100, 210, 140}));  // Complete: Done
  auto decoded = morva::test::run_child({"zstd", "-d", "-c", (dir / "disk.dd.zstd").string()});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_TRUE(decoded.out == bytes);
  // The re-check of the new image through the restore page.
  wizard_select_operation(*app, ui::OperationKind::LocalImageToLocalDisk);
  app->window.step = ui::WizardStep::Setup;
  local_pages::restore_image_pick(app->local, dir / "disk.dd.zstd");
  EXPECT_TRUE(app->local.pages.restore_image_check.trusted_checksum);
  ui.frames(*app, 3);
  EXPECT_TRUE(ui.record.has_text("Metadata and checksum file found."));
  ui.click(*app, "recheck-image");
  ASSERT_TRUE(test::frames_until(*app, [&] { return app->local.local_job.state != local_pages::LocalJobState::Running; }));
  ui.frames(*app, 2);
  ASSERT_EQ(app->local.local_job.state, local_pages::LocalJobState::Completed) << app->local.local_job.failure_text.value_or("");
  EXPECT_TRUE(ui.record.has_text("Image verification passed"));
  EXPECT_EQ(app->local.pages.row_plan.size(), 3u);
  // And the restore of it to a regular file, compared with the source.
  app->local.setup.restore_to_regular_file = true;
  app->local.pages.restore_target_file = dir / "restored.img";
  app->window.step = ui::WizardStep::Setup;
  ui.frames(*app, 3);
  EXPECT_EQ(ui.item("start-operation").text, "Start restoring image to file");
  ui.click(*app, "start-operation");
  ASSERT_TRUE(test::frames_until(*app, [&] { return app->local.local_job.state != local_pages::LocalJobState::Running; }));
  ASSERT_EQ(app->local.local_job.state, local_pages::LocalJobState::Completed) << app->local.local_job.failure_text.value_or("");
  EXPECT_TRUE(morva::test::read_file(dir / "restored.img") == bytes);
  wizard_select_operation(*app, ui::OperationKind::LocalDiskToLocalImage);
  ui.frames(*app, 2);
  // A second start onto the same name asks to replace the existing set.
  ui.click(*app, "progress-back");
  local_pages::setup_start_file_image(app->local);
  EXPECT_EQ(app->local.local_job.state, local_pages::LocalJobState::Completed);
  ASSERT_TRUE(app->local.pages.pending_request);
  EXPECT_EQ(local_pages::local_job_variant(*app->local.pages.pending_request), local_pages::LocalJobVariant::FileImageReplacing);
}

}  // namespace
}  // namespace morva::app

namespace morva::app {
namespace {

TEST_F(LocalPages, StopChecksumAsksAndRestartsWithoutHashRows) {
  RestoreToFileRequest r;
  r.image_path = "/nonexistent/a.dd";
  r.target_path = "/nonexistent/out.img";
  r.block_size_bytes = 4 << 20;
  const LocalJobRequest request{r};
  app->local.pages.row_plan = local_pages::local_job_row_plan(request);
  app->local.pages.job_class = local_pages::LocalJobClass::FileRestore;
  app->local.pages.running_request = request;
  auto progress = app->local.pages.progress;
  ASSERT_TRUE(local_pages::local_job_spawn(
      app->local.local_job, app->window.services.spawn,
      [progress](const local_pages::LocalJobFlags& flags) -> Result<local_pages::LocalJobOutcome> {
        JobProgressSink sink(*progress);
        while (!flags.stop_checksum->load()) {
          sink.report(JobSample{std::nullopt, 10, 100, false, JobPhase::HashRecheck});
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::unexpected(verification_cancelled_error());
      },
      true));
  app->window.step = ui::WizardStep::Progress;
  app->window.operation = ui::OperationKind::LocalImageToLocalDisk;
  ASSERT_TRUE(test::frames_until(*app, [&] {
    auto snap = local_pages::local_job_progress_snapshot(app->local);
    return snap.current_phase == 7;
  }));
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("stop-checksum"));
  ui.click(*app, "stop-checksum");
  ASSERT_TRUE(test::frames_until(*app, [&] {
    return app->local.local_job.state == local_pages::LocalJobState::AwaitingSkipConfirmation;
  }));
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("skip-verification-question"));
  ui.frames(*app, 4);
  ui.click(*app, "skip-restart");
  EXPECT_EQ(app->local.local_job.state, local_pages::LocalJobState::Running);
  ASSERT_TRUE(app->local.pages.running_request);
  EXPECT_EQ(std::get<RestoreToFileRequest>(*app->local.pages.running_request).hash_policy, HashPolicy::Skip);
  EXPECT_FALSE(app->local.pages.row_plan[1].enabled);
  EXPECT_FALSE(app->local.pages.row_plan[4].enabled);
  // The restarted restore (no image here) fails; the hash rows read Skipped.
  ASSERT_TRUE(test::frames_until(*app, [&] { return app->local.local_job.state != local_pages::LocalJobState::Running; }));
  ui.frames(*app, 2);
  EXPECT_NE(ui.item("phase-row-1").text.find("Skipped"), std::string::npos);
  EXPECT_NE(ui.item("phase-row-4").text.find("Skipped"), std::string::npos);
}

}  // namespace
}  // namespace morva::app

namespace morva::app {
namespace {

page_parts::DiskSelectionHint handoff_hint(const disk::LocalDisk& d) {
  return *page_parts::disk_selection_hint_from_disk(d);
}

TEST_F(LocalPages, HandoffDisksAreSelectedAgainUnderThePairRule) {
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  page_parts::ElevationRequest request;
  request.operation = elevation::ElevationOperation::DiskToDisk;
  request.source_disk = handoff_hint(disks[0]);
  request.destination_disk = handoff_hint(disks[1]);
  app->local.pending_reselection_request = request;
  local_pages::local_inventory_start(app->local);
  ASSERT_TRUE(test::frames_until(*app, [&] { return !app->local.local_inventory_worker.running(); }));
  EXPECT_EQ(app->local.selected_source_disk, 0u);
  EXPECT_EQ(app->local.selected_destination_disk, 1u);
  EXPECT_FALSE(app->local.local_status_message);
  // Both resolve to one disk: neither is selected and the user is told.
  request.destination_disk = handoff_hint(disks[0]);
  app->local.pending_reselection_request = request;
  local_pages::local_inventory_start(app->local);
  ASSERT_TRUE(test::frames_until(*app, [&] { return !app->local.local_inventory_worker.running(); }));
  EXPECT_FALSE(app->local.selected_source_disk);
  EXPECT_FALSE(app->local.selected_destination_disk);
  EXPECT_EQ(app->local.local_status_message,
            "A saved disk changed or is unavailable. Select it again before continuing.");
}

TEST_F(LocalPages, RefreshKeepsTheChosenDisksByTheirHints) {
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  app->local.selected_source_disk = 1;
  app->local.selected_destination_disk = 0;
  std::swap(disks[0], disks[1]);  // the new inventory lists them the other way round
  local_pages::local_inventory_start(app->local);
  ASSERT_TRUE(test::frames_until(*app, [&] { return !app->local.local_inventory_worker.running(); }));
  EXPECT_EQ(app->local.selected_source_disk, 0u);
  EXPECT_EQ(app->local.selected_destination_disk, 1u);
}

}  // namespace
}  // namespace morva::app
