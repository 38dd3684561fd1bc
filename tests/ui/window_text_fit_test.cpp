// labels: unit
// Every page of the window at its default size (780 × 620), in English and
// Spanish, with the event log hidden and shown: no text is cut at the edge of
// its place and none breaks inside a word. The pages are drawn headless over
// a fake world, in the states where texts were cut before: the pending
// transfers beside a failed connection, the private-key form, a browsed
// source without partitions, and the phase list of a local job.
#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "support/headless_ui.hpp"
#include "support/text_fit.hpp"
#include "transfer/ssh_job_samples.hpp"

namespace morva::app {
namespace {

using namespace std::chrono_literals;

// Puts the app into a given state by writing its fields directly, draws the page and collects the
// texts that do not fit. A test first calls enter() to reach the setup page of an operation, then
// fills in the state, then calls misfits(), which draws whatever the app holds at that moment.
// State stays in the app between calls, so a later call in the same test builds on the earlier
// one.
struct WindowTextFit : ::testing::Test {
  void SetUp() override {
    // Reset before the app is created and again after it is destroyed, so that no test starts from
    // what another one left in the process.
    process_state_reset_for_test();
    app = app_create_state(test::fake_services(world));
  }
  void TearDown() override {
    app.reset();
    process_state_reset_for_test();
  }

  // Waits until the inventory worker has stopped, so the state a test writes next is not set while
  // that worker runs. The ASSERT leaves only this helper; the calling test goes on after a
  // failure.
  void enter(ui::OperationKind kind) {
    wizard_select_operation(*app, kind);
    wizard_enter_setup(*app);
    ASSERT_TRUE(test::frames_until(*app, [&] { return !app->local.local_inventory_worker.running(); }));
  }

  // Draws the current page in both languages with the log hidden and shown
  // and names every text that does not fit.
  std::vector<std::string> misfits(const std::string& page) {
    // Four passes: English without and with the log, then Spanish without and with it. An entry
    // reads like "operations (English, log shown): ..." so a failure names the pass it came from.
    // The last pass decides what ui.record holds on return: Spanish with the log shown.
    std::vector<std::string> out;
    for (ui::Language l : {ui::Language::English, ui::Language::Spanish}) {
      for (bool log : {false, true}) {
        app->window.language = l;
        app->event_log_visible = log;
        // More than one frame for each pass, because the toolkit settles sizes over the first one.
        ui.frames(*app, 3);
        for (const std::string& m : morva::test::texts_not_fitting(ui.record))
          out.push_back(page + (l == ui::Language::English ? " (English" : " (Spanish") +
                        (log ? ", log shown): " : "): ") + m);
      }
    }
    return out;
  }

