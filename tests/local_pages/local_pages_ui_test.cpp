// labels: unit
// The local operation pages drawn headless alone, over a window context of
// their own: the confirmation's focus and keys, its Spanish rows, what Yes and
// No start or withdraw, the start refusals, the restore questions, the
// destination preparation tasks, and a file image made through the page and
// checked with zstd.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>

#include "core/cancellation.hpp"
#include "local_pages/confirm_dialogs.hpp"
#include "local_pages/destination_prep.hpp"
#include "local_pages/local_job_start.hpp"
#include "local_pages/local_page_frames.hpp"
#include "local_pages/local_setup_start.hpp"
#include "support/fake_window_services.hpp"
#include "support/local_disk_records.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::app {
namespace {

using morva::test::FakeWorld;

// Compares whole messages, so a longer entry that merely contains the text does not count.
bool has_entry(const page_parts::WindowContext& window, std::string_view message) {
  for (const auto& e : page_parts::event_log_snapshot(window.event_log))
    if (e.message == message) return true;
  return false;
}

// Drives the pages frame by frame on the test's own thread, with made-up disks and a preparer that
// touches no device. Tests either click through the drawn items or set page state directly, then
// read the page, the event log and the names of the tasks that were started.
struct LocalPages : ::testing::Test {
  LocalPages() {
    // Stands in for the destination check: it counts the call and returns success with an empty
    // plan, meaning that nothing has to be taken offline.
    page.pages.preparer.assess =
        [this](const disk::LocalDisk&) -> Result<std::optional<local_pages::DestinationOfflinePlan>> {
      ++assessments;
      return std::optional<local_pages::DestinationOfflinePlan>{};
    };
    page.pages.preparer.take_offline = [](const disk::LocalDisk&,
                                          const local_pages::DestinationOfflinePlan&) -> Status { return {}; };
    ui.frames(2);
  }
  page_parts::AppServices services() {
    page_parts::AppServices s = morva::test::fake_window_services(world);
    // Reads disks at the time of the inventory, so a test can change the vector and start a new
    // inventory to see the change.
    s.inventory = [this]() -> page_parts::InventoryResult { return page_parts::InventoryReport{disks, {}}; };
    return s;
  }
  // A failed ASSERT_TRUE leaves just this helper; the calling test is marked as failed but carries
  // on.
  void enter(ui::OperationKind kind) { ASSERT_TRUE(pages.enter(kind)); }
  // Source is disk 0, destination is disk 1, and 4 << 20 is a 4 MiB block.
  imaging::CloneRequest clone() {
    imaging::CloneRequest r;
    r.source = disks[0];
    r.destination = disks[1];
    r.block_size_bytes = 4 << 20;
    return r;
  }

