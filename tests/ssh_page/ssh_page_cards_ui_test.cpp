// Card 3 and the advanced settings of the SSH page in headless frames of the
// real window: the image target (format list, save dialog, shown path), the
// compression and level controls, a clamped number, the USB transport rows,
// and the local destination list with its hint and Refresh.
#include <gtest/gtest.h>
#include <imgui.h>

#include "ssh_page/ssh_page_app_fixture.hpp"

namespace morva::app {
namespace {

// Clicks the page's items by their id and reads back the texts and enabled flags recorded for the
// drawn frame. Each test enters the setup of one operation, then either clicks or writes to the
// page's state directly, and draws a few frames before looking, because a change shows only once
// the page is drawn again. Dialogs, inventory and the administrator start are replaced by
// functions on the page's window services, so a click's whole path can be followed without the
// platform's own windows.
class SshPageCardsUi : public test::SshPageAppTest {
 protected:
  SshPageCardsUi() : SshPageAppTest(1000, 2400) {}
  void start(ui::OperationKind operation) {
    app_start(operation);
    ui.frames(*app, 3);
  }

  // The compression combo is drawn only while the section is open, so finding it proves that the
  // click opened the section.
  void open_advanced() {
    ui.click(*app, "ssh-advanced");
    ui.frames(*app, 2);
    ASSERT_TRUE(ui.has("ssh-transfer-compression"));
  }
  // The entries of a combo exist only while its list is open, so the first click must come before
  // the entry can be looked up. A wrong entry id stops the helper here and names itself in the
  // failure.
  void choose(const std::string& combo, const std::string& entry) {
    ui.click(*app, combo);
    ASSERT_TRUE(ui.has(entry)) << entry;
    ui.click(*app, entry);
    ui.frames(*app, 2);
  }
};

TEST_F(SshPageCardsUi, TheImageTargetFollowsTheFormatAndTheDialog) {
  start(ui::OperationKind::RemoteDiskToLocalImage);
  EXPECT_TRUE(ui.record.has_text("3  Local image destination"));
  EXPECT_EQ(ui.item("ssh-image-format").text, "Zstandard (.dd.zstd)");
  EXPECT_EQ(ui.item("ssh-image-target").text, "No image target selected");
  choose("ssh-image-format", "ssh-image-format-lz4");
  EXPECT_EQ(app->ssh.destination.image_format, page_parts::ImageFormat::Lz4);
  EXPECT_EQ(ui.item("ssh-image-format").text, "LZ4 (.dd.lz4)");

  std::vector<page_parts::SaveDialogRequest> asked;
  app->ssh.window.services.save_dialog =
      [&](const page_parts::SaveDialogRequest& r) -> Result<std::optional<std::filesystem::path>> {
    // The request is kept so that the test can see what the page asked for, and the answer is a
    // path without an extension. The page adds the one of the chosen format, which gives
    // backup.dd.lz4.
    asked.push_back(r);
    return std::optional<std::filesystem::path>("/srv/images/backup");
  };
  ui.click(*app, "ssh-choose-image-target");
  ui.frames(*app, 2);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].filter_name, "Disk image");
  EXPECT_EQ(asked[0].filter_pattern, "lz4");
  EXPECT_EQ(asked[0].all_files_name, "All files");
  EXPECT_EQ(ui.item("ssh-image-target").text, "/srv/images/backup.dd.lz4");
  // A format change replaces the whole double extension of a target already chosen: .dd.lz4
  // becomes .dd, not .dd.lz4.dd.
  choose("ssh-image-format", "ssh-image-format-dd");
  EXPECT_EQ(ui.item("ssh-image-target").text, "/srv/images/backup.dd");
  // A cancelled dialog changes nothing.
  app->ssh.window.services.save_dialog =
      [](const page_parts::SaveDialogRequest&) -> Result<std::optional<std::filesystem::path>> {
    // A success that holds no path means the user closed the dialog, which is different from a
    // failed dialog. The target chosen before must stay.
    return std::optional<std::filesystem::path>();
  };
  ui.click(*app, "ssh-choose-image-target");
  ui.frames(*app, 2);
  EXPECT_EQ(ui.item("ssh-image-target").text, "/srv/images/backup.dd");

  // The card in Spanish.
  app->ssh.destination.image_path.reset();
  app->window.language = ui::Language::Spanish;
  ui.frames(*app, 2);
  EXPECT_TRUE(ui.record.has_text("3  Destino de imagen local"));
  EXPECT_TRUE(ui.record.has_text("Formato de imagen"));
  EXPECT_EQ(ui.item("ssh-image-target").text, "No se seleccionó destino de imagen");
  EXPECT_EQ(ui.item("ssh-choose-image-target").text, "Elegir destino\u2026");
}

