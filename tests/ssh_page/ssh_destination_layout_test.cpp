// labels: unit root
// The destination card's partition preview of a real disk (a loop device
// presented as a USB disk) after the page's transfer rewrote its table: the
// card reads the disk again and shows the new table, not the one it held
// from before the copy.
#include <gtest/gtest.h>

#include "disk/windows_storage.hpp"
#include "ssh_page/destination.hpp"
#include "ssh_page/ssh_page_fixture.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"

namespace morva::ssh_page::test {
namespace {

// Polls until the destination slot settles (at most 10 s); its partition count.
std::optional<std::size_t> destination_partitions(SshPage& page) {
  destination_preview_step(page);
  for (int i = 0; i < 5000 && page.destination_preview.worker; ++i) {
    ssh_worker_events_poll(page);
    std::this_thread::sleep_for(2ms);
  }
  if (page.destination_preview.worker || !page.destination_preview.result) return std::nullopt;
  const auto* preview = std::get_if<browse::PartitionPreview>(&*page.destination_preview.result);
  if (!preview) return std::nullopt;
  return preview->partitions.size();
}

TEST(SshDestinationLayout, ATransferThatRewroteTheTableShowsTheNewTable) {
  MORVA_REQUIRE_ROOT();
  if (!morva::test::have_program("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
  World world;
  const std::filesystem::path file = world.dir / "b.img";
  morva::test::make_sparse_file(file, 64ull << 20);
  ASSERT_TRUE(morva::test::run_ok({"sgdisk", "-n", "1:2048:+16M", file.string()}));
  std::string why;
  auto loop = morva::test::LoopDevice::attach(file, {}, &why);
  ASSERT_TRUE(loop) << why;
  const std::string serial = "NOTICE-LAYOUT-" + std::to_string(::getpid());

  const int status = morva::test::run_in_private_mounts([&] {
    std::string reason;
    morva::test::PresentedDisk b{loop->name(), morva::test::PresentedBus::Usb, serial, "Local B"};
    ASSERT_TRUE(morva::test::present_disks({b}, &reason)) << reason;
    auto listed = disk::windows_disk_inventory();
    ASSERT_TRUE(listed) << listed.error().message();
    SshPage page(world.context, world.services());
    page.saved_transfers_loaded = true;
    for (const auto& d : *listed)
      if (d.serial == serial) page.local_disks = {d};
    ASSERT_EQ(page.local_disks.size(), 1u) << "B is not in the inventory";
    page.local_selection = 0;
    EXPECT_EQ(destination_partitions(page), 1u);

    // What the copy wrote: another table with three partitions.
    ASSERT_TRUE(
        morva::test::run_ok({"sgdisk", "-o", "-n", "1:2048:+8M", "-n", "2:0:+8M", "-n", "3:0:+8M", loop->device()}));
    EXPECT_EQ(destination_partitions(page), 1u) << "the held layout stays while nothing was written by the page";
    ssh_worker_reply_apply(page, reply::TransferFinished{TransferReport{"0123456789abcdef0123456789abcdef", 4096}},
                           SshWorkerKind::Transfer, false);
    EXPECT_EQ(destination_partitions(page), 3u) << "the card still shows the table from before the copy";
  });
  EXPECT_EQ(status, 0) << "the namespace's run failed (its failures are printed above)";
}

}  // namespace
}  // namespace morva::ssh_page::test