  // Members are built in the order they are declared. world and disks must stay above pages, whose
  // initialiser calls services(), and the references below must stay after pages because they bind
  // to its parts.
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  // The process id in the serials keeps the disks of test processes running side by side apart.
  std::vector<disk::LocalDisk> disks = {
      morva::test::usb_disk_record("PAGES-A-" + std::to_string(::getpid()), "\\\\.\\PhysicalDrive71"),
      morva::test::usb_disk_record("PAGES-B-" + std::to_string(::getpid()), "\\\\.\\PhysicalDrive72")};
  // Atomic because the assessment is started as a task through the window's services and may count
  // on another thread.
  std::atomic<int> assessments{0};
  morva::test::LocalPageFrames pages{services()};
  page_parts::WindowContext& window = pages.window;
  local_pages::LocalPages& page = pages.page;
  morva::test::PageFrames& ui = pages.ui;
};

TEST_F(LocalPages, ConfirmationNoHoldsTheFocusAndEnterAnswersNo) {
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  // Puts the request straight on the page, without the checks of the setup start, so the test is
  // about the confirmation alone.
  local_pages::pending_request_set(page, imaging::LocalJobRequest{clone()});
  ui.frame();
  ASSERT_TRUE(ui.has("local-confirmation"));
  EXPECT_EQ(ui.item("local-confirmation").text, "Confirm disk clone");
  // The fill colour of No is checked before a key is pressed; the Enter further down then shows
  // that the focus really lies there.
  EXPECT_EQ(ui.item("confirm-no").fill, ui::colour::kCancelFill);
  // pending_shown turns true once a frame has drawn the question. After a start with no frame
  // drawn it is still false, as CloneRefusalsInTheirOrder checks.
  EXPECT_TRUE(page.pages.pending_shown);
  EXPECT_TRUE(local_pages::local_pages_busy(page));
  ui.frames(2);
  // The key is set for the coming frame. No button is named, so the answer depends on the focus
  // alone.
  ui::frame_keys().enter = true;
  ui.frame();
  EXPECT_FALSE(page.pages.pending_request);
  EXPECT_EQ(page.local_status_message, "Operation cancelled; no output was published.");
  // started() counts tasks by name. Zero here, with the job still Idle, shows that declining began
  // no work on the destination.
  EXPECT_EQ(world->started("windows-destination-assess"), 0u);
  EXPECT_EQ(page.local_job.state, local_pages::LocalJobState::Idle);
}

// Escape must end as No does, with the same message, and the page must stop being busy once the
// request is gone.
TEST_F(LocalPages, EscapeDeclines) {
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  local_pages::pending_request_set(page, imaging::LocalJobRequest{clone()});
  ui.frames(2);
  ui.press_escape();
  EXPECT_FALSE(page.pages.pending_request);
  EXPECT_EQ(page.local_status_message, "Operation cancelled; no output was published.");
  EXPECT_FALSE(local_pages::local_pages_busy(page));
}

TEST_F(LocalPages, SpanishRowsOfARestore) {
  // The language is set on the window, and the page takes it from there when it draws; the request
  // itself holds no text in either language.
  window.language = ui::Language::Spanish;
  enter(ui::OperationKind::LocalImageToLocalDisk);
  imaging::RestoreToDiskRequest r;
  r.image_path = "/imágenes/a.dd.zstd";
  r.destination = disks[1];
  r.repair_gpt = true;
  local_pages::pending_request_set(page, imaging::LocalJobRequest{r});
  ui.frames(2);
  EXPECT_EQ(ui.item("local-confirmation").text, "Confirmar restauración de imagen");
  EXPECT_TRUE(ui.record.has_text("Imagen: /imágenes/a.dd.zstd"));
  EXPECT_TRUE(ui.record.has_text("Reparación de cabecera GPT solicitada: Sí"));
  EXPECT_EQ(ui.item("confirm-no").text, "No · Cancelar");
  EXPECT_EQ(ui.item("confirm-yes").text, "Sí · Iniciar operación");
}

// A restore overwrites a disk, so Yes leads first to the assessment and then to the job. The test
// stops between the two to see the state that a fast assessment would hide.
TEST_F(LocalPages, YesOnARestoreAssessesTheDestinationBeforeTheJob) {
  enter(ui::OperationKind::LocalImageToLocalDisk);
  imaging::RestoreToDiskRequest r;
  r.image_path = "/nonexistent/a.dd";
  r.destination = disks[1];
  local_pages::pending_request_set(page, imaging::LocalJobRequest{r});
  // Hold the assessment until the status was seen.
  std::promise<void> release;
  auto released = release.get_future().share();
  // Replaces the fixture's assess, so the assessments counter does not move in this test. The
  // shared future is captured by value, and the task waits on its own copy.
  page.pages.preparer.assess =
      [released](const disk::LocalDisk&) -> Result<std::optional<local_pages::DestinationOfflinePlan>> {
    released.wait();
    return std::optional<local_pages::DestinationOfflinePlan>{};
  };
  ui.frames(2);
  ui.click("confirm-yes");
  EXPECT_EQ(page.pages.preparation.status, "Checking destination protection and identity…");
  EXPECT_TRUE(ui.has("destination-preparation"));
  // While the assessment is held the job is still Idle, yet the page must count as busy, or a
  // second operation could begin in the gap.
  EXPECT_EQ(page.local_job.state, local_pages::LocalJobState::Idle);
  EXPECT_TRUE(local_pages::local_pages_busy(page));
  // Must come before the wait below; with the assessment still held, the job would not leave Idle.
  release.set_value();
  // Waits for the job to leave Idle and no more. The image path does not exist, so success is not
  // expected.
  ASSERT_TRUE(pages.frames_until([&] { return page.local_job.state != local_pages::LocalJobState::Idle; }));
  EXPECT_EQ(world->started("windows-destination-assess"), 1u);
  EXPECT_EQ(world->started("morva-image-job"), 1u);
  EXPECT_TRUE(page.pages.kept_restore_request);
  EXPECT_EQ(window.step, ui::WizardStep::Progress);
}

// An image of a disk writes to a file, so there is no destination disk to assess. The job must
// already be counted when the click returns, with no further frames drawn.
TEST_F(LocalPages, YesOnADiskImageStartsTheJobInTheSameFrame) {
  enter(ui::OperationKind::LocalDiskToLocalImage);
  imaging::DiskImageRequest r;
  r.source = disks[0];
  r.output_path = "/nonexistent/a.dd";
  local_pages::pending_request_set(page, imaging::LocalJobRequest{r});
  ui.frames(2);
  ui.click("confirm-yes");
  EXPECT_EQ(world->started("morva-image-job"), 1u);
  EXPECT_EQ(page.pages.job_class, local_pages::LocalJobClass::DiskImage);
  EXPECT_TRUE(has_entry(window, "Creating an image from the confirmed disk."));
}

// Each case spoils one thing in a setup that would otherwise be accepted, so the message shows
// which check refused. The end of the test runs the same setup unspoiled to prove that it passes.
TEST_F(LocalPages, CloneRefusalsInTheirOrder) {
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  struct Case {
    const char* name;
    void (*set)(local_pages::LocalPages&);
    const char* message;
  } cases[] = {
      {"same disk", [](local_pages::LocalPages& a) { a.selected_destination_disk = 0; },
       "Source and destination must be different disks."},
      {"protected destination", [](local_pages::LocalPages& a) { a.local_disks[1].is_system = true; },
       "Both disks must be eligible under the current safety policy."},
      {"force bulk",
       [](local_pages::LocalPages& a) { a.setup.source_usb = imaging::UsbTransportPreference::ForceBulk; },
       "Force Bulk is unsupported for the selected platform or USB connection."},
      {"block size", [](local_pages::LocalPages& a) { a.setup.block_size_mib = 3; }, "Invalid block size."},
  };
  for (const auto& c : cases) {
    // Everything a case may change is put back before the next one. Without this the system flag
    // set on disk 1 by the second case would also refuse the third, with the wrong message.
    page.local_disks = disks;
    page.selected_source_disk = 0;
    page.selected_destination_disk = 1;
    page.setup = local_pages::LocalSetup{};
    c.set(page);
    local_pages::setup_start_clone(page);
    EXPECT_EQ(page.local_status_message, c.message) << c.name;
    // A refusal must leave no request behind, or the next frame would ask to confirm something
    // that was refused.
    EXPECT_FALSE(page.pages.pending_request) << c.name;
  }
  page.local_disks = disks;
  page.setup = local_pages::LocalSetup{};
  page.selected_destination_disk = 1;
  window.language = ui::Language::Spanish;
  // The same refusal once more in Spanish: the message is worded when the start runs, in the
  // language the window has then.
  page.selected_destination_disk = 0;
  local_pages::setup_start_clone(page);
  EXPECT_EQ(page.local_status_message, "El origen y el destino deben ser discos distintos.");
  page.selected_destination_disk = 1;
  local_pages::setup_start_clone(page);
  ASSERT_TRUE(page.pages.pending_request);
  // The request is accepted but no frame has been drawn since, so the question has not been on
  // screen yet.
  EXPECT_FALSE(page.pages.pending_shown);
}

TEST_F(LocalPages, RestoreWithoutTrustedChecksumAsksFirst) {
  enter(ui::OperationKind::LocalImageToLocalDisk);
  morva::test::TempDir dir;
  // A bare image with no metadata or checksum file beside it, which is the case that must lead to
  // a question.
  morva::test::write_file(dir / "plain.dd", std::string(4096, 'x'));
  local_pages::restore_image_pick(page, dir / "plain.dd");
  // Read right after the pick with no frame in between, so the check has finished by the time
  // restore_image_pick returns.
  EXPECT_EQ(page.pages.restore_image_check.kind, local_pages::ImageCheckState::Kind::Checked);
  EXPECT_FALSE(page.pages.restore_image_check.trusted_checksum);
  ui.frames(2);
  EXPECT_TRUE(ui.record.has_text("No trusted SHA-256 checksum is available; image integrity cannot be verified."));
  page.selected_restore_destination_disk = 1;
  local_pages::setup_start_restore_disk(page);
  // The start stops at the checksum question and keeps the request back; the usual confirmation
  // comes after that question is answered.
  EXPECT_TRUE(page.restore_without_checksum_open);
  EXPECT_FALSE(page.pages.pending_request);
  ui.frames(2);
  ASSERT_TRUE(ui.has("restore-checksum-question"));
  // Continue: the confirmation is asked again with the accepted policy.
  ui.click("restore-checksum-continue");
  EXPECT_FALSE(page.restore_without_checksum_open);
  ASSERT_TRUE(page.pages.pending_request);
  // The acceptance travels inside the request as its hash policy, so the job sees it too.
  EXPECT_EQ(std::get<imaging::RestoreToDiskRequest>(*page.pages.pending_request).hash_policy,
            imaging::HashPolicy::AcceptMissing);
  ui.frames(2);
  EXPECT_TRUE(ui.has("local-confirmation"));
  // Escape on the question is its Cancel.
  ui.press_escape();
  local_pages::setup_start_restore_disk(page);
  EXPECT_TRUE(page.restore_without_checksum_open);
  ui.frames(2);
  ui.press_escape();
  EXPECT_FALSE(page.restore_without_checksum_open);
  EXPECT_EQ(page.local_status_message, "Restore cancelled; no device was opened.");
}

// Answers that arrive with no question pending must start nothing. Yes reports that the
// confirmation expired, No reports a plain cancel, and the skip answer comes back as an error
// instead of a status message.
TEST_F(LocalPages, RestoreChecksumAnswersWithNothingKept) {
  local_pages::restore_checksum_answer(page, true);
  EXPECT_EQ(page.local_status_message, "Legacy restore confirmation expired; select the image again.");
  local_pages::restore_checksum_answer(page, false);
  EXPECT_EQ(page.local_status_message, "Legacy image restore cancelled; no output was published.");
  EXPECT_EQ(local_pages::local_job_skip_answer(page, true).error().message(), "no skip-verification confirmation is pending");
}

TEST_F(LocalPages, SecondStartWhileAJobRunsIsRefused) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // Spawns a job directly that does nothing but wait, so it is certain to be running when the
  // second start comes.
  ASSERT_TRUE(local_pages::local_job_spawn(page.local_job, window.services.spawn, [released](const local_pages::LocalJobFlags&) -> Result<local_pages::LocalJobOutcome> {
    released.wait();
    return local_pages::LocalJobOutcome{};
  }));
  imaging::RecheckRequest r;
  r.image_path = "/nonexistent.dd";
  local_pages::local_job_start(page, imaging::LocalJobRequest{r},
                               "Rechecking the image's exact stored bytes against its metadata/checksum.");
  // The refusal is shown twice, as the page's status and as a log entry, and the running job keeps
  // its state.
  EXPECT_EQ(page.local_status_message, "a GUI job is still active");
  EXPECT_TRUE(has_entry(window, "Could not start operation."));
  EXPECT_EQ(page.local_job.state, local_pages::LocalJobState::Running);
  // Lets the first job end; the wait below depends on it.
  release.set_value();
  ASSERT_TRUE(pages.frames_until([&] { return page.local_job.state == local_pages::LocalJobState::Completed; }));
  EXPECT_TRUE(has_entry(window, "Operation completed."));
  // The refusal's message was about a job that has now ended, and it is gone once that job
  // completes.
  EXPECT_FALSE(page.local_status_message);
}

