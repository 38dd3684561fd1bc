// labels: unit root
// The two administrator-access buttons drawn headless: the setup header's
// (an empty inventory for lack of access) and the failed job's (a disk job
// that failed for lack of access). Each appears exactly while its conditions
// hold, and a click goes through the elevation request with the App's setup;
// the request is answered by a stand-in for the elevated start, or goes the
// whole way through the hand-off with a launcher stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "elevation/elevation_request.hpp"
#include "elevation/handoff_read.hpp"
#include "local_pages/local_job_start.hpp"
#include "app/app_fixture.hpp"
#include "elevation/elevation_stand_in.hpp"
#include "support/headless_ui.hpp"
#include "platform/elevation_ready_event.hpp"
#include "support/temp_dir.hpp"

namespace morva::app {
namespace {

// Started again as the "elevated" program with MORVA_TEST_BUTTON_ACK set, this
// executable reads the hand-off named on its command line and signals, before
// GoogleTest runs.
[[maybe_unused]] const bool kElevatedStandIn = [] {
  if (!std::getenv("MORVA_TEST_BUTTON_ACK")) return false;
  // Static initialization happens before main, so argc and argv are not available yet and the
  // arguments are fetched another way.
  const std::vector<std::string> args = ::morva::test::own_arguments();
  // Stops one short of the end so that args[i + 1] exists; writing it as an addition also avoids
  // an unsigned wrap when the list is empty.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--morva-elevated-handoff") continue;
    // Leaves without signalling if the hand-off cannot be read, so the waiting window gets no
    // acknowledgement.
    if (!elevation::handoff_request_read(args[i + 1])) ::_exit(1);
    // The event name is derived from the hand-off argument, which lets both processes arrive at
    // the same event without passing a second value.
    platform::ready_event_signal(elevation::handoff_ready_event_name(args[i + 1]));
    ::_exit(0);
  }
  ::_exit(2);
}();

using test::FakeWorld;
using test::Headless;
using elevation::ElevationOutcome;
using elevation::ElevationResult;

// Holds an App whose inventory and elevation services are lambdas over the fixture. They read
// deny_inventory, disks and answer when called, so a test can change these in the middle of a run
// and the next call sees the new value.
struct ElevationButtons : ::testing::Test {
  void SetUp() override {
    // State shared by the whole process is reset before and after each test, so nothing from one
    // App reaches the next.
    process_state_reset_for_test();
    page_parts::AppServices s = test::fake_services(world);
    s.inventory = [this]() -> page_parts::InventoryResult {
      if (deny_inventory) return std::unexpected(Error(ErrorKind::PermissionDenied, "Access is denied."));
      return page_parts::InventoryReport{disks, {}};
    };
    s.elevation_start = [this](const page_parts::ElevationRequest& r) {
      // Records the request before answering, so a test can check both how many were made and what
      // they contained.
      requests.push_back(r);
      return answer;
    };
    // Filled before the App is created, because its first frames may already ask for the
    // inventory.
    disks = {test::usb_flash_disk("BTN-A", "/dev/fake-a"), test::usb_flash_disk("BTN-B", "/dev/fake-b")};
    app = app_create_state(std::move(s));
    ui.frames(*app, 2);
  }
  void TearDown() override {
    // The inventory lambda reads fixture members, so the worker has to finish before the App and
    // then the fixture go away. The check uses EXPECT so that the reset below still runs if the
    // wait times out.
    if (app) {
      EXPECT_TRUE(test::frames_until(*app, [&] { return !app->local.local_inventory_worker.running(); }));
    }
    app.reset();
    process_state_reset_for_test();
  }
  // Draws frames until the inventory worker is idle, then two more so that its result is on screen
  // before a test looks for buttons.
  void settle() {
    ASSERT_TRUE(test::frames_until(*app, [&] { return !app->local.local_inventory_worker.running(); }));
    ui.frames(*app, 2);
  }
  void enter(ui::OperationKind kind) {
    wizard_select_operation(*app, kind);
    wizard_enter_setup(*app);
    settle();
  }
  // The progress step as a disk job leaves it when it fails.
  void failed_job(ErrorKind kind, bool kept) {
    // Writes the state of a failed clone straight into the App; no job is started and no disk is
    // opened.
    imaging::CloneRequest r;
    r.source = disks[0];
    r.destination = disks[1];
    r.block_size_bytes = 4 << 20;
    app->window.step = ui::WizardStep::Progress;
    app->local.local_job.state = local_pages::LocalJobState::Failed;
    app->local.local_job.failure_text = "open destination: Permission denied";
    app->local.local_job.failure_kind = static_cast<std::uint8_t>(kind);
    // Sets the kept request but does not clear an older one when kept is false, so callers that
    // need it absent must reset it first.
    if (kept) app->local.pages.kept_disk_request = imaging::LocalJobRequest{r};
    app->local.pages.job_class = local_pages::LocalJobClass::Clone;
    ui.frames(*app, 2);
  }

  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  std::vector<disk::LocalDisk> disks;
  // Denied by default: the header tests get their button from this, while the failed-job tests
  // turn it off.
  bool deny_inventory = true;
  std::vector<page_parts::ElevationRequest> requests;
  ElevationResult<ElevationOutcome> answer = ElevationOutcome::Started;
  std::unique_ptr<App> app;
  Headless ui;
};

TEST_F(ElevationButtons, SetupHeaderOffersAccessOnlyForADeniedEmptyInventory) {
  struct Case {
    const char* name;
    bool deny;
    bool handed_off;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"denied and empty", true, false, true},
      {"denied but handed off", true, true, false},
      {"inventory answered", false, false, false},
  };
  for (const Case& c : cases) {
    // Both conditions are set before entering the page, so whatever inventory starts on the way in
    // already gets this case's answer.
    deny_inventory = c.deny;
    app->local.elevation_handed_off = c.handed_off;
    enter(ui::OperationKind::LocalDiskToLocalDisk);
    // Runs the inventory once more on purpose, so the state checked below comes from this case and
    // not from an earlier one.
    local_pages::local_inventory_start(app->local);
    settle();
    EXPECT_EQ(app->local.inventory_access_denied, c.deny) << c.name;
    // In the second case access is still denied, yet the button is hidden, so the handed-off flag
    // alone is enough to withdraw the offer.
    EXPECT_EQ(ui.has("setup-elevate"), c.shown) << c.name;
    if (c.shown) {
      EXPECT_EQ(ui.item("setup-elevate").text, "Continue with Windows administrator access") << c.name;
    }
  }
  EXPECT_TRUE(requests.empty()) << "drawing never asks for elevation";
}

