// labels: unit
#include <gtest/gtest.h>

#include <filesystem>

#include "imaging/image_set_replace_plan.hpp"
#include "support/temp_dir.hpp"
#include "transfer/ssh_job_replacement_cleanup.hpp"

namespace morva::transfer {
namespace {

namespace fs = std::filesystem;

// Runs the cleanup on a disk destination, on an image destination without a plan and on one with a
// plan; the first two must succeed and leave the allocated stage folder alone, while the third
// removes the plan's stage and backup folders and keeps the old image's bytes.
TEST(SshJobReplacementCleanup, OnlyAnImageDestinationWithAPlanIsCleaned) {
  test::TempDir dir;
  const fs::path image = fs::canonical(dir.path()) / "a.img.zst";
  test::write_file(image, "old");
  test::write_file(image.string() + ".meta.ini", "meta");
  auto plan = imaging::replacement_directories_allocate(*imaging::replacement_consent_capture(image));
  ASSERT_TRUE(plan);

  EXPECT_TRUE(ssh_job_replacement_cleanup(Destination(DiskDestination{})));
  ImageDestination none{image.string(), imaging::ImageFormat::Zstandard, std::nullopt};
  EXPECT_TRUE(ssh_job_replacement_cleanup(Destination(none)));
  // Success above therefore means there was nothing to do, not that something was deleted.
  EXPECT_TRUE(fs::exists(plan->stage_dir));

  ImageDestination with = none;
  with.replacement_plan = *plan;
  ASSERT_TRUE(ssh_job_replacement_cleanup(Destination(with)));
  EXPECT_FALSE(fs::exists(plan->stage_dir));
  EXPECT_FALSE(fs::exists(plan->backup_dir));
  EXPECT_EQ(test::read_file(image), "old");
}

}  // namespace
}  // namespace morva::transfer