// The two tasks treat a cancel differently. A cancelled assessment sends no message, while a
// cancelled offline step sends an Interrupted error. The tasks are called directly on this thread,
// so the channel can be read at once without waiting.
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
    // The sender is still in scope, so Empty means that the task finished without sending, even
    // though assess itself returned a plan.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  }
  {
    auto [tx, rx] = channel<local_pages::PreparationMessage>();
    // The flag is still true from the block above. take_offline would report success, so the error
    // below can come only from the cancel.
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
    // With the flag cleared and an assess that no longer sets it, the same task must deliver its
    // result.
    cancel->store(false);
    preparer.assess = [](const disk::LocalDisk&) -> Result<std::optional<local_pages::DestinationOfflinePlan>> {
      return std::optional<local_pages::DestinationOfflinePlan>{};
    };
    auto [tx, rx] = channel<local_pages::PreparationMessage>();
    local_pages::destination_assess_task_run(cancel, disk::LocalDisk{}, preparer, tx);
    auto message = rx.try_recv();
    ASSERT_TRUE(message);
    const auto& assessed = std::get<local_pages::AssessmentMessage>(*message);
    // Two layers are checked: the assessment succeeded, and the plan inside it is empty, so there
    // is nothing to take offline.
    ASSERT_TRUE(assessed.result);
    EXPECT_FALSE(*assessed.result);
  }
}

