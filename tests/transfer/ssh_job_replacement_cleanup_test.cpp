// labels: unit
#include <gtest/gtest.h>

#include <filesystem>

#include "imaging/image_set_replace_plan.hpp"
#include "support/temp_dir.hpp"
#include "transfer/ssh_job_replacement_cleanup.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

TEST(SshJobReplacementCleanup, OnlyAnImageDestinationWithAPlanIsCleaned) {
  test::TempDir dir;
  const fs::path image = fs::canonical(dir.path()) / "a.img.zst";
  test::write_file(image, "old");
  test::write_file(image.string() + ".meta.ini", "meta");
  auto plan = replacement_directories_allocate(*replacement_consent_capture(image));
  ASSERT_TRUE(plan);

  nlohmann::json disk = {{"kind", "disk"}, {"selection", nlohmann::json::object()}};
  EXPECT_TRUE(ssh_job_replacement_cleanup(disk));
  nlohmann::json none = {{"kind", "image"}, {"output_path", image.string()}, {"format", "zstandard"},
                         {"replacement_plan", nullptr}};
  EXPECT_TRUE(ssh_job_replacement_cleanup(none));
  EXPECT_TRUE(fs::exists(plan->stage_dir));

  nlohmann::json with = none;
  with["replacement_plan"] = nlohmann::json::parse(replacement_plan_to_text(*plan));
  ASSERT_TRUE(ssh_job_replacement_cleanup(with));
  EXPECT_FALSE(fs::exists(plan->stage_dir));
  EXPECT_FALSE(fs::exists(plan->backup_dir));
  EXPECT_EQ(test::read_file(image), "old");
}

}  // namespace
}  // namespace morva