TEST_F(SshPageCardsUi, CompressionLevelsClampedNumbersAndUsbRowsOfAnImageTransfer) {
  start(ui::OperationKind::RemoteDiskToLocalImage);
  open_advanced();
  EXPECT_EQ(ui.item("ssh-transfer-compression").text, "LZ4");
  // LZ4 has the single level 0, so there is nothing to choose and the control is off.
  EXPECT_FALSE(ui.item("ssh-compression-level").enabled);
  EXPECT_FALSE(ui.record.has_text("Auto compares raw and Zstandard on the first chunk."));
  // The entry ids end in the number of the compression: 0 is Auto, 2 is Gzip and 4 is LZ4.
  choose("ssh-transfer-compression", "ssh-transfer-compression-2");
  EXPECT_EQ(ui.item("ssh-transfer-compression").text, "Gzip");
  EXPECT_EQ(ui.item("ssh-compression-level").text, "Level 6");
  EXPECT_TRUE(ui.item("ssh-compression-level").enabled);
  choose("ssh-transfer-compression", "ssh-transfer-compression-4");
  EXPECT_EQ(ui.item("ssh-compression-level").text, "Level 0");
  EXPECT_FALSE(ui.item("ssh-compression-level").enabled);
  // Passing through LZ4 set the level to 0. Choosing Gzip again must bring back its default of 6
  // and not keep that 0.
  choose("ssh-transfer-compression", "ssh-transfer-compression-2");
  EXPECT_EQ(app->ssh.settings.compression_level, 6);
  choose("ssh-transfer-compression", "ssh-transfer-compression-0");
  EXPECT_TRUE(ui.record.has_text("Auto compares raw and Zstandard on the first chunk."));
  choose("ssh-transfer-chunk", "ssh-transfer-chunk-16");
  EXPECT_EQ(app->ssh.settings.chunk_mib, 16u);

  // A number typed past its bound is stored at the bound.
  app->ssh.settings.interval_seconds = 5000;
  ui.frames(*app, 2);
  EXPECT_EQ(app->ssh.settings.interval_seconds, 3600u);
  EXPECT_EQ(ui.item("ssh-interval-seconds").text, "3600 s");

  // Decoded verification keeps its value while greyed out.
  app->ssh.settings.verify_decoded_contents = true;
  app->ssh.settings.hash_image = false;
  ui.frames(*app, 2);
  EXPECT_FALSE(ui.item("ssh-verify-decoded").enabled);
  EXPECT_TRUE(app->ssh.settings.verify_decoded_contents);

  // No source selected: a stored Force Bulk shows as unsupported; an image
  // transfer has no destination row.
  app->ssh.settings.source_usb_transport = imaging::UsbTransportPreference::ForceBulk;
  ui.frames(*app, 2);
  EXPECT_EQ(ui.item("ssh-source-usb-transport").text, "Force Bulk \u00b7 Unsupported");
  EXPECT_TRUE(ui.record.has_text("Force Bulk unsupported for this platform or unverified USB device."));
  EXPECT_FALSE(ui.has("ssh-destination-usb-transport"));
  EXPECT_TRUE(ui.has("ssh-interval-mib"));
}

TEST_F(SshPageCardsUi, TheLocalDestinationListHintRefreshAndItsUsbRow) {
  start(ui::OperationKind::RemoteDiskToLocalDisk);
  EXPECT_TRUE(ui.record.has_text("3  Local destination disk"));
  EXPECT_EQ(ui.item("ssh-local-destination").text, "No disks to select");
  EXPECT_EQ(ui.item("ssh-destination-hint").text,
            "Connect to discover remote disks before choosing a local destination.");
  // Refresh runs the page's own inventory in its slot, and is off while the
  // slot is taken.
  const int before = world_->inventories.load();
  EXPECT_TRUE(ui.item("ssh-destination-refresh").enabled);
  // The wait that follows needs both conditions. A free slot alone would also be true before the
  // worker has started, and a changed count alone could be seen before the page has taken the
  // reply.
  ui.click(*app, "ssh-destination-refresh");

  (void)frames_until([&] { return !app->ssh.worker && world_->inventories.load() != before; });
  EXPECT_GT(world_->inventories.load(), before);
  {
    // The worker holds a reference to this latch, so the worker must have ended before the block
    // does. That is why the latch is released and the slot awaited inside the block.
    ssh_page::test::Latch held;
    // The worker is of another kind than the disk refresh on purpose: there is one slot for all
    // kinds, so any running worker turns Refresh off.
    ASSERT_TRUE(
        ssh_page::ssh_worker_start(app->ssh, ssh_page::SshWorkerKind::SavedState, "morva-ssh-transfer",
                                   [&](const ssh_page::WorkerTools&) -> std::optional<ssh_page::SshWorkerReply> {
                                     held.wait();
                                     return std::nullopt;
                                   }));
    ui.frames(*app, 2);
    EXPECT_FALSE(ui.item("ssh-destination-refresh").enabled) << "off while another worker holds the slot";
    held.release();
    (void)frames_until([&] { return !app->ssh.worker; });
    ui.frames(*app, 2);
    EXPECT_TRUE(ui.item("ssh-destination-refresh").enabled);
  }
  ui.frames(*app, 2);
  // The inventory did deliver a disk, so the empty combo comes from the listing rule and not from
  // a missing reply.
  EXPECT_FALSE(app->ssh.local_disks.empty());
  EXPECT_EQ(ui.item("ssh-local-destination").text, "No disks to select") << "an unverified disk is not listed";

  // One verified USB disk is chosen by itself.
  app->ssh.local_disks = {test::usb_flash_disk("MORVA-CARD-" + std::to_string(::getpid()), "/dev/sdq")};
  ui.frames(*app, 3);
  ASSERT_EQ(app->ssh.local_selection, 0u);
  EXPECT_TRUE(ui.item("ssh-local-destination").text.starts_with("Flash")) << ui.item("ssh-local-destination").text;
  EXPECT_FALSE(ui.has("ssh-destination-hint"));
  open_advanced();
  EXPECT_FALSE(ui.has("ssh-interval-mib")) << "checkpoints belong to an image transfer";
  ASSERT_TRUE(ui.has("ssh-destination-usb-transport"));
  EXPECT_EQ(ui.item("ssh-destination-usb-transport").text, "Auto");
  ui.click(*app, "ssh-destination-usb-transport");
  // The entry stays visible but cannot be chosen, unlike the checkpoint interval, which is left
  // out completely for a disk transfer.
  ASSERT_TRUE(ui.has("ssh-destination-usb-transport-force-bulk"));
  EXPECT_FALSE(ui.item("ssh-destination-usb-transport-force-bulk").enabled)
      << "the local destination never offers Force Bulk";
}

