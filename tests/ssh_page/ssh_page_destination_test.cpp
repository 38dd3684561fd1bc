// Card 3 and the advanced settings of the SSH page: the compression levels and
// the clamped numbers, the USB transport texts, the image set found at a path
// (real folders), a destination locked by another process, the listing and
// automatic choice, the image target texts, and the administrator hand-off
// with a stand-in elevated start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "disk/foreign_lock_holder.hpp"
#include "elevation/handoff_format.hpp"
#include "imaging/image_set_replace_plan.hpp"
#include "ssh_page/destination.hpp"
#include "ssh_page/elevation_handoff.hpp"
#include "ssh_page/ssh_page_fixture.hpp"
#include "ssh_page/transfer_settings.hpp"
#include "support/local_disk_records.hpp"
#include "ui/transfer_choices.hpp"

namespace morva::ssh_page::test {
namespace {

namespace fs = std::filesystem;
using ssh::TransferCompression;

// Checks the destination side of the page without drawing it: settings rules, display texts, the
// image set in a folder, the choice of a local disk and the request handed to an elevated window.
// Much of it runs as tables whose rows give an input and the exact stored or shown result. The
// disk records are made up, but the folders and the lock held by another process are real, so
// those tests depend on the file system and on serials that are unique to this process. The
// hand-off test builds a new page for each outcome, because an accepted hand-off changes what the
// page offers afterwards.
disk::LocalDisk usb_disk(std::string serial, std::string path, bool verified = true) {
  disk::LocalDisk d = morva::test::usb_disk_record(std::move(serial), std::move(path));
  d.usb_identity_verified = verified;
  return d;
}

// Starts from a USB record and overrides kind, verification and connection together. Leaving one
// of them would give a disk that still counts as USB for some of the listing rules.
disk::LocalDisk internal_disk(std::string serial, std::string path) {
  disk::LocalDisk d = usb_disk(std::move(serial), std::move(path));
  d.kind = disk::DiskKind::Internal;
  d.usb_identity_verified = false;
  d.connection = ConnectionInfo{ConnectionBus::Sata, {}, false, {}, {}, {}};
  return d;
}

// A serial no other test or process uses.
std::string private_serial(const std::string& tag) { return "MORVA-DEST-" + tag + "-" + std::to_string(::getpid()); }

// --- advanced settings ------------------------------------------------------------

TEST(SshTransferSettings, ACompressionChangeSetsItsDefaultLevelAndLz4HasOnlyZero) {
  SshTransferSettings s;
  EXPECT_EQ(s.transfer_compression, TransferCompression::Lz4);
  settings_compression_choose(s, TransferCompression::Gzip);
  EXPECT_EQ(s.compression_level, 6);
  // A level set by the user survives choosing the same compression again; only a real change loads
  // the default. Without that difference, reopening the list and picking the current entry would
  // lose the 9.
  s.compression_level = 9;
  settings_compression_choose(s, TransferCompression::Gzip);  // the same one keeps the level
  EXPECT_EQ(s.compression_level, 9);
  settings_compression_choose(s, TransferCompression::Lz4);
  EXPECT_EQ(s.compression_level, 0);
  const ui::CompressionLevelRange lz4 =
      ui::compression_level_range(static_cast<std::uint8_t>(TransferCompression::Lz4));
  EXPECT_EQ(lz4.minimum, lz4.maximum) << "the level field is disabled for LZ4";
  settings_compression_choose(s, TransferCompression::Gzip);
  EXPECT_EQ(s.compression_level, 6);

  // Every compression's range and default.
  struct Case {
    TransferCompression c;
    ui::CompressionLevelRange range;
  } cases[] = {{TransferCompression::Auto, {-7, 22, 1}},
               {TransferCompression::None, {0, 0, 0}},
               {TransferCompression::Gzip, {0, 9, 6}},
               {TransferCompression::Zstd, {-7, 22, 1}},
               {TransferCompression::Lz4, {0, 0, 0}}};
  // Each row differs from the compression chosen before it, starting from Gzip, so every choice is
  // a real change and loads the default.
  for (const auto& c : cases) {
    EXPECT_EQ(ui::compression_level_range(static_cast<std::uint8_t>(c.c)), c.range);
    settings_compression_choose(s, c.c);
    EXPECT_EQ(s.compression_level, c.range.fallback);
    // 100 and -100 lie outside every range in the table, so the clamp must land on the ends: Zstd
    // gives 22 and -7, while None and LZ4 give 0 both times.
    s.compression_level = 100;
    settings_clamp(s);
    EXPECT_EQ(s.compression_level, c.range.maximum);
    s.compression_level = -100;
    settings_clamp(s);
    EXPECT_EQ(s.compression_level, c.range.minimum);
  }
  EXPECT_STREQ(ui::compression_choice_name(3), "Zstandard");
}

TEST(SshTransferSettings, NumbersStayInsideTheirRanges) {
  struct Case {
    // A pointer to the member lets one loop set and read a different field for each row.
    std::uint32_t SshTransferSettings::*member;
    std::uint32_t typed;
    std::uint32_t stored;
  } cases[] = {
      {&SshTransferSettings::interval_seconds, 5000, 3600},
      {&SshTransferSettings::interval_seconds, 0, 1},
      {&SshTransferSettings::interval_mib, 9000, 4096},
      {&SshTransferSettings::block_mib, 0, 1},
      {&SshTransferSettings::block_mib, 65, 64},
      {&SshTransferSettings::block_mib, 3, 3},
      {&SshTransferSettings::prefetch_ram_mib, 10, 64},
      {&SshTransferSettings::prefetch_ram_mib, 501, 500},
      {&SshTransferSettings::remote_buffer_mib, 9999, 512},
      {&SshTransferSettings::remote_buffer_mib, 63, 64},
  };
  // Every row starts from fresh settings, so a stored value can only come from the clamp of that
  // row. 3 for block_mib shows that a value inside the range is left alone.
  for (const auto& c : cases) {
    SshTransferSettings s;
    s.*c.member = c.typed;
    settings_clamp(s);
    EXPECT_EQ(s.*c.member, c.stored) << c.typed;
  }
  SshTransferSettings s;
  // The chunk size is not a plain range. 3 lies between offered sizes and is moved to 4, whereas
  // the block size keeps its 3.
  s.chunk_mib = 3;
  settings_clamp(s);
  EXPECT_EQ(s.chunk_mib, 4u) << "only the offered chunk sizes are kept";
}

TEST(UsbTransportSelector, ClosedTextAndSupportTable) {
  // The same USB connection supports Force Bulk as a source and not as a local destination, so
  // support depends on the side as well as on the bus.
  const std::optional<ConnectionInfo> usb =
      ConnectionInfo{ConnectionBus::Usb, 480000, false, UsbTransport::Uas, {}, {}};
  const std::optional<ConnectionInfo> sata = ConnectionInfo{ConnectionBus::Sata, {}, false, {}, {}, {}};
  struct Case {
    bool possible;
    std::optional<ConnectionInfo> connection;
    bool force_bulk;
    const char* text;
  } cases[] = {
      {true, usb, false, "Auto"},
      {true, usb, true, "Force Bulk"},
      {true, std::nullopt, true, "Force Bulk \u00b7 Unsupported"},  // a remote disk without connection facts
      {true, sata, true, "Force Bulk \u00b7 Unsupported"},
      {false, usb, true, "Force Bulk \u00b7 Unsupported"},  // the local destination never offers it
      {false, usb, false, "Auto"},
  };
  // Support is worked out first and only then turned into text. It matters only when Force Bulk is
  // stored: "Auto" is never marked as unsupported, even on the side that cannot offer it.
  for (const auto& c : cases)
    EXPECT_EQ(ui::usb_transport_closed_text(c.force_bulk, ui::usb_force_bulk_supported(c.possible, c.connection)),
              c.text);
}

// --- the image set at a path ----------------------------------------------------------

void touch(const fs::path& p, const std::string& content = "x") { std::ofstream(p) << content; }

TEST(ImageCompanionFiles, RealFoldersTable) {
  morva::test::TempDir dir;
  const fs::path image = dir.path() / "disk.dd.zstd";

  // Three answers must be kept apart: an error, a success that holds nothing because no file
  // exists, and a success with the list of files a replacement would overwrite. The nested checks
  // below follow from this.
  auto none = imaging::image_companion_files_existing(image);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none) << "nothing exists: no consent, not an empty one";

