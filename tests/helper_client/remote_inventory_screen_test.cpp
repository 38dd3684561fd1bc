// labels: root e2e
// A helper whose inventory lies (a path out of /dev, a size of 2^64 - 1 and a
// sector size of 3) behind a real sshd: the discovery lists only the sound
// disk, the page's log gets one line for the refused one, and the disk count
// is that of the listed disks.
#include <gtest/gtest.h>

#include "helper_client/session_recovery.hpp"
#include "support/fake_helper_script.hpp"
#include "support/remote_source_rig.hpp"
#include "support/ssh_root_login.hpp"
#include "support/temp_dir.hpp"

namespace morva::ssh {
namespace {

std::string disk_json(const std::string& path, const std::string& size, const std::string& sector,
                      const std::string& serial) {
  return "{\"path\":\"" + path + "\",\"size_bytes\":" + size + ",\"logical_sector_bytes\":" + sector +
         ",\"model\":null,\"serial\":\"" + serial + "\",\"source_id\":\"id-" + serial +
         "\",\"prefix_fingerprint\":\"" + std::string(64, 'c') + "\"}";
}

TEST(RemoteInventoryScreen, ALyingInventoryListsOnlyTheSoundDisk) {
  REQUIRE_SSHD();
  test::TempDir dir;
  const std::string inventory = "[" + disk_json("/dev/../../etc/shadow", "18446744073709551615", "3", "LIE") + "," +
                                disk_json("/dev/sdq", "1048576", "512", "GOOD") + "]";
  test::SshRemoteRigOptions options;
  options.root_login = true;
  options.helper = test::fake_helper_path();
  options.session_env = test::fake_helper_env(
      dir.path(), {"expect 6", "reply 0x85 " + test::kFakeHelperCapsNoAes, "expect 3", "reply 0x83 " + inventory,
                   "wait-eof"});
  options.discover = false;
  test::SshRemoteRig rig({}, options);
  ASSERT_TRUE(rig.ok()) << rig.why();

  auto disks = remote_inventory_fetch(rig.session());
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ(disks->at(0).path, "/dev/sdq");
  std::vector<std::string> refused;
  std::optional<uint64_t> completed;
  for (const auto& e : rig.page().take_events()) {
    if (auto* r = std::get_if<progress::InventoryDiskRefused>(&e)) refused.push_back(r->text);
    if (auto* c = std::get_if<progress::InventoryCompleted>(&e)) completed = c->disks;
  }
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "Remote disk refused: /dev/../../etc/shadow (its path is not a plain /dev/ name)"}));
  EXPECT_EQ(completed, 1u);
}

}  // namespace
}  // namespace morva::ssh