TEST_F(SshPageCardsUi, EachAdministratorButtonHandsTheSetupOver) {
  start(ui::OperationKind::RemoteDiskToLocalDisk);
  std::vector<elevation::ElevationRequest> asked;
  // Records the request and answers that an elevated window was started, so no real prompt
  // appears.
  app->ssh.window.services.elevation_start = [&](const elevation::ElevationRequest& r) {
    asked.push_back(r);
    return elevation::ElevationResult<elevation::ElevationOutcome>(elevation::ElevationOutcome::Started);
  };
  app->ssh.form.host = "server.example";
  app->ssh.form.username = "alice";
  app->ssh.form.password = "Typed-Password-3";

  // An inventory refused for permission offers "Continue with Windows administrator access".
  app->ssh.window.services.inventory = []() -> page_parts::InventoryResult {
    return fail(ErrorKind::PermissionDenied, "Permission denied");
  };
  ui.frames(*app, 2);  // the filled form moves the cards
  // The button is offered only after an inventory was refused for permission; a filled form alone
  // does not bring it up.
  EXPECT_FALSE(ui.has("ssh-destination-elevate"));
  ui.click(*app, "ssh-destination-refresh");
  (void)frames_until([&] { return ui.has("ssh-destination-elevate"); });
  ASSERT_TRUE(ui.has("ssh-destination-elevate"));
  EXPECT_EQ(ui.item("ssh-destination-elevate").text, "Continue with Windows administrator access");
  ui.click(*app, "ssh-destination-elevate");
  ui.frames(*app, 2);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].operation, elevation::ElevationOperation::RemoteToDisk);
  EXPECT_FALSE(asked[0].destination_disk) << "nothing was selected";
  ASSERT_TRUE(asked[0].setup && asked[0].setup->remote_endpoint);
  EXPECT_EQ(asked[0].setup->remote_endpoint->host, "server.example");
  // The request is checked in its written form, since that text is what leaves this window. Host
  // and user name travel with it, the password does not.
  auto json = elevation::elevation_request_write_json(asked[0]);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("Typed-Password"), std::string::npos);
  EXPECT_EQ(app->ssh.notice, "Elevated setup opened. Re-enter SSH details and review before starting.");
  EXPECT_FALSE(ui.has("ssh-destination-elevate")) << "one hand-off per page";

  // A destination preview refused for permission offers the retry, with the
  // disk's hint in the request.
  app->ssh.destination.elevation_requested = false;
  const disk::LocalDisk disk = test::usb_flash_disk("MORVA-RETRY-" + std::to_string(::getpid()), "/dev/sdp");
  app->ssh.local_disks = {disk};
  app->ssh.local_selection = 0;
  auto& slot = app->ssh.destination_preview;
  // The stored failure counts for the selected disk only if its key matches, so the key is made
  // from that same disk.
  slot.key = page_parts::local_preview_key(disk);
  slot.result = page_parts::PreviewFailure{page_parts::PreviewErrorClass::AccessDenied, "Permission denied"};
  ui.frames(*app, 2);
  ASSERT_TRUE(ui.has("ssh-retry-destination-preview-elevated"));
  EXPECT_TRUE(ui.record.has_text("Partition layout access denied; see Log for the error."));
  ui.click(*app, "ssh-retry-destination-preview-elevated");
  ui.frames(*app, 2);
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(asked[1].destination_disk);
  // The disk is handed over by its serial as well, so that the new window can find the same disk
  // and not just the same path.
  EXPECT_EQ(asked[1].destination_disk->serial, disk.serial);
  EXPECT_FALSE(ui.has("ssh-retry-destination-preview-elevated"));
}

}  // namespace
}  // namespace morva::app
