// labels: unit
#include "app/app.hpp"
#include "local_pages/elevation_offer.hpp"

#include <gtest/gtest.h>

namespace morva::app {
namespace {

// Makes a 1 GiB disk with 512-byte sectors whose path follows from the serial, so disk("A") is at
// /dev/A and the serial is enough to tell which disk was picked.
disk::LocalDisk disk(const std::string& serial) {
  disk::LocalDisk d;
  d.path = "/dev/" + serial;
  d.serial = serial;
  d.size_bytes = 1ull << 30;
  d.logical_sector_bytes = 512;
  return d;
}

// Builds an App on replaced services: the inventory is empty, and elevation requests are recorded
// and answered from a field instead of reaching the system.
struct ElevationApp : ::testing::Test {
  void SetUp() override {
    // Comes before the App is built, so that it does not start from process state left by an
    // earlier test.
    process_state_reset_for_test();
    page_parts::AppServices s;
    s.inventory = [] { return page_parts::InventoryResult(page_parts::InventoryReport{}); };
    // Records the name on the calling thread and then starts a real thread, so a test that sets
    // off the inventory has to join its worker.
    s.spawn = [this](const std::string& name, std::function<void()> body) -> Result<page_parts::WorkerThread> {
      spawned.push_back(name);
      return spawn_named(name, std::move(body));
    };
    // Returns the value that answer holds at the time of the call, which lets a test change the
    // outcome between two requests.
    s.elevation_start = [this](const page_parts::ElevationRequest& r) {
      requests.push_back(r);
      return answer;
    };
    app = app_create_state(std::move(s));
  }
  std::vector<std::string> spawned;
  std::vector<page_parts::ElevationRequest> requests;
  elevation::ElevationResult<elevation::ElevationOutcome> answer = elevation::ElevationOutcome::Started;
  // Declared last so that it is destroyed first, while the vectors and the answer that its
  // services refer to still exist.
  std::unique_ptr<App> app;
};

TEST_F(ElevationApp, SetupPageMapsTheAppAndAppliesTheOutcome) {
  app->window.operation = ui::OperationKind::LocalDiskToLocalImage;
  app->local.local_disks = {disk("A"), disk("B")};
  // Index 1 picks the second disk, "B", so falling back to the first entry would be noticed.
  app->local.selected_source_disk = 1;
  app->local.selected_destination_disk = 5;  // outside the inventory: no hint
  app->local.setup.block_size_mib = 8;
  app->local.setup.image_format = page_parts::ImageFormat::Gzip;
  app->local.setup.read_mode = local_pages::CopyMode::Full;
  // The spaces are there to be trimmed: the request must carry "h".
  app->window.ssh_form.host = " h ";
  app->window.ssh_form.port = "22";
  local_pages::local_setup_elevation_request(app->local);
  ASSERT_EQ(requests.size(), 1u);
  // A reference into the vector. Recording another request may reallocate it, so r must not be
  // read after the next call below.
  const page_parts::ElevationRequest& r = requests[0];
  EXPECT_EQ(r.operation, page_parts::ElevationOperation::DiskToImage);
  EXPECT_EQ(r.source_disk->serial, "B");
  EXPECT_FALSE(r.destination_disk);
  EXPECT_EQ(r.image_path, app->local.setup.image_path);
  // The page holds mebibytes and the request holds bytes: 8 becomes 8 << 20, or 8388608.
  EXPECT_EQ(r.setup->block_size_bytes, 8u << 20);
  EXPECT_EQ(r.setup->image_format, elevation::HandoffImageFormat::Gzip);
  EXPECT_EQ(r.setup->read_mode, elevation::HandoffCopyMode::Full);
  EXPECT_EQ(r.setup->remote_endpoint->host, "h");
  EXPECT_TRUE(app->local.elevation_handed_off);
  EXPECT_EQ(app->local.local_status_message, "Elevated setup opened. Review the setup and confirm before starting.");

  // Cleared by hand so that the check below shows the second outcome setting the flag, not the
  // value left by the first.
  app->local.elevation_handed_off = false;
  answer = elevation::ElevationOutcome::AlreadyElevated;
  local_pages::local_setup_elevation_request(app->local);
  EXPECT_TRUE(app->local.elevation_handed_off);
  // When the process is already elevated, the request is kept in this App for choosing the disks
  // again and the inventory is read anew. The count of one also shows that the earlier Started
  // outcome spawned no inventory worker.
  EXPECT_EQ(app->local.pending_reselection_request, requests.back());
  EXPECT_EQ(std::count(spawned.begin(), spawned.end(), "morva-disk-inventory"), 1);
  app->local.local_inventory_worker.join();

  // The real default outside the program: elevation is unavailable.
  answer = std::unexpected(elevation::ElevationError::unavailable());
  local_pages::local_setup_elevation_request(app->local);
  EXPECT_EQ(app->local.local_status_message, "Windows elevation is unavailable on this platform");
}

TEST_F(ElevationApp, FailedJobRetryNeverRestartsTheJob) {
  app->local.local_disks = {disk("A")};
  answer = elevation::ElevationOutcome::Declined;
  // The failed restore is translated into the setup operation ImageToDisk with the same image
  // path. What is handed over is a setup request, not a running job.
  local_pages::local_failed_job_elevation_retry(app->local, elevation::FailedLocalJob{elevation::FailedJobKind::RestoreToDisk, std::nullopt,
                                                                 disk("A"), std::filesystem::path("x.dd")});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation, page_parts::ElevationOperation::ImageToDisk);
  EXPECT_EQ(requests[0].image_path, std::optional<std::filesystem::path>("x.dd"));
  EXPECT_EQ(app->local.local_status_message, "Administrator access was cancelled. The failed job remains stopped.");
  // A declined prompt must not mark the setup as handed off.
  EXPECT_FALSE(app->local.elevation_handed_off);
  // Without a failed job there is nothing to ask for, so no second request is recorded.
  local_pages::local_failed_job_elevation_retry(app->local, std::nullopt);
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(ElevationApp, RestorePageHandsOverItsOwnPaths) {
  app->window.operation = ui::OperationKind::LocalImageToLocalDisk;
  // The image page and the restore page get different paths, so taking the wrong one shows up in
  // the request.
  app->local.setup.image_path = std::filesystem::path("images/for the image page.dd.zstd");
  app->local.pages.restore_image_path = std::filesystem::path("/srv/restore me.dd.zstd");
  app->local.pages.restore_target_file = std::filesystem::path("/srv/out.img");
  local_pages::local_setup_elevation_request(app->local);
  // The target file was already set for the first request but left out of it. This switch is what
  // turns the same page into RestoreFile and adds the destination path.
  app->local.setup.restore_to_regular_file = true;
  local_pages::local_setup_elevation_request(app->local);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].operation, page_parts::ElevationOperation::ImageToDisk);
  EXPECT_EQ(requests[0].image_path, app->local.pages.restore_image_path);
  EXPECT_FALSE(requests[0].destination_path);
  EXPECT_EQ(requests[1].operation, page_parts::ElevationOperation::RestoreFile);
  EXPECT_EQ(requests[1].image_path, app->local.pages.restore_image_path);
  EXPECT_EQ(requests[1].destination_path, app->local.pages.restore_target_file);
}

