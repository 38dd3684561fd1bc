// labels: unit
#include "app/elevation_app.hpp"

#include <gtest/gtest.h>

namespace morva::app {
namespace {

LocalDisk disk(const std::string& serial) {
  LocalDisk d;
  d.path = "/dev/" + serial;
  d.serial = serial;
  d.size_bytes = 1ull << 30;
  d.logical_sector_bytes = 512;
  return d;
}

struct ElevationApp : ::testing::Test {
  void SetUp() override {
    process_state_reset_for_test();
    AppServices s;
    s.inventory = [] { return InventoryResult(InventoryReport{}); };
    s.spawn = [this](const std::string& name, std::function<void()> body) -> Result<std::thread> {
      spawned.push_back(name);
      return std::thread(std::move(body));
    };
    s.elevation_start = [this](const ElevationRequest& r) {
      requests.push_back(r);
      return answer;
    };
    app = app_create_state(std::move(s));
  }
  std::vector<std::string> spawned;
  std::vector<ElevationRequest> requests;
  elevation::ElevationResult<elevation::ElevationOutcome> answer = elevation::ElevationOutcome::Started;
  std::unique_ptr<App> app;
};

TEST_F(ElevationApp, SetupPageMapsTheAppAndAppliesTheOutcome) {
  app->operation = OperationKind::LocalDiskToLocalImage;
  app->local_disks = {disk("A"), disk("B")};
  app->selected_source_disk = 1;
  app->selected_destination_disk = 5;  // outside the inventory: no hint
  app->setup.block_size_mib = 8;
  app->setup.image_format = ImageFormat::Gzip;
  app->setup.read_mode = CopyMode::Full;
  app->ssh.host = " h ";
  app->ssh.port = "22";
  app_setup_elevation_request(*app);
  ASSERT_EQ(requests.size(), 1u);
  const ElevationRequest& r = requests[0];
  EXPECT_EQ(r.operation, ElevationOperation::DiskToImage);
  EXPECT_EQ(r.source_disk->serial, "B");
  EXPECT_FALSE(r.destination_disk);
  EXPECT_EQ(r.image_path, app->setup.image_path);
  EXPECT_EQ(r.setup->block_size_bytes, 8u << 20);
  EXPECT_EQ(r.setup->image_format, elevation::HandoffImageFormat::Gzip);
  EXPECT_EQ(r.setup->read_mode, elevation::HandoffCopyMode::Full);
  EXPECT_EQ(r.setup->remote_endpoint->host, "h");
  EXPECT_TRUE(app->elevation_handed_off);
  EXPECT_EQ(app->local_status_message, "Elevated setup opened. Review the setup and confirm before starting.");

  app->elevation_handed_off = false;
  answer = elevation::ElevationOutcome::AlreadyElevated;
  app_setup_elevation_request(*app);
  EXPECT_TRUE(app->elevation_handed_off);
  EXPECT_EQ(app->pending_reselection_request, requests.back());
  EXPECT_EQ(std::count(spawned.begin(), spawned.end(), "morva-disk-inventory"), 1);
  app->local_inventory_worker.join();

  // The real default outside the program: elevation is unavailable.
  answer = std::unexpected(elevation::ElevationError::unavailable());
  app_setup_elevation_request(*app);
  EXPECT_EQ(app->local_status_message, "Windows elevation is unavailable on this platform");
}

TEST_F(ElevationApp, FailedJobRetryNeverRestartsTheJob) {
  app->local_disks = {disk("A")};
  answer = elevation::ElevationOutcome::Declined;
  app_failed_job_elevation_retry(*app, elevation::FailedLocalJob{elevation::FailedJobKind::RestoreToDisk, std::nullopt,
                                                                 disk("A"), std::filesystem::path("x.dd")});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation, ElevationOperation::ImageToDisk);
  EXPECT_EQ(requests[0].image_path, std::optional<std::filesystem::path>("x.dd"));
  EXPECT_EQ(app->local_status_message, "Administrator access was cancelled. The failed job remains stopped.");
  EXPECT_FALSE(app->elevation_handed_off);
  app_failed_job_elevation_retry(*app, std::nullopt);
  EXPECT_EQ(requests.size(), 1u);
}

}  // namespace
}  // namespace morva::app