  touch(fs::path(image.string() + ".meta.ini"));
  // One companion file is enough to make a set, even though the image itself does not exist yet.
  auto meta = imaging::image_companion_files_existing(image);
  ASSERT_TRUE(meta && *meta);
  ASSERT_EQ((*meta)->entries.size(), 1u);
  EXPECT_EQ((*meta)->entries[0].suffix, ".meta.ini");
  EXPECT_FALSE((*meta)->entries[0].identity.empty());
  // The stored folder and image path are canonical, so the expected values must be too; the
  // temporary folder may itself be reached through a link.
  EXPECT_EQ((*meta)->parent, fs::canonical(dir.path()));
  EXPECT_EQ((*meta)->image, fs::canonical(dir.path()) / "disk.dd.zstd");

  // The whole set, in member order whatever the creation order.
  for (const char* s : {".sha256", ".sfdisk", "", ".sha256.txt", ".seek"}) touch(fs::path(image.string() + s));
  // The .meta.ini file is still there from the step before, so six entries are expected although
  // the loop created five.
  auto all = imaging::image_companion_files_existing(image);
  ASSERT_TRUE(all && *all);
  std::vector<std::string> suffixes;
  for (const auto& e : (*all)->entries) suffixes.push_back(e.suffix);
  EXPECT_EQ(suffixes, (std::vector<std::string>{"", ".meta.ini", ".seek", ".sfdisk", ".sha256.txt", ".sha256"}));
  // The identities are the ones the replacement later checks.
  EXPECT_TRUE(imaging::replacement_consent_validate(**all));

