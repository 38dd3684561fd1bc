// labels: unit
#include "disk_list/disk_selection.hpp"
#include "elevation/elevation_setup.hpp"

#include <gtest/gtest.h>

namespace morva::elevation {
namespace {

disk::LocalDisk disk(std::string path, std::optional<std::string> serial, std::optional<std::uint64_t> sector = 512) {
  disk::LocalDisk d;
  d.path = std::move(path);
  d.model = "Model";
  d.serial = std::move(serial);
  d.size_bytes = 1ull << 30;
  d.logical_sector_bytes = sector;
  return d;
}

struct Recorder {
  std::vector<ElevationRequest> requests;
  ElevationResult<ElevationOutcome> answer = ElevationOutcome::Started;
  ElevationStarter starter() {
    return [this](const ElevationRequest& r) {
      requests.push_back(r);
      return answer;
    };
  }
};



TEST(ElevationSetup, HintFromDisk) {
  EXPECT_FALSE(disk_selection_hint_from_disk(disk("/dev/sda", std::nullopt)));
  EXPECT_FALSE(disk_selection_hint_from_disk(disk("/dev/sda", "  ")));
  EXPECT_FALSE(disk_selection_hint_from_disk(disk("/dev/sda", "S", std::nullopt)));
  EXPECT_FALSE(disk_selection_hint_from_disk(disk("/dev/sda", "S", 1ull << 32)));
  disk::LocalDisk d = disk("\\\\.\\PhysicalDrive2", " S1 ", 4096);
  auto plain = disk_selection_hint_from_disk(d);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->serial, " S1 ");
  EXPECT_EQ(plain->path_hint, "\\\\.\\PhysicalDrive2");
  EXPECT_EQ(plain->logical_sector_bytes, 4096u);
  // Without connection information both codes are unknown, so such a disk
  // still matches its own hint after a fresh inventory.
  EXPECT_EQ(plain->connection_bus, kHintUnknownCode);
  EXPECT_EQ(plain->observed_usb_transport, kHintUnknownCode);
  EXPECT_TRUE(page_parts::disk_matches_selection_hint(*plain, false, d));
  d.connection = ConnectionInfo{ConnectionBus::Usb, 5000000, false, UsbTransport::Uas, 1, 2};
  EXPECT_EQ(disk_selection_hint_from_disk(d)->observed_usb_transport, static_cast<std::uint8_t>(UsbTransport::Uas));
  EXPECT_EQ(disk_selection_hint_from_disk(d)->connection_bus, static_cast<std::uint8_t>(ConnectionBus::Usb));
}

TEST(ElevationSetup, OperationAndPathsBySetup) {
  struct Case {
    PageOperation page;
    bool file_source, file_destination;
    std::optional<ElevationOperation> expected;
  };
  const std::vector<Case> cases = {
      {PageOperation::LocalDiskToLocalDisk, false, false, ElevationOperation::DiskToDisk},
      {PageOperation::LocalDiskToLocalImage, false, false, ElevationOperation::DiskToImage},
      {PageOperation::LocalDiskToLocalImage, true, false, ElevationOperation::CreateImage},
      {PageOperation::LocalImageToLocalDisk, false, false, ElevationOperation::ImageToDisk},
      {PageOperation::LocalImageToLocalDisk, false, true, ElevationOperation::RestoreFile},
      {PageOperation::RemoteDiskToLocalDisk, false, false, ElevationOperation::RemoteToDisk},
      {PageOperation::RemoteDiskToLocalImage, false, false, ElevationOperation::RemoteToImage},
      {PageOperation::BrowseImage, false, false, std::nullopt},
      {PageOperation::BrowseDisk, false, false, std::nullopt},
      {PageOperation::RepairOrEditImage, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    ElevationPageSetup page;
    page.operation = c.page;
    page.regular_file_source = c.file_source;
    page.restore_to_regular_file = c.file_destination;
    EXPECT_EQ(setup_elevation_operation(page), c.expected) << static_cast<int>(c.page);
  }

  ElevationPageSetup page;
  page.image_path = "img.dd";
  page.source_file = "src.raw";
  page.restore_image_path = "restore.dd";
  page.restore_output_file = "out.raw";
  page.ssh_form = {" host ", "2222", ""};
  page.language = ui::Language::Spanish;
  page.block_size_mib = 16;
  const auto paths = [&](ElevationOperation op) {
    const ElevationRequest r = elevation_request_from_setup(page, op);
    return std::tuple(r.source_path, r.destination_path, r.image_path);
  };
  using P = std::optional<std::filesystem::path>;
  EXPECT_EQ(paths(ElevationOperation::DiskToImage), std::tuple(P{}, P{}, P{"img.dd"}));
  EXPECT_EQ(paths(ElevationOperation::CreateImage), std::tuple(P{"src.raw"}, P{}, P{"img.dd"}));
  EXPECT_EQ(paths(ElevationOperation::ImageToDisk), std::tuple(P{}, P{}, P{"restore.dd"}));
  EXPECT_EQ(paths(ElevationOperation::RestoreFile), std::tuple(P{}, P{"out.raw"}, P{"restore.dd"}));
  EXPECT_EQ(paths(ElevationOperation::DiskToDisk), std::tuple(P{}, P{}, P{}));

  const ElevationRequest r = elevation_request_from_setup(page, ElevationOperation::DiskToDisk);
  ASSERT_TRUE(r.setup);
  EXPECT_EQ(r.setup->block_size_bytes, 16u << 20);
  EXPECT_EQ(r.setup->language, ui::Language::Spanish);
  EXPECT_EQ(r.setup->remote_endpoint, (RemoteEndpointHint{"host", 2222, std::nullopt}));
  EXPECT_FALSE(r.source_disk);
  page.block_size_mib = 4095;
  EXPECT_EQ(elevation_request_from_setup(page, ElevationOperation::DiskToDisk).setup->block_size_bytes, 4095u << 20);
  page.block_size_mib = 4096;
  const ElevationRequest big = elevation_request_from_setup(page, ElevationOperation::DiskToDisk);
  EXPECT_EQ(big.setup->block_size_bytes, 4294967295u);
  EXPECT_EQ(elevation_request_validate(big).error(), ElevationError::invalid_setup("invalid setup block size"));
}

TEST(ElevationSetup, SetupPageOutcomes) {
  ElevationPageSetup page;
  page.operation = PageOperation::LocalDiskToLocalDisk;
  page.source_disk = disk("/dev/a", "SA");
  page.destination_disk = disk("/dev/b", std::nullopt);

  Recorder rec;
  auto started = setup_elevation_request(page, rec.starter());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status_message, "Elevated setup opened. Review the setup and confirm before starting.");
  EXPECT_TRUE(started->handed_off);
  EXPECT_FALSE(started->start_local_inventory);
  ASSERT_EQ(rec.requests.size(), 1u);
  EXPECT_EQ(rec.requests[0].source_disk->serial, "SA");
  EXPECT_FALSE(rec.requests[0].destination_disk) << "a disk without a usable hint gives none";

  rec.answer = ElevationOutcome::AlreadyElevated;
  auto elevated = setup_elevation_request(page, rec.starter());
  EXPECT_EQ(elevated->status_message, "Administrator access is active. Refreshing disk inventory.");
  EXPECT_TRUE(elevated->handed_off);
  EXPECT_TRUE(elevated->start_local_inventory);
  EXPECT_EQ(elevated->reselection, rec.requests.back());

  for (auto answer : {ElevationResult<ElevationOutcome>(ElevationOutcome::Declined),
                      ElevationResult<ElevationOutcome>(std::unexpected(ElevationError::cancelled()))}) {
    rec.answer = answer;
    page.language = ui::Language::Spanish;
    auto declined = setup_elevation_request(page, rec.starter());
    EXPECT_EQ(declined->status_message, "Se canceló el acceso de administrador. No se inició ninguna operación.");
    EXPECT_FALSE(declined->handed_off);
    page.language = ui::Language::English;
  }

  // A regular file as the image source asks for create_image, which needs no elevation.
  page.operation = PageOperation::LocalDiskToLocalImage;
  page.regular_file_source = true;
  rec.answer = std::unexpected(ElevationError::not_required());
  auto file_source = setup_elevation_request(page, rec.starter());
  EXPECT_EQ(rec.requests.back().operation, ElevationOperation::CreateImage);
  EXPECT_EQ(file_source->status_message, "this operation does not require Windows elevation");

  page.operation = PageOperation::BrowseDisk;
  const std::size_t before = rec.requests.size();
  EXPECT_FALSE(setup_elevation_request(page, rec.starter()));
  EXPECT_EQ(rec.requests.size(), before);
}

TEST(ElevationSetup, FailedJobRetry) {
  ElevationPageSetup page;
  page.image_path = "page.dd";
  const disk::LocalDisk a = disk("/dev/a", "SA");
  const disk::LocalDisk b = disk("/dev/b", "SB");
  struct Case {
    FailedJobKind kind;
    std::optional<ElevationOperation> operation;
    bool source, destination, image;
  };
  const std::vector<Case> cases = {
      {FailedJobKind::DiskImageReplacing, ElevationOperation::DiskToImage, true, false, true},
      {FailedJobKind::DiskImage, ElevationOperation::DiskToImage, true, false, true},
      {FailedJobKind::Clone, ElevationOperation::DiskToDisk, true, true, false},
      {FailedJobKind::RestoreToDisk, ElevationOperation::ImageToDisk, false, true, true},
      {FailedJobKind::Other, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    Recorder rec;
    FailedLocalJob job{c.kind, a, b, std::filesystem::path("job.dd")};
    auto effect = failed_job_elevation_retry(page, job, rec.starter());
    ASSERT_EQ(effect.has_value(), c.operation.has_value());
    if (!c.operation) {
      EXPECT_TRUE(rec.requests.empty());
      continue;
    }
    const ElevationRequest& r = rec.requests.at(0);
    EXPECT_EQ(r.operation, *c.operation);
    EXPECT_EQ(r.source_disk.has_value(), c.source);
    EXPECT_EQ(r.destination_disk.has_value(), c.destination);
    EXPECT_EQ(r.image_path, c.image ? std::optional<std::filesystem::path>("job.dd") : std::nullopt);
    EXPECT_EQ(effect->status_message,
              "Elevated setup opened. The failed job was not restarted; review and confirm before starting.");
    EXPECT_TRUE(effect->handed_off);
  }
  Recorder rec;
  EXPECT_FALSE(failed_job_elevation_retry(page, std::nullopt, rec.starter()));
  rec.answer = ElevationOutcome::AlreadyElevated;
  auto elevated = failed_job_elevation_retry(page, FailedLocalJob{FailedJobKind::Clone, a, b, {}}, rec.starter());
  EXPECT_EQ(elevated->status_message,
            "Administrator access is active. Refreshing inventory; review and confirm before starting again.");
  EXPECT_FALSE(elevated->handed_off);
  EXPECT_TRUE(elevated->start_local_inventory);
  EXPECT_TRUE(elevated->reselection);
  rec.answer = ElevationOutcome::Declined;
  EXPECT_EQ(failed_job_elevation_retry(page, FailedLocalJob{FailedJobKind::Clone, a, b, {}}, rec.starter())->status_message,
            "Administrator access was cancelled. The failed job remains stopped.");
  rec.answer = std::unexpected(ElevationError::handoff_failed("disk full"));
  EXPECT_EQ(failed_job_elevation_retry(page, FailedLocalJob{FailedJobKind::Clone, a, b, {}}, rec.starter())->status_message,
            "elevation handoff failed: disk full");
}

}  // namespace
}  // namespace morva::elevation
