// labels: unit
// The restore page learns on a worker whether the chosen image fits the
// chosen disk: a disk too small for the image's partitions is refused at the
// start with the engine's own text, before the destination is prepared, and a
// disk that holds it goes on to the confirmation.
#include <gtest/gtest.h>

#include <filesystem>

#include "disk/partition_source.hpp"
#include "imaging/image_create.hpp"
#include "local_pages/local_page_frames.hpp"
#include "local_pages/local_setup_start.hpp"
#include "local_pages/restore_fit.hpp"
#include "support/disk_write_fixture.hpp"
#include "support/fake_window_services.hpp"
#include "support/fixtures.hpp"
#include "support/local_disk_records.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::app {
namespace {

namespace fs = std::filesystem;
using morva::test::FakeWorld;

constexpr std::uint64_t kMiB = 1ull << 20;

// A 48 MiB GPT disk file whose one partition ends at 33 MiB, imaged with zstd.
std::string gpt_image(const morva::test::TempDir& dir) {
  const fs::path disk = dir / "source.bin";
  morva::test::make_sparse_file(disk, 48 * kMiB);
  EXPECT_TRUE(morva::test::sgdisk_run(disk, {"-o", "-n", "1:2048:+32M", "-t", "1:8300"}));
  morva::test::pwrite_file(disk.string(), kMiB, morva::test::random_bytes(2 * kMiB, 9));
  auto source = disk::FilePartitionSource::open(disk.string());
  EXPECT_TRUE(source) << source.error().message();
  if (!source) return {};
  imaging::ImageJobContext ctx;
  const fs::path image = dir / "source.dd.zst";
  auto report = imaging::partition_boundary_image_of_source(*source, 512, image, morva::imaging::ImageFormat::Zstandard,
                                                            4 * kMiB, ctx);
  EXPECT_TRUE(report) << report.error().message();
  return image.string();
}

TEST(RestoreFitPage, DiskTooSmallIsRefusedAtTheStartAndALargerOneGoesOn) {
  if (!morva::test::have_program("sgdisk")) GTEST_SKIP() << "no sgdisk";
  morva::test::TempDir dir;
  const std::string image = gpt_image(dir);
  ASSERT_FALSE(image.empty());
  auto world = std::make_shared<FakeWorld>();
  page_parts::AppServices s = morva::test::fake_window_services(world);
  std::vector<disk::LocalDisk> disks = {
      morva::test::usb_disk_record("FIT-A-" + std::to_string(::getpid()), "\\\\.\\PhysicalDrive81"),
      morva::test::usb_disk_record("FIT-B-" + std::to_string(::getpid()), "\\\\.\\PhysicalDrive82")};
  disks[1].size_bytes = 16 * kMiB;
  s.inventory = [&disks]() -> page_parts::InventoryResult { return page_parts::InventoryReport{disks, {}}; };
  morva::test::LocalPageFrames pages(std::move(s));
  local_pages::LocalPages& page = pages.page;
  int assessments = 0;
  page.pages.preparer.assess =
      [&](const disk::LocalDisk&) -> Result<std::optional<local_pages::DestinationOfflinePlan>> {
    ++assessments;
    return std::optional<local_pages::DestinationOfflinePlan>{};
  };
  pages.ui.frames(2);
  ASSERT_TRUE(pages.enter(ui::OperationKind::LocalImageToLocalDisk));
  local_pages::restore_image_pick(page, image);
  ASSERT_TRUE(page.setup.repair_gpt);

  page.selected_restore_destination_disk = 1;
  ASSERT_TRUE(pages.frames_until([&] { return local_pages::restore_fit_current(page) != nullptr; }));
  const imaging::RestoreFit* fit = local_pages::restore_fit_current(page);
  ASSERT_TRUE(fit->refusal);
  const std::string refusal = "target cannot fit the source partitions and GPT metadata";
  EXPECT_EQ(fit->refusal->message(), refusal);
  ASSERT_TRUE(fit->required_bytes);
  EXPECT_GE(*fit->required_bytes, 33 * kMiB);  // the partition ends there
  const std::uint64_t required = *fit->required_bytes;
  local_pages::setup_start_restore_disk(page);
  EXPECT_EQ(page.local_status_message.value_or(""), refusal);
  EXPECT_FALSE(page.pages.pending_request);
  pages.ui.frames(3);
  EXPECT_EQ(assessments, 0);

  // The repair choice is part of the question: without repair the whole
  // image is the boundary, refused with the boundary's text.
  page.setup.repair_gpt = false;
  EXPECT_EQ(local_pages::restore_fit_current(page), nullptr);
  ASSERT_TRUE(pages.frames_until([&] { return local_pages::restore_fit_current(page) != nullptr; }));
  ASSERT_TRUE(local_pages::restore_fit_current(page)->refusal);
  EXPECT_EQ(local_pages::restore_fit_current(page)->refusal->message(),
            "destination cannot fit the selected partition boundary");
  page.setup.repair_gpt = true;

  page.local_status_message.reset();
  page.selected_restore_destination_disk = 0;
  ASSERT_TRUE(pages.frames_until([&] { return local_pages::restore_fit_current(page) != nullptr; }));
  fit = local_pages::restore_fit_current(page);
  EXPECT_FALSE(fit->refusal);
  ASSERT_TRUE(fit->required_bytes);
  EXPECT_EQ(*fit->required_bytes, required);
  local_pages::setup_start_restore_disk(page);
  EXPECT_FALSE(page.local_status_message) << *page.local_status_message;
  ASSERT_TRUE(page.pages.pending_request);
  EXPECT_TRUE(std::holds_alternative<imaging::RestoreToDiskRequest>(*page.pages.pending_request));
}

}  // namespace
}  // namespace morva::app