  // A linked member refuses the whole set.
  fs::remove(image.string() + ".seek");
  touch(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", image.string() + ".seek");
  auto linked = imaging::image_companion_files_existing(image);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "existing image set contains symlink or non-file");

  // The trailing slash leaves the path without a last part, so there is no name to add the
  // suffixes to.
  auto no_name = imaging::image_companion_files_existing(dir.path().string() + "/");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().message(), "image path has no filename");

  auto missing_parent = imaging::image_companion_files_existing(dir.path() / "absent" / "disk.dd");
  ASSERT_FALSE(missing_parent) << "an unusable parent is an error, not an empty set";
}

// --- the destination list ---------------------------------------------------------------

using SshDestinationCard = SshPageTest;

TEST_F(SshDestinationCard, ADiskLockedByAnotherProcessIsDeselected) {
  const std::string serial = private_serial("lock");
  page->local_disks = {usb_disk(serial, "/dev/sdx")};
  page->local_selection = 0;
  // The first call runs with nobody holding the lock, to show that the drop below is caused by the
  // lock and not by the call itself.
  destination_busy_drop(*page);
  ASSERT_EQ(page->local_selection, 0u) << "a free disk stays selected";
  EXPECT_TRUE(destination_selectable(*page, page->local_disks[0]));
  {
    morva::test::ForeignLockHolder lock(serial);
    // If the other process did not get the lock, the checks that follow would say nothing about a
    // busy disk.
    ASSERT_TRUE(lock.holding());
    destination_busy_drop(*page);
    EXPECT_FALSE(page->local_selection);
    EXPECT_FALSE(destination_selectable(*page, page->local_disks[0]));
    destination_auto_select(*page);
    EXPECT_FALSE(page->local_selection) << "a busy disk is not chosen by itself";
  }
  // The lock ended with the block above. The page stores no busy mark that would have to be
  // cleared; the next selection looks at the lock again.
  destination_auto_select(*page);
  EXPECT_EQ(page->local_selection, 0u) << "free again: the only listed disk is chosen";
}