TEST_F(ElevationButtons, SetupHeaderClickHandsTheSetupOver) {
  enter(ui::OperationKind::LocalDiskToLocalImage);
  app->local.setup.image_path = std::filesystem::path("images/run.dd.zstd");
  app->local.setup.block_size_mib = 8;
  // The SSH page owns the connection form; the window context mirrors it each frame.
  app->ssh.form.host = " backup.lan ";
  app->ssh.form.username = "root";
  // One frame carries the edited SSH form into the window context that the request is built from.
  ui.frames(*app, 1);
  ASSERT_TRUE(ui.has("setup-elevate"));
  ui.click(*app, "setup-elevate");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation, page_parts::ElevationOperation::DiskToImage);
  EXPECT_EQ(requests[0].image_path, std::optional<std::filesystem::path>("images/run.dd.zstd"));
  // The setup counts in MiB and the request in bytes: 8 becomes 8 * 1048576 = 8388608.
  EXPECT_EQ(requests[0].setup->block_size_bytes, 8u << 20);
  ASSERT_TRUE(requests[0].setup->remote_endpoint);
  // The blanks typed around the host name are gone by the time it reaches the request.
  EXPECT_EQ(requests[0].setup->remote_endpoint->host, "backup.lan");
  EXPECT_TRUE(app->local.elevation_handed_off);
  EXPECT_TRUE(ui.record.has_text("Elevated setup opened. Review the setup and confirm before starting."));
  EXPECT_FALSE(ui.has("setup-elevate")) << "once handed off the offer is gone";
}