// Runs the real job four stages long: make an image, check it again, restore it to a file, then
// start over onto the same name. Each stage uses the files and the page state left by the one
// before, so their order matters.
TEST_F(LocalPages, RegularFileImageThroughThePage) {
  morva::test::TempDir dir;
  // 9 << 20 is 9 MiB. The loop fills the first 4,718,592 bytes with noise and leaves the rest
  // zero, so the compressor meets data that hardly shrinks and data that shrinks to almost
  // nothing. The fixed seed gives the same bytes in each run.
  std::string bytes(9 << 20, '\0');
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < bytes.size() / 2; ++i) bytes[i] = static_cast<char>(rng());
  morva::test::write_file(dir / "source.bin", bytes);
  enter(ui::OperationKind::LocalDiskToLocalImage);
  page.setup.use_regular_file_source = true;
  page.setup.source_file_path = dir / "source.bin";
  page.setup.image_path = dir / "disk.dd.zstd";
  ui.frames(3);
  EXPECT_EQ(ui.item("start-operation").text, "Start creating image");
  // Asserted before the click, so a button left disabled fails here and not as a job that did not
  // start.
  ASSERT_TRUE(ui.item("start-operation").enabled);
  ui.click("start-operation");
  EXPECT_EQ(window.step, ui::WizardStep::Progress);
  ASSERT_TRUE(pages.frames_until([&] { return page.local_job.state != local_pages::LocalJobState::Running; }));
  ui.frames(2);
  ASSERT_EQ(page.local_job.state, local_pages::LocalJobState::Completed) << page.local_job.failure_text.value_or("");
  EXPECT_TRUE(has_entry(window, "Operation completed."));
  // The metadata and the seek file must lie beside the image; the re-check further down relies on
  // the checksum found this way.
  EXPECT_TRUE(std::filesystem::exists(dir / "disk.dd.zstd.meta.ini"));
  EXPECT_TRUE(std::filesystem::exists(dir / "disk.dd.zstd.seek"));
  EXPECT_TRUE(ui.record.has_text("Image created · SHA-256 calculated over stored bytes"));
  // The plan of a file image has six rows, 0 to 5, and row 5 is the closing Complete.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(ui.has("phase-row-" + std::to_string(i))) << i;
  EXPECT_EQ(ui.item("phase-row-5").text_colour, (ui::Rgb{100, 210, 140}));  // Complete: Done
  // The line under the bar is the job's totals, not the last step's "1 B / 1 B".
  bool totals = false;
  for (const auto& item : ui.record.items) {
    EXPECT_EQ(item.text.find("1 B / 1 B"), std::string::npos) << item.text;
    // 9.0 MiB is the size of the whole source. The text after Elapsed varies from run to run, so
    // only the start of the line is compared.
    totals = totals || item.text.starts_with("Complete \u00b7 9.0 MiB \u00b7 Elapsed ");
  }
  EXPECT_TRUE(totals);
  // The zstd program unpacks the image without the project's own reader, so an error shared by its
  // writer and reader would still show.
  auto decoded = morva::test::run_child({"zstd", "-d", "-c", (dir / "disk.dd.zstd").string()});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two strings of 9 MiB.
  EXPECT_TRUE(decoded.out == bytes);
  // The re-check of the new image through the restore page.
  window.operation = ui::OperationKind::LocalImageToLocalDisk;
  window.step = ui::WizardStep::Setup;
  local_pages::restore_image_pick(page, dir / "disk.dd.zstd");
  // Compare with the bare plain.dd of the other test: here the files written by the image job
  // supply the checksum, so no question has to be asked.
  EXPECT_TRUE(page.pages.restore_image_check.trusted_checksum);
  ui.frames(3);
  EXPECT_TRUE(ui.record.has_text("Metadata and checksum file found."));
  ui.click("recheck-image");
  ASSERT_TRUE(pages.frames_until([&] { return page.local_job.state != local_pages::LocalJobState::Running; }));
  ui.frames(2);
  ASSERT_EQ(page.local_job.state, local_pages::LocalJobState::Completed) << page.local_job.failure_text.value_or("");
  EXPECT_TRUE(ui.record.has_text("Image verification passed"));
  // A re-check reads and compares but writes nothing, and its plan has three rows against the six
  // of an image.
  EXPECT_EQ(page.pages.row_plan.size(), 3u);
  // And the restore of it to a regular file, compared with the source.
  page.setup.restore_to_regular_file = true;
  page.pages.restore_target_file = dir / "restored.img";
  window.step = ui::WizardStep::Setup;
  ui.frames(3);
  EXPECT_EQ(ui.item("start-operation").text, "Start restoring image to file");
  ui.click("start-operation");
  ASSERT_TRUE(pages.frames_until([&] { return page.local_job.state != local_pages::LocalJobState::Running; }));
  ASSERT_EQ(page.local_job.state, local_pages::LocalJobState::Completed) << page.local_job.failure_text.value_or("");
  // The full round trip: source to compressed image to restored file, equal byte for byte.
  EXPECT_TRUE(morva::test::read_file(dir / "restored.img") == bytes);
  window.operation = ui::OperationKind::LocalDiskToLocalImage;
  ui.frames(2);
  // A second start onto the same name asks to replace the existing set.
  window.step = ui::WizardStep::Setup;  // the window's "Back · Setup"
  // The setup still holds the source and image path from the first stage, so this start meets the
  // image that already exists.
  local_pages::setup_start_file_image(page);
  // Completed is left over from the restore. That it has not changed shows that no new job began
  // before the question was answered.
  EXPECT_EQ(page.local_job.state, local_pages::LocalJobState::Completed);
  ASSERT_TRUE(page.pages.pending_request);
  EXPECT_EQ(imaging::kind_of(*page.pages.pending_request), imaging::LocalJobKind::FileImageReplacing);
}

}  // namespace
}  // namespace morva::app

