// labels: unit
#include "elevation/elevation_startup.hpp"

#include <gtest/gtest.h>

namespace morva::elevation {
namespace {

// Feeds one request through handoff_restore_plan once per operation, changing r in place so that
// its paths and destination disk carry over from case to case. The three local operations keep
// only the paths their page uses, although all three paths are set each time. The last case adds a
// setup and expects the disk hint and endpoint in the plan's SSH fields instead of its paths.
TEST(ElevationStartup, RestorePlan) {
  DiskSelectionHint hint{"/dev/sdb", "M", "S", 512, 512, kHintUnknownCode, kHintUnknownCode};
  ElevationRequest r;
  r.source_path = "src";
  r.destination_path = "dst";
  r.image_path = "img";
  r.destination_disk = hint;

  r.operation = ElevationOperation::DiskToDisk;
  auto p = handoff_restore_plan(r, ui::Language::English);
  EXPECT_EQ(p.operation, PageOperation::LocalDiskToLocalDisk);
  EXPECT_EQ(p.source_path, std::optional<std::filesystem::path>("src"));
  EXPECT_EQ(p.destination_path, std::optional<std::filesystem::path>("dst"));
  EXPECT_FALSE(p.image_path);
  // The request is carried whole, "img" included, even though the plan's own image_path is empty.
  EXPECT_EQ(p.reselection, r);
  EXPECT_EQ(p.inventory, RestoreInventory::Local);
  EXPECT_EQ(p.notice, "Setup restored. Refresh disks, review selections, and confirm before starting.");

  r.operation = ElevationOperation::DiskToImage;
  p = handoff_restore_plan(r, ui::Language::English);
  EXPECT_EQ(p.operation, PageOperation::LocalDiskToLocalImage);
  EXPECT_TRUE(p.source_path && p.image_path && !p.destination_path);

  r.operation = ElevationOperation::ImageToDisk;
  p = handoff_restore_plan(r, ui::Language::English);
  EXPECT_EQ(p.operation, PageOperation::LocalImageToLocalDisk);
  EXPECT_TRUE(!p.source_path && p.image_path && p.destination_path);

  // A Spanish setup gives the Spanish notice on an English window; the SSH
  // page gets the endpoint, never a password.
  r.operation = ElevationOperation::RemoteToDisk;
  r.setup = ElevationSetup{};
  r.setup->language = ui::Language::Spanish;
  r.setup->remote_endpoint = RemoteEndpointHint{"host", 2222, "root"};
  p = handoff_restore_plan(r, ui::Language::English);
  EXPECT_EQ(p.operation, PageOperation::RemoteDiskToLocalDisk);
  // r still holds src, dst, img and the disk hint from above, so these empties show that the
  // remote case drops them.
  EXPECT_TRUE(!p.source_path && !p.destination_path && !p.image_path && !p.reselection);
  EXPECT_TRUE(p.ssh_remote_to_disk);
  EXPECT_EQ(p.ssh_destination_hint, hint);
  EXPECT_EQ(p.ssh_host, "host");
  // The numeric port 2222 of the endpoint arrives as text.
  EXPECT_EQ(p.ssh_port, "2222");
  EXPECT_EQ(p.ssh_username, "root");
  EXPECT_EQ(p.inventory, RestoreInventory::SshLocal);
  EXPECT_EQ(p.language, ui::Language::Spanish);
  EXPECT_EQ(p.notice,
            "Configuración restaurada. Vuelva a introducir los datos SSH, actualice los discos y revise antes de iniciar.");
}

}  // namespace
}  // namespace morva::elevation