TEST_F(ElevationButtons, SetupHeaderClickWhileElevatedRefreshesInstead) {
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  ASSERT_TRUE(ui.has("setup-elevate"));
  answer = ElevationOutcome::AlreadyElevated;
  deny_inventory = false;  // with administrator access the inventory answers
  // Entering the page has already started inventories, so the test compares with a count taken
  // just before the click and expects exactly one more.
  const std::size_t before = world->started("morva-disk-inventory");
  ui.click(*app, "setup-elevate");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(world->started("morva-disk-inventory"), before + 1);
  settle();
  // On this route AlreadyElevated also sets the flag, unlike the failed job's button, where the
  // same answer leaves it false.
  EXPECT_TRUE(app->local.elevation_handed_off);
  EXPECT_EQ(app->local.local_disks.size(), 2u);
  EXPECT_FALSE(ui.has("setup-elevate"));
  EXPECT_FALSE(app->local.pending_reselection_request) << "taken by the refreshed inventory";
}

TEST_F(ElevationButtons, FailedJobOffersAccessOnlyForADeniedDiskJob) {
  // Lets the inventory succeed, so the setup header has no reason of its own to offer access here.
  deny_inventory = false;
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  struct Case {
    const char* name;
    ErrorKind kind;
    bool kept;
    bool handed_off;
    bool shown;
  };
  // Each later row departs from the first in a single condition, which shows that all three are
  // needed for the button.
  const std::vector<Case> cases = {
      {"denied disk job", ErrorKind::PermissionDenied, true, false, true},
      {"another failure", ErrorKind::InvalidData, true, false, false},
      {"no kept disk request", ErrorKind::PermissionDenied, false, false, false},
      {"already handed off", ErrorKind::PermissionDenied, true, true, false},
  };
  for (const Case& c : cases) {
    // failed_job() does not clear the kept request, so without this reset the third row would
    // still hold the one from the row before.
    app->local.pages.kept_disk_request.reset();
    app->local.elevation_handed_off = c.handed_off;
    failed_job(c.kind, c.kept);
    EXPECT_TRUE(ui.record.has_text("Operation failed: open destination: Permission denied")) << c.name;
    EXPECT_EQ(ui.has("failed-job-elevate"), c.shown) << c.name;
    if (c.shown) {
      EXPECT_EQ(ui.item("failed-job-elevate").text, "Continue with Windows administrator access") << c.name;
    }
  }
  EXPECT_TRUE(requests.empty());
}

TEST_F(ElevationButtons, FailedJobClickOffersTheJobAndNeverRestartsIt) {
  deny_inventory = false;
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  struct Case {
    const char* name;
    ElevationResult<ElevationOutcome> answer;
    const char* status;
    bool handed_off;
    bool button_after;
  };
  // Only Started uses up the offer. After Declined or AlreadyElevated the button stays, so the
  // user can ask again.
  const std::vector<Case> cases = {
      {"declined", ElevationOutcome::Declined, "Administrator access was cancelled. The failed job remains stopped.",
       false, true},
      {"already elevated", ElevationOutcome::AlreadyElevated,
       "Administrator access is active. Refreshing inventory; review and confirm before starting again.", false, true},
      {"started", ElevationOutcome::Started,
       "Elevated setup opened. The failed job was not restarted; review and confirm before starting.", true, false},
  };
  for (const Case& c : cases) {
    requests.clear();
    answer = c.answer;
    // Cleared for each row, since a flag that is already set would hide the button before it could
    // be clicked.
    app->local.elevation_handed_off = false;
    failed_job(ErrorKind::PermissionDenied, true);
    ui.click(*app, "failed-job-elevate");
    // The already-elevated answer starts an inventory refresh, which has to finish before the
    // state is compared.
    settle();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].operation, page_parts::ElevationOperation::DiskToDisk) << c.name;
    ASSERT_TRUE(requests[0].source_disk) << c.name;
    // The kept clone request supplies both disks; their serials show that source and destination
    // were not swapped on the way.
    EXPECT_EQ(requests[0].source_disk->serial, "BTN-A") << c.name;
    ASSERT_TRUE(requests[0].destination_disk) << c.name;
    EXPECT_EQ(requests[0].destination_disk->serial, "BTN-B") << c.name;
    EXPECT_EQ(app->local.local_status_message, std::optional<std::string>(c.status)) << c.name;
    EXPECT_EQ(app->local.elevation_handed_off, c.handed_off) << c.name;
    EXPECT_EQ(app->local.local_job.state, local_pages::LocalJobState::Failed) << c.name << ": the job stays stopped";
    EXPECT_EQ(ui.has("failed-job-elevate"), c.button_after) << c.name;
  }
}

