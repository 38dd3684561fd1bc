// labels: root e2e
// resource_lock: sshd_users
#include <gtest/gtest.h>

#include "ssh_jobs/remote_job_rig.hpp"
#include "support/loop_device.hpp"
#include <iostream>
#include "disk/windows_storage.hpp"

namespace morva::ssh_jobs {
namespace {

using namespace test;
constexpr std::uint64_t kMiB = 1u << 20;

TEST(RemoteDiskIdentity, ASerialWithAByteFF) {
  MORVA_REQUIRE_ROOT();
  morva::test::TempDir scratch;
  std::vector<std::uint8_t> source = gpt_bytes(scratch / "disk.raw", 20 * kMiB, 512);
  auto loop = local_disk_attach(scratch / "local.raw", 24 * kMiB);
  ASSERT_TRUE(loop);
  Remote r(source, 512);
  REQUIRE_REMOTE(r);
  std::string why;
  (void)morva::test::presented_destination(scratch.path(), loop->name(), std::string("DST-\xFF-1"), &why);
  auto all = disk::windows_disk_inventory();
  ASSERT_TRUE(all);
  std::optional<disk::LocalDisk> found;
  for (const auto& d : *all) if (d.path.find(loop->name()) != std::string::npos || (d.serial && d.serial->starts_with("DST-"))) { found = d; std::cerr << "path " << d.path << " serial " << d.serial.value_or("-") << "\n"; }
  ASSERT_TRUE(found);
  auto config = r.image_config(ImageFormat::Zstandard, "unused.img.zst");
  config.destination = transfer::DiskDestination{morva::test::local_disk_selection(*found)};
  config.repair_gpt = true;
  const JobRun run = r.h.run(config);
  const auto* outcome = transfer_outcome(run);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().message();
}

}  // namespace
}  // namespace morva::ssh_jobs