  std::shared_ptr<test::FakeWorld> world = std::make_shared<test::FakeWorld>();
  std::unique_ptr<App> app;
  test::Headless ui;
};

TEST_F(WindowTextFit, EverySetupPage) {
  // Drawn before any operation is chosen.
  std::vector<std::string> found = misfits("operations");
  for (ui::OperationKind kind : ui::kOperationCardOrder) {
    enter(kind);
    // The English title is only the label in the report; the page itself is still drawn in both
    // languages.
    for (const std::string& m : misfits(std::string(ui::operation_kind_title(kind, ui::Language::English))))
      found.push_back(m);
  }
  // Comparing with an empty list makes a failure print the misfits themselves, not just their
  // number.
  EXPECT_EQ(found, std::vector<std::string>{});
}

// A saved transfer that can be resumed, and one whose state is unreadable.
std::vector<transfer::PendingTransfer> saved_transfers() {
  // The usable one carries a config and a journal, the broken one only a problem text, so the list
  // has to fit both kinds of row.
  transfer::PendingTransfer usable;
  usable.name = std::string(32, 'a');
  usable.modified = 1798317000 - 61;
  usable.config = transfer::test_samples::disk_job();
  usable.journal = imaging::TransferJournal{};
  usable.journal->total_source_bytes = 4096000;
  transfer::PendingTransfer broken;
  broken.name = std::string(32, 'b');
  broken.modified = 1798317000 - 3600;
  broken.problem = "resume.json is unreadable: unexpected end of data at byte 4096 of the journal";
  return {usable, broken};
}

TEST_F(WindowTextFit, TheSshPageWithAFailedConnectionAndThePrivateKeyForm) {
  enter(ui::OperationKind::RemoteDiskToLocalImage);
  // Written straight into the state; no connection is attempted.
  app->ssh.connection_error = "Connection refused by 192.168.100.200 port 22 after three attempts";
  app->ssh.form.auth_kind = 1;
  std::vector<std::string> found = misfits("ssh setup");
  // The error and the key form stay set, so this second pass draws the saved transfers beside
  // them.
  app->ssh.saved_transfers = saved_transfers();
  app->ssh.show_pending = true;
  for (const std::string& m : misfits("ssh pending transfers")) found.push_back(m);
  EXPECT_EQ(found, std::vector<std::string>{});
}

TEST_F(WindowTextFit, ABrowsedSourceWithoutPartitions) {
  enter(ui::OperationKind::BrowseImage);
  app->browse.browse_image_path = "/images/2027-01-01 image.dd.zstd";
  // A path is set but the partition list stays empty, so the page has a source and nothing to
  // list.
  app->browse.browse_table_kind = browse::TableKind::None;
  EXPECT_EQ(misfits("browse image"), std::vector<std::string>{});
}

TEST_F(WindowTextFit, ABrowsedPartitionWithItsToolbarAndAnOpenWorkingCopy) {
  enter(ui::OperationKind::BrowseImage);
  auto& b = app->browse;
  b.browse_image_path = "/images/2027-01-01 image.dd.zstd";
  b.browse_table_kind = browse::TableKind::Gpt;
  b.browse_sector_bytes = 512;
  b.browse_image_bytes = 240ull << 20;
  using Tag = browse::FilesystemKind::Tag;
  std::size_t i = 0;
  // One partition for each tag, and only the unsupported one has a reason to show. The index
  // counts from 0 and the number from 1: the third has index 2 and number 3.
  for (Tag t : {Tag::Fat32, Tag::Ext4, Tag::Ext4NeedsRecovery, Tag::Unsupported}) {
    browse::BrowsePartition p;
    p.name = "Linux filesystem data " + std::to_string(i);
    p.description = "Linux filesystem";
    p.filesystem.tag = t;
    if (t == Tag::Unsupported) p.filesystem.reason = "LUKS encrypted volume";
    p.index = i;
    p.number = static_cast<std::uint32_t>(i + 1);
    p.length_bytes = 64ull << 20;
    b.browse_partitions.push_back(p);
    ++i;
  }
  b.browse_partition = 1;
  b.browse_folder = "/home/usuario/Documentos";
  // The file has a size and the folder has none, which covers both forms of an entry.
  b.browse_entries = {{"Presupuestos de la comunidad 2026.ods", 48213, browse::EntryKind::File},
                      {"Fotografías", std::nullopt, browse::EntryKind::Folder}};
  // Must equal the name of an entry above for that entry to be the selected one.
  b.browse_selected_entry = "Presupuestos de la comunidad 2026.ods";
  std::vector<std::string> found = misfits("browse partition");

  enter(ui::OperationKind::RepairOrEditImage);
  auto& w = app->workspace.state;
  workspace::ImageWorkspace copy;
  copy.source = "/images/2027-01-01 image.dd.zstd";
  copy.directory = "/var/tmp/morva-image-work-0123456789abcdef";
  copy.decoded_bytes = 240ull << 20;
  w.workspace = copy;
  // Takes the list built for the browse page; b still refers to app->browse after the second
  // enter().
  w.partitions = b.browse_partitions;
  w.selected_partition = 1;
  for (const std::string& m : misfits("workspace copy")) found.push_back(m);
  EXPECT_EQ(found, std::vector<std::string>{});
}

TEST_F(WindowTextFit, ThePhaseListOfALocalJob) {
  enter(ui::OperationKind::LocalDiskToLocalImage);
  imaging::FileImageReplacingRequest request;
  // The plan comes from a default request; no job is started, and the samples below stand for its
  // progress.
  app->local.pages.row_plan = local_pages::local_job_row_plan(imaging::LocalJobRequest{request});
  imaging::JobProgress& progress = *app->local.pages.progress;
  // The samples are fed in phase order. Image writing reports 100 of 100 with 40 encoded, and the
  // last phase stays unfinished at 0 of 1, so the cancelled page shows finished rows and an open
  // one.
  for (const imaging::JobSample& s :
       {imaging::JobSample{std::nullopt, 1, 1, true, imaging::JobPhase::PrepareEndpoints},
        imaging::JobSample{40, 100, 100, true, imaging::JobPhase::ImageWrite},
        imaging::JobSample{std::nullopt, 1, 1, true, imaging::JobPhase::Flush},
        imaging::JobSample{std::nullopt, 1, 1, true, imaging::JobPhase::WriteMetadata},
        imaging::JobSample{std::nullopt, 1, 1, true, imaging::JobPhase::Publish},
        imaging::JobSample{std::nullopt, 0, 1, false, imaging::JobPhase::CommitReplacement}})
    imaging::job_progress_update(progress, s);
  app->local.local_job.state = local_pages::LocalJobState::Cancelled;
  // enter() leaves the wizard on the setup page, so the step is set by hand to get the progress
  // page drawn.
  app->window.step = ui::WizardStep::Progress;
  std::vector<std::string> found = misfits("local progress");
  // Finished: the totals line and the result.
  app->local.local_job.state = local_pages::LocalJobState::Completed;
  app->local.local_job.last_outcome = local_pages::LocalJobOutcome{};
  app->local.pages.job_class = local_pages::LocalJobClass::DiskImage;
  for (const std::string& m : misfits("local result")) found.push_back(m);
  // The text is Spanish because misfits() ends with that language; this check has to follow it
  // directly. The 100 B and 40 B come from the image writing sample, whose progress is kept from
  // the first half of the test.
  EXPECT_TRUE(ui.record.has_text("Completado \u00b7 100 B \u00b7 Transcurrido 0s \u00b7 -- MiB/s \u00b7 codificados 40 B"));
  EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
}  // namespace morva::app