TEST_F(ElevationButtons, SetupHeaderClickThroughTheHandoff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  morva::test::TempDir tmp;
  const std::filesystem::path local = tmp.path() / "AppData" / "Local";
  std::filesystem::create_directories(local);
  // Where the hand-off files are expected, below the LOCALAPPDATA value that the services are
  // given.
  const std::filesystem::path folder = local / "MorvaClone" / "Elevation";
  const std::filesystem::path not_executable = tmp.path() / "not-executable";
  { std::ofstream(not_executable) << "data"; }
  ::chmod(not_executable.c_str(), 0644);
  // The running test binary, which doubles as the elevated program through kElevatedStandIn.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");

  struct Case {
    const char* name;
    std::filesystem::path program;
    const char* status;
    bool handed_off;
  };
  // The successful case comes last because it closes the window, and the cases before it need the
  // window open.
  const std::vector<Case> cases = {
      // env cannot run the program (126): the prompt's own "dismissed" status.
      {"declined", not_executable, "Administrator access was cancelled. Nothing was started.", false},
      {"ends without signal", "/usr/bin/false",
       "could not start elevated window: The elevated window did not acknowledge startup. The original window "
       "remains open.",
       false},
      {"started", self, "Elevated setup opened. Review the setup and confirm before starting.", true},
  };
  enter(ui::OperationKind::LocalDiskToLocalDisk);
  for (const Case& c : cases) {
    elevation::ElevationServices services = elevation::default_elevation_services();
    const std::string local_text = local.string();
    // Answers for LOCALAPPDATA only, so the hand-off goes to the temporary directory and nothing
    // from the real environment gets in.
    services.environment = [local_text](const std::string& name) -> std::optional<std::string> {
      if (name == "LOCALAPPDATA") return local_text;
      return std::nullopt;
    };
    // The test itself runs as root, so the answer is fixed to false; otherwise the request could
    // end as already elevated without a launch.
    services.is_elevated = [] { return Result<bool>(false); };
    services.own_executable = [p = c.program] { return Result<std::filesystem::path>(p); };
    services.launcher = {"/usr/bin/env", "MORVA_TEST_BUTTON_ACK=1"};
    // Replaces the fixture's recorded answer in the running App. The services are captured by
    // value, so the lambda stays valid after this loop turn ends.
    app->window.services.elevation_start = [services](const page_parts::ElevationRequest& r) {
      return elevation::elevation_request_start(r, services);
    };
    // The flag belongs to the process and not to the App, so it is cleared to keep one case from
    // closing the window in the next.
    elevation::handoff_close_flag().store(false);
    app->local.elevation_handed_off = false;
    ui.frames(*app, 1);
    ASSERT_TRUE(ui.has("setup-elevate")) << c.name;
    ui.click(*app, "setup-elevate");
    // The status is already final after the click, with no settle() between, so the wait for the
    // elevated program's signal happens within it.
    EXPECT_EQ(app->local.local_status_message, std::optional<std::string>(c.status)) << c.name;
    EXPECT_EQ(app->local.elevation_handed_off, c.handed_off) << c.name;
    // The frame after the signal takes the close flag and closes this window.
    EXPECT_FALSE(elevation::handoff_close_flag().load()) << c.name;
    // The window closes only when the new one has signalled; after a refusal or a silent exit it
    // has to stay open.
    EXPECT_EQ(app->window.closing, c.handed_off) << c.name;
    // is_empty throws for a missing path, so this also requires the folder itself to exist, with
    // its hand-off file removed after success and failure alike.
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << c.name << ": no hand-off file is left";
  }
}

}  // namespace
}  // namespace morva::app