TEST_F(ElevationApp, RestoredPathsLandOnTheirPages) {
  const std::filesystem::path kDefault = "images/default.dd.zstd";
  // One row per operation, listing where the request's paths must end up. An empty optional means
  // that the field stays unset, and kDefault means that the image path already on the setup page
  // was not overwritten.
  struct Case {
    page_parts::ElevationOperation operation;
    ui::OperationKind kind;
    std::optional<std::filesystem::path> setup_image, source_file, restore_image, restore_target;
  };
  const std::vector<Case> cases = {
      {page_parts::ElevationOperation::DiskToDisk, ui::OperationKind::LocalDiskToLocalDisk, kDefault, "src.img", std::nullopt,
       std::nullopt},
      {page_parts::ElevationOperation::DiskToImage, ui::OperationKind::LocalDiskToLocalImage, "img.dd.zstd", "src.img", std::nullopt,
       std::nullopt},
      {page_parts::ElevationOperation::ImageToDisk, ui::OperationKind::LocalImageToLocalDisk, kDefault, std::nullopt, "img.dd.zstd",
       "dst.img"},
  };
  for (const Case& c : cases) {
    // A new App for each row keeps paths from the row before out of the checks. The services are
    // copied before the assignment destroys the old App, so the fixture's replacements stay in
    // use.
    app = app_create_state(page_parts::AppServices(app->window.services));
    app->local.setup.image_path = kDefault;
    page_parts::ElevationRequest r;
    r.operation = c.operation;
    // The image restore has no source path. The other rows do, and the destination path is given
    // in each row although just the restore page is expected to show it.
    if (c.operation != page_parts::ElevationOperation::ImageToDisk) r.source_path = "src.img";
    r.destination_path = "dst.img";
    r.image_path = "img.dd.zstd";
    app_restore_handoff(*app, r);
    // Restoring starts the inventory worker; it is joined before the next row replaces the App
    // that owns it.
    app->local.local_inventory_worker.join();
    const int op = static_cast<int>(c.operation);
    EXPECT_EQ(app->window.operation, c.kind) << op;
    EXPECT_EQ(app->window.step, ui::WizardStep::Setup) << op;
    EXPECT_EQ(app->local.setup.image_path, c.setup_image) << op;
    EXPECT_EQ(app->local.setup.source_file_path, c.source_file) << op;
    EXPECT_EQ(app->local.pages.restore_image_path, c.restore_image) << op;
    EXPECT_EQ(app->local.pages.restore_target_file, c.restore_target) << op;
    // The whole request is kept as well, including the paths that the row's pages do not take
    // over.
    EXPECT_EQ(app->local.pending_reselection_request, r) << op;
  }
}

}  // namespace
}  // namespace morva::app