namespace morva::app {
namespace {

TEST_F(LocalPages, StopChecksumAsksAndRestartsWithoutHashRows) {
  imaging::RestoreToFileRequest r;
  r.image_path = "/nonexistent/a.dd";
  r.target_path = "/nonexistent/out.img";
  r.block_size_bytes = 4 << 20;
  const imaging::LocalJobRequest request{r};
  page.pages.row_plan = local_pages::local_job_row_plan(request);
  page.pages.job_class = local_pages::LocalJobClass::FileRestore;
  // The restart is built from this request, so it has to be set by hand here, where no normal
  // start has stored it.
  page.pages.running_request = request;
  auto progress = page.pages.progress;
  ASSERT_TRUE(local_pages::local_job_spawn(
      page.local_job, window.services.spawn,
      [progress](const local_pages::LocalJobFlags& flags) -> Result<local_pages::LocalJobOutcome> {
        imaging::JobProgressSink sink(*progress);
        // Reports 10 of 100 bytes every 5 ms and ends when stop_checksum is set. An ordinary
        // cancel does not end this loop.
        while (!flags.stop_checksum->load()) {
          sink.report(imaging::JobSample{std::nullopt, 10, 100, false, imaging::JobPhase::HashRecheck});
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // This particular error takes the job to AwaitingSkipConfirmation, where the question is
        // asked, and not to a plain failure.
        return std::unexpected(verification_cancelled_error());
      },
      true));
  window.step = ui::WizardStep::Progress;
  window.operation = ui::OperationKind::LocalImageToLocalDisk;
  // The job reports from its own task, so frames are drawn until its sample has reached the
  // snapshot; the stop button is looked for after that.
  ASSERT_TRUE(pages.frames_until([&] {
    auto snap = local_pages::local_job_progress_snapshot(page);
    return snap.current_phase == 7;
  }));
  ui.frames(2);
  ASSERT_TRUE(ui.has("stop-checksum"));
  ui.click("stop-checksum");
  ASSERT_TRUE(pages.frames_until([&] {
    return page.local_job.state == local_pages::LocalJobState::AwaitingSkipConfirmation;
  }));
  ui.frames(2);
  ASSERT_TRUE(ui.has("skip-verification-question"));
  ui.frames(4);
  ui.click("skip-restart");
  EXPECT_EQ(page.local_job.state, local_pages::LocalJobState::Running);
  ASSERT_TRUE(page.pages.running_request);
  // The restarted request is the same restore with its hash policy changed to Skip.
  EXPECT_EQ(std::get<imaging::RestoreToFileRequest>(*page.pages.running_request).hash_policy,
            imaging::HashPolicy::Skip);
  // Rows 1 and 4 are the hash steps of a file restore. The new plan keeps them in place but
  // disabled, so the other rows keep their numbers.
  EXPECT_FALSE(page.pages.row_plan[1].enabled);
  EXPECT_FALSE(page.pages.row_plan[4].enabled);
  // The restarted restore (no image here) fails; the hash rows read Skipped.
  ASSERT_TRUE(pages.frames_until([&] { return page.local_job.state != local_pages::LocalJobState::Running; }));
  ui.frames(2);
  // The rows must still read Skipped after the job has failed, so that a step left out on purpose
  // is not taken for one that failed.
  EXPECT_NE(ui.item("phase-row-1").text.find("Skipped"), std::string::npos);
  EXPECT_NE(ui.item("phase-row-4").text.find("Skipped"), std::string::npos);
}

}  // namespace
}  // namespace morva::app

namespace morva::app {
namespace {

// The result is dereferenced without a check, so the disk must be one that a hint can be made
// from.
page_parts::DiskSelectionHint handoff_hint(const disk::LocalDisk& d) {
  return *page_parts::disk_selection_hint_from_disk(d);
}

// Disks named in a handed-over request are looked up again in a fresh inventory and selected by
// index, here 0 and 1. Source and destination must turn out to be different disks, or both
// selections are dropped.
TEST_F(LocalPages, HandoffDisksAreSelectedAgainUnderThePairRule) {
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  page_parts::ElevationRequest request;
  request.operation = elevation::ElevationOperation::DiskToDisk;
  request.source_disk = handoff_hint(disks[0]);
  request.destination_disk = handoff_hint(disks[1]);
  // Set before the inventory starts, because the hints are resolved against the list that this
  // inventory brings.
  page.pending_reselection_request = request;
  local_pages::local_inventory_start(page);
  ASSERT_TRUE(pages.frames_until([&] { return !page.local_inventory_worker.running(); }));
  EXPECT_EQ(page.selected_source_disk, 0u);
  EXPECT_EQ(page.selected_destination_disk, 1u);
  EXPECT_FALSE(page.local_status_message);
  // Both resolve to one disk: neither is selected and the user is told.
  request.destination_disk = handoff_hint(disks[0]);
  page.pending_reselection_request = request;
  local_pages::local_inventory_start(page);
  ASSERT_TRUE(pages.frames_until([&] { return !page.local_inventory_worker.running(); }));
  // The source hint alone would match, but it is dropped as well: keeping half of a doubtful pair
  // could let the user go on with a wrong choice.
  EXPECT_FALSE(page.selected_source_disk);
  EXPECT_FALSE(page.selected_destination_disk);
  EXPECT_EQ(page.local_status_message,
            "A saved disk changed or is unavailable. Select it again before continuing.");
}

// A selection is an index, which means nothing once the list changes order. The refresh must
// follow the disk itself: the source at index 1 moves to 0, and the destination at 0 moves to 1.
TEST_F(LocalPages, RefreshKeepsTheChosenDisksByTheirHints) {
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  page.selected_source_disk = 1;
  page.selected_destination_disk = 0;
  // Changes what the next inventory will return; the indexes on the page still refer to the old
  // order until it finishes.
  std::swap(disks[0], disks[1]);  // the new inventory lists them the other way round
  local_pages::local_inventory_start(page);
  ASSERT_TRUE(pages.frames_until([&] { return !page.local_inventory_worker.running(); }));
  EXPECT_EQ(page.selected_source_disk, 0u);
  EXPECT_EQ(page.selected_destination_disk, 1u);
}

}  // namespace
}  // namespace morva::app
