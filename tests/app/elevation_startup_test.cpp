// labels: unit
#include "app/elevation_startup.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "app/handoff_folder.hpp"
#include "platform/elevation_ready_event.hpp"

namespace morva::elevation {
namespace {

TEST(ElevationStartup, FailureText) {
  EXPECT_EQ(elevated_start_failure_text(ElevationError::invalid_setup("handoff argument has no path")),
            "Morva Clone could not restore elevated setup:\ninvalid elevation setup handoff: handoff argument has no path");
  EXPECT_EQ(elevated_start_failure_text(ElevationError::not_required()),
            "Morva Clone could not restore elevated setup:\nthis operation does not require Windows elevation");
}

TEST(ElevationStartup, AcknowledgesOncePerProcess) {
  const std::filesystem::path path = "/x/AppData/Local/MorvaClone/Elevation/handoff-00000000000000aa.json";
  auto event = platform::ready_event_create(handoff_ready_event_name(path));
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_FALSE(elevated_start_acknowledge(std::nullopt)) << "not an elevated start";
  EXPECT_TRUE(elevated_start_acknowledge(path));
  EXPECT_FALSE(elevated_start_acknowledge(path));
  int datagrams = 0;
  char byte;
  while (::recv(event->fd(), &byte, 1, MSG_DONTWAIT) == 1) ++datagrams;
  EXPECT_EQ(datagrams, 1);
}

TEST(ElevationStartup, RestorePlan) {
  DiskSelectionHint hint{"/dev/sdb", "M", "S", 512, 512, std::nullopt, std::nullopt};
  ElevationRequest r;
  r.source_path = "src";
  r.destination_path = "dst";
  r.image_path = "img";
  r.destination_disk = hint;

  r.operation = ElevationOperation::DiskToDisk;
  auto p = handoff_restore_plan(r, Language::English);
  EXPECT_EQ(p.operation, PageOperation::LocalDiskToLocalDisk);
  EXPECT_EQ(p.source_path, std::optional<std::filesystem::path>("src"));
  EXPECT_EQ(p.destination_path, std::optional<std::filesystem::path>("dst"));
  EXPECT_FALSE(p.image_path);
  EXPECT_EQ(p.reselection, r);
  EXPECT_EQ(p.inventory, RestoreInventory::Local);
  EXPECT_EQ(p.notice, "Setup restored. Refresh disks, review selections, and confirm before starting.");

  r.operation = ElevationOperation::DiskToImage;
  p = handoff_restore_plan(r, Language::English);
  EXPECT_EQ(p.operation, PageOperation::LocalDiskToLocalImage);
  EXPECT_TRUE(p.source_path && p.image_path && !p.destination_path);

  r.operation = ElevationOperation::ImageToDisk;
  p = handoff_restore_plan(r, Language::English);
  EXPECT_EQ(p.operation, PageOperation::LocalImageToLocalDisk);
  EXPECT_TRUE(!p.source_path && p.image_path && p.destination_path);

  // A Spanish setup gives the Spanish notice on an English window; the SSH
  // page gets the endpoint, never a password.
  r.operation = ElevationOperation::RemoteToDisk;
  r.setup = ElevationSetup{};
  r.setup->language = Language::Spanish;
  r.setup->remote_endpoint = RemoteEndpointHint{"host", 2222, "root"};
  p = handoff_restore_plan(r, Language::English);
  EXPECT_EQ(p.operation, PageOperation::RemoteDiskToLocalDisk);
  EXPECT_TRUE(!p.source_path && !p.destination_path && !p.image_path && !p.reselection);
  EXPECT_TRUE(p.ssh_remote_to_disk);
  EXPECT_EQ(p.ssh_destination_hint, hint);
  EXPECT_EQ(p.ssh_host, "host");
  EXPECT_EQ(p.ssh_port, "2222");
  EXPECT_EQ(p.ssh_username, "root");
  EXPECT_EQ(p.inventory, RestoreInventory::SshLocal);
  EXPECT_EQ(p.language, Language::Spanish);
  EXPECT_EQ(p.notice,
            "Configuración restaurada. Vuelva a introducir los datos SSH, actualice los discos y revise antes de iniciar.");
}

}  // namespace
}  // namespace morva::elevation