TEST_F(SshDestinationCard, ListingAutomaticChoiceAndTexts) {
  const ui::Language en = ui::Language::English;
  // One internal disk, show all off: nothing listed, nothing chosen.
  page->local_disks = {internal_disk(private_serial("int"), "/dev/sda")};
  destination_auto_select(*page);
  EXPECT_TRUE(destination_listed(*page).empty());
  EXPECT_FALSE(page->local_selection);
  EXPECT_EQ(destination_combo_text(*page, en), "No disks to select");
  // Show all lists it; it is chosen only when selectable (an internal disk on
  // SATA is not protected by the listing rule, only by its class).
  page->destination.show_all = true;
  // The list holds positions in local_disks, which is also what local_selection stores, so the two
  // can be compared directly.
  EXPECT_EQ(destination_listed(*page), (std::vector<std::size_t>{0}));
  destination_auto_select(*page);
  // The expected value is asked from the selection rule itself, so this line checks that automatic
  // choice and the rule agree, whatever the rule says about this disk.
  EXPECT_EQ(page->local_selection.has_value(), destination_selectable(*page, page->local_disks[0]));
  // Turning show all off drops the internal disk.
  page->local_selection = 0;
  page->destination.show_all = false;
  destination_show_all_changed(*page);
  EXPECT_FALSE(page->local_selection);

  // Two verified USB disks: no automatic choice; an unverified one is not listed.
  page->local_disks = {usb_disk(private_serial("a"), "/dev/sdb"), usb_disk(private_serial("b"), "/dev/sdc"),
                       usb_disk(private_serial("c"), "/dev/sdd", false)};
  // The unverified disk is left out before counting, yet two candidates remain. With more than one
  // the page asks the user, as a guess could overwrite the wrong disk.
  destination_auto_select(*page);
  EXPECT_FALSE(page->local_selection);
  EXPECT_EQ(destination_listed(*page), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(destination_combo_text(*page, en), "Select a destination");
  EXPECT_EQ(destination_combo_text(*page, ui::Language::Spanish), "Seleccione un destino");
  // Not connected: the hint asks for a connection first.
  EXPECT_EQ(destination_hint(*page, en), "Connect to discover remote disks before choosing a local destination.");
}

TEST_F(SshDestinationCard, ImageTargetTexts) {
  const std::string ten = "abcdef.img";                                            // 10 characters
  // One slash, 53 letters, one slash and the 10-character name make 65, one more than the longest
  // path shown whole. The check below guards this sum against a later edit of the name.
  const fs::path long_path = "/" + std::string(63 - ten.size(), 'd') + "/" + ten;  // 65 characters
  ASSERT_EQ(long_path.string().size(), 65u);
  const std::string name63(63, 'n');
  struct Case {
    fs::path path;
    std::string shown;
  } cases[] = {
      {"/images/disk.dd", "/images/disk.dd"},
      {fs::path("/" + std::string(63, 'p')), "/" + std::string(63, 'p')},  // 64: whole
      {long_path, "\u2026/" + ten},
      {fs::path("/" + std::string(10, 'q') + "/" + name63), name63 + "\u2026"},
      {fs::path("/" + std::string(10, 'q') + "/" + name63 + "xyz"), name63 + "\u2026"},
      {fs::path("/" + std::string(70, 'r') + "/"), "/" + std::string(70, 'r') + "/"},  // no name: whole
  };
  // Up to 64 characters are shown whole. A longer path becomes an ellipsis, a slash and the name,
  // if that fits in 64: a 10-character name gives 12. A 63-character name would need 65, so the
  // text is the name's first 63 characters and an ellipsis, which is also the result for 66.
  for (const auto& c : cases) EXPECT_EQ(image_path_display_text(c.path), c.shown) << c.path;

  page->destination.image_format = page_parts::ImageFormat::Raw;
  page->destination.image_path = "/images/disk.dd";
  // The path already ends in .dd, and the new format adds only .lz4 to it instead of repeating
  // .dd.
  image_destination_format_choose(*page, page_parts::ImageFormat::Lz4);
  EXPECT_EQ(*page->destination.image_path, "/images/disk.dd.lz4");
  image_target_chosen(*page, "/other/backup");
  EXPECT_EQ(*page->destination.image_path, "/other/backup.dd.lz4");
  const page_parts::SaveDialogRequest request = image_target_dialog_request(*page, ui::Language::Spanish);
  EXPECT_EQ(request.folder, "/other");
  // The dialog gets the name without the format's extensions. The page adds them again to the
  // answer, so they follow the format and not what was typed.
  EXPECT_EQ(request.proposed_name, "backup");
  EXPECT_EQ(request.filter_name, "Imagen de disco");
  EXPECT_EQ(request.filter_pattern, "lz4");
  EXPECT_EQ(request.all_files_name, "Todos los archivos");
}

// --- the administrator hand-off -----------------------------------------------------------

TEST_F(SshDestinationCard, EachElevationOutcomeAndTheRequestItCarries) {
  using elevation::ElevationError;
  using elevation::ElevationOutcome;
  const std::string serial = private_serial("elev");
  struct Case {
    const char* name;
    // Holds either an outcome or an error. A refusal can arrive as the outcome Declined or as a
    // cancelled error, and both rows expect the same notice.
    elevation::ElevationResult<ElevationOutcome> outcome;
    std::string notice;
    bool requested;
    bool inventory;
  } cases[] = {
      {"already elevated", ElevationOutcome::AlreadyElevated, kElevationActiveNotice, true, true},
      {"opened", ElevationOutcome::Started, kElevationOpenedNotice, true, false},
      {"declined", ElevationOutcome::Declined, kElevationCancelledNotice, false, false},
      {"cancelled", elevation::elevation_fail(ElevationError::cancelled()), kElevationCancelledNotice, false, false},
      {"failed", elevation::elevation_fail(ElevationError::start_failed("pkexec said pw-secret")),
       "could not start elevated window: pkexec said [redacted]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new page for each row, since an accepted hand-off sets a flag on the page that would hide
    // the offer in the next row.
    page = std::make_unique<SshPage>(world.context, world.services());
    page->saved_transfers_loaded = true;
    fill_form(*page);
    page->form.port = "2222";
    page->remote_disks = {remote_disk("/dev/sdr", true, "prefix-fp")};
    page->remote_selection = 0;
    page->local_disks = {usb_disk(serial, "/dev/sdz")};
    page->local_selection = 0;
    page->destination.show_all = true;
    // These settings are chosen to be recognised in the request: 8 MiB must arrive as 8388608
    // bytes, and the switches as explicit values.
    page->settings.block_mib = 8;
    page->settings.repair_gpt = false;
    page->settings.source_usb_transport = imaging::UsbTransportPreference::ForceBulk;
    // Set so that the end of the row can tell whether the outcome left the transfer view open or
    // closed it.
    page->transfer_view = true;
    std::vector<elevation::ElevationRequest> asked;
    // The services are replaced after the page was built and the page still uses them, so it reads
    // them from the shared context at the time of the call. The function returns the outcome of
    // the current row.
    world.context.services.elevation_start = [&](const elevation::ElevationRequest& r) {
      asked.push_back(r);
      return c.outcome;
    };
    int inventories = 0;
    world.context.services.inventory = [&]() -> page_parts::InventoryResult {
      ++inventories;
      // The inventory returns a disk with the same serial, which is what lets the remembered
      // destination be found again after the list is rebuilt.
      return page_parts::InventoryReport{{usb_disk(serial, "/dev/sdz")}, {}};
    };
    ssh_elevation_request_start(*page, ui::Language::English);
    ASSERT_EQ(asked.size(), 1u);
    const elevation::ElevationRequest& r = asked[0];
    EXPECT_EQ(r.operation, elevation::ElevationOperation::RemoteToDisk);
    EXPECT_EQ(r.source_path, fs::path("/dev/sdr"));
    EXPECT_EQ(r.source_identity, "prefix-fp");
    ASSERT_TRUE(r.destination_disk);
    EXPECT_EQ(r.destination_disk->serial, serial);
    // Fields that do not belong to a transfer from a remote disk to a local one stay unset, so the
    // receiving side cannot take them for a choice the user made.
    EXPECT_FALSE(r.destination_path || r.image_path || r.destination_identity || r.image_format || r.source_disk ||
                 r.block_size_bytes);
    ASSERT_TRUE(r.setup && r.setup->remote_endpoint);
    EXPECT_EQ(r.setup->remote_endpoint->host, "server.example");
    EXPECT_EQ(r.setup->remote_endpoint->port, 2222);
    EXPECT_EQ(r.setup->remote_endpoint->username, "alice");
    EXPECT_EQ(r.setup->show_all_destination_disks, true);
    EXPECT_EQ(r.setup->block_size_bytes, 8u << 20);
    EXPECT_EQ(r.setup->repair_gpt, false);
    EXPECT_EQ(r.setup->source_usb_transport_preference, elevation::HandoffUsbPreference::ForceBulk);
    EXPECT_FALSE(r.setup->show_all_source_disks || r.setup->read_mode || r.setup->verify_destination);
    auto json = elevation::elevation_request_write_json(r);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->find("pw-secret"), std::string::npos) << "the hand-off never carries the password";

    EXPECT_EQ(page->notice, c.notice);
    EXPECT_EQ(page->destination.elevation_requested, c.requested);
    // Only a process that is already elevated goes on by itself: it leaves the transfer view,
    // drops the selection and lists the disks again with its present rights.
    if (c.inventory) {
      EXPECT_FALSE(page->transfer_view);
      EXPECT_FALSE(page->local_selection);
      ASSERT_TRUE(ssh_worker_running(*page, SshWorkerKind::DiskRefresh));
      // The selection is empty until the worker's reply is taken, so the drain must come before
      // the selection is checked.
      drain(*page);
      EXPECT_EQ(inventories, 1);
      EXPECT_EQ(page->local_selection, 0u) << "the hinted destination is chosen again";
    } else {
      // When another window was opened or the request came to nothing, this page keeps its view
      // and its selection and starts no work.
      EXPECT_FALSE(page->worker);
      EXPECT_TRUE(page->transfer_view);
      EXPECT_EQ(page->local_selection, 0u);
    }
    // The offers are gone once handed off.
    page->local_disks.clear();
    // An empty list together with a refused inventory is the situation in which the offer appears.
    // It then depends only on whether the hand-off went through, so a declined or failed one can
    // be tried again.
    page->inventory_access_denied = true;
    EXPECT_EQ(destination_inventory_elevation_offered(*page), !c.requested);
    // Both functions hold references to variables of this loop pass, so they are removed before
    // those variables end.
    world.context.services.elevation_start = {};
    world.context.services.inventory = {};
    // Destroyed here and not by the next assignment, which would build the new page while the old
    // one still exists.
    page.reset();
  }
}

TEST_F(SshDestinationCard, BlockSizeOfTheHandOffSaturatesFrom4096Mib) {
  // The size is carried in 32 bits. 4095 MiB is 4293918720 bytes and fits; 4096 MiB is exactly
  // 2^32, which would wrap to 0, so the largest 32-bit value is sent instead.
  for (auto [mib, bytes] : {std::pair<std::uint32_t, std::uint32_t>{1, 1u << 20},
                            {4095, 4095u << 20},
                            {4096, 4294967295u},
                            {9000, 4294967295u}}) {
    // Written directly to the settings without the clamp, whose limit is 64. The conversion
    // therefore has to hold for values the controls would not store.
    page->settings.block_mib = mib;
    EXPECT_EQ(ssh_elevation_request_build(*page).setup->block_size_bytes, bytes) << mib;
  }
}

}  // namespace
}  // namespace morva::ssh_page::test
