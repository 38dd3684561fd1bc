// labels: unit
// The partition layout panel drawn headless in every state and both
// languages, the preview slot's polling rules, and the setup page's preview
// with its administrator retry.
#include "disk_list/partition_layout_panel.hpp"

#include <gtest/gtest.h>

#include "local_pages/elevation_offer.hpp"
#include "local_pages/local_previews.hpp"
#include "disk_list/partition_preview_slot.hpp"
#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_texts.hpp"
#include "local_pages/local_page_frames.hpp"
#include "support/fake_window_services.hpp"
#include "support/local_disk_records.hpp"
#include "support/headless_frames.hpp"

namespace morva::app {
namespace {


// Holds one headless ImGui session and the items recorded from the latest draw. Successive draws
// share the ImGui state, which is what lets a popup opened in one frame still be there in the
// next.
struct PanelFrame {
  morva::test::HeadlessFrames ui;
  // Draws the panel alone in a window of the given width.
  void draw(ui::Language l, const page_parts::PreviewSlot& slot, std::uint64_t capacity, bool show_required, std::uint64_t required,
            bool source, float width = 700) {
    // Without this, text() could find an item left from an earlier draw, and the checks that
    // something is absent or that exactly one item was drawn would mean nothing.
    ui.record.items.clear();
    ui::record_into(&ui.record);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, 600));
    ImGui::Begin("panel");
    page_parts::partition_layout_panel(l, slot, capacity, show_required, required, source);
    ImGui::End();
    ImGui::Render();
    // Recording is on only between the two record_into calls, so the list holds what this frame
    // drew and nothing that runs afterwards.
    ui::record_into(nullptr);
  }
  // Matches the whole text and returns the first hit, or nullptr. The pointer goes into
  // record.items, so it is good only until the next draw clears that list; check an item before
  // drawing again.
  const ui::DrawnItem* text(std::string_view t) const {
    for (const auto& i : ui.record.items)
      if (i.text == t) return &i;
    return nullptr;
  }
};

// The two keys together choose the message. Neither set means no disk is selected; asked "b" while
// scanning "a", or with no scan at all, shows the stopping text; asked "b" while scanning "b"
// shows the reading text.
page_parts::PreviewSlot pending(std::optional<std::string> asked, std::optional<std::string> scanning) {
  page_parts::PreviewSlot s;
  s.kind = page_parts::PreviewSlot::Kind::Pending;
  s.asked_for = std::move(asked);
  s.scanning = std::move(scanning);
  return s;
}

// The reason is the number the panel switches on: 0 is an invalid table, 1 is unavailable and 2 is
// access denied.
page_parts::PreviewSlot failed(std::uint8_t reason) {
  page_parts::PreviewSlot s;
  s.kind = page_parts::PreviewSlot::Kind::Failed;
  s.failure = reason;
  return s;
}

// Builds a finished GPT preview. The health number is cast straight to the backup status, so
// callers pass 0 to 5, the range covered by BackupHealthTexts. Any number of partitions can be
// asked for, because the three sample rows repeat.
page_parts::PreviewSlot ready_gpt(std::uint8_t health, std::size_t partitions = 3) {
  page_parts::PreviewSlot s;
  s.kind = page_parts::PreviewSlot::Kind::Ready;
  // 40 MiB is deliberately different from the 64 MiB capacity most tests pass, so the header's
  // disk size and planned size cannot be mistaken for each other.
  s.preview.planned_copy_end = 40ull << 20;
  s.preview.table_kind = browse::PreviewTableKind::Gpt;
  s.preview.gpt_backup = static_cast<browse::GptBackupStatus>(health);
  s.preview.gpt_disk_guid = "12345678-9abc-def0-1122-334455667788";
  // Each row takes a different path through the table: an ext4 volume that needs recovery, an
  // unknown and unnamed one with an unsupported status, and a supported one whose name is empty.
  const browse::PreviewPartition rows[] = {
      {.device_name = "\\\\.\\PhysicalDrive2:Partition1", .filesystem = "ext4*", .status = "Journal recovery required",
       .name = "root", .number = 1, .length_bytes = 8ull << 20},
      {.device_name = "\\\\.\\PhysicalDrive2:Partition2", .filesystem = "unknown",
       .status = "Unsupported for read-only browsing: Unknown", .name = "UNNAMED", .number = 2,
       .length_bytes = 4ull << 20},
      {.device_name = "\\\\.\\PhysicalDrive2:Partition3", .filesystem = "NTFS",
       .status = "Supported for read-only browsing", .name = "", .number = 3, .length_bytes = 2ull << 20},
  };
  // With nine partitions the index wraps, so each sample row appears three times; with zero the
  // list stays empty.
  for (std::size_t i = 0; i < partitions; ++i) s.preview.partitions.push_back(rows[i % 3]);
  return s;
}

TEST(PartitionLayoutPanel, PendingAndFailedStates) {
  struct Case {
    const char* name;
    page_parts::PreviewSlot slot;
    const char* english;
    const char* spanish;
    std::optional<ui::Rgb> colour;
  };
  const std::vector<Case> cases = {
      {"nothing asked", pending({}, {}), "Partition preview unavailable until a verified disk is selected.",
       "La vista previa estará disponible al seleccionar un disco verificado.", {}},
      {"another disk scanning", pending("b", "a"), "Stopping previous disk scan\u2026",
       "Deteniendo el análisis anterior\u2026", {}},
      {"no scan yet", pending("b", {}), "Stopping previous disk scan\u2026", "Deteniendo el análisis anterior\u2026",
       {}},
      {"reading", pending("b", "b"), "Reading partition layout\u2026", "Leyendo la tabla de particiones\u2026", {}},
      {"invalid table", failed(0), "Invalid partition table.", "Tabla de particiones no válida.",
       ui::colour::kErrorText},
      {"unavailable", failed(1), "Partition layout unavailable; see Log for the error.",
       "Distribución de particiones no disponible; consulte el error en el registro.", ui::colour::kWarningText},
      {"access denied", failed(2), "Partition layout access denied; see Log for the error.",
       "Acceso a la distribución de particiones denegado; consulte el registro.", ui::colour::kWarningText},
  };
  PanelFrame f;
  for (const auto& c : cases) {
    for (ui::Language l : {ui::Language::English, ui::Language::Spanish}) {
      SCOPED_TRACE(std::string(c.name) + (l == ui::Language::Spanish ? " es" : " en"));
      f.draw(l, c.slot, 64ull << 20, false, 0, true);
      const char* want = l == ui::Language::English ? c.english : c.spanish;
      const auto* item = f.text(want);
      ASSERT_NE(item, nullptr);
      // An empty optional means the item was recorded with no colour of its own, which is how the
      // pending texts are told from the red and amber failures.
      EXPECT_EQ(item->text_colour, c.colour);
      // The message must be the only item. A size header or table beside it would raise the count,
      // even though a 64 MiB capacity is passed in.
      EXPECT_EQ(f.ui.record.items.size(), 1u);
    }
  }
}

TEST(PartitionLayoutPanel, ReadyGptInBothLanguages) {
  PanelFrame f;
  struct Lang {
    ui::Language l;
    const char* header;
    const char* backup;
    const char* columns[4];
    const char* unknown;
    const char* unnamed;
    const char* browsing;
    const char* recovery;
    const char* hover;
  };
  // Expected sizes come from the same formatter the panel's text uses, so this test checks where a
  // size appears and not how it is written.
  const std::string size = page_parts::format_byte_size(64ull << 20);
  const std::string planned = page_parts::format_byte_size(40ull << 20);
  const std::vector<Lang> langs = {
      {ui::Language::English, "Disk", "\u00b7 Backup: Not at end", {"Partition", "Filesystem", "Name", "Size"}, "Unknown",
       "Unnamed", "Browsing: ", "Journal recovery required",
       "To clone is the engine-planned address range; fast mode may transfer fewer bytes when unused regions are "
       "skipped."},
      {ui::Language::Spanish, "Disco", "\u00b7 Respaldo: No está al final",
       {"Partición", "Sistema de archivos", "Nombre", "Tamaño"}, "Desconocido", "Sin nombre", "Exploración: ",
       "Se requiere recuperar el diario",
       "Para copiar es el rango de direcciones planificado por el motor; el modo rápido puede transferir menos bytes "
       "al omitir regiones sin uso."},
  };
  for (const auto& g : langs) {
    SCOPED_TRACE(g.header);
    f.draw(g.l, ready_gpt(1), 64ull << 20, false, 0, true);
    const std::string to_clone = g.l == ui::Language::English ? "To clone" : "Para copiar";
    // One recorded item carries both sizes, joined by two spaces, a middle dot and a space. The
    // whole string must match, spacing included.
    const auto* header = f.text(std::string(g.header) + ": " + size + "  \u00b7  " + to_clone + ": " + planned);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->hover, g.hover);
    ASSERT_NE(f.text("GPT"), nullptr);
    const auto* backup = f.text(g.backup);
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(backup->text_colour, ui::colour::kWarningText);
    ASSERT_TRUE(f.ui.has("disk-guid"));
    EXPECT_EQ(f.ui.item("disk-guid").text, "\u00b7 GUID: 12345678-9abc-def0-1122-334455667788");
    const float widths[] = {96, 108, 200, 88};
    // Headings are fitted to their column like any other cell, so the expected text goes through
    // partition_cell_text too. These widths have to agree with the panel's columns, or a shortened
    // heading will not be found.
    for (int c = 0; c < 4; ++c) EXPECT_NE(f.text(page_parts::partition_cell_text(g.columns[c], widths[c])), nullptr) << g.columns[c];
    const auto* recovery = f.text("ext4*");
    ASSERT_NE(recovery, nullptr);
    // The hover on "ext4*" is in the interface language, while the "Browsing: " line checked below
    // keeps the preview's own English status after a translated prefix.
    EXPECT_EQ(recovery->hover, g.recovery);
    EXPECT_NE(f.text(g.unknown), nullptr);
    EXPECT_NE(f.text(g.unnamed), nullptr);   // "UNNAMED" and an empty name
    EXPECT_NE(f.text("root"), nullptr);
    EXPECT_NE(f.text(std::string(g.browsing) + "Journal recovery required"), nullptr);
    EXPECT_NE(f.text(std::string(g.browsing) + "Unsupported for read-only browsing: Unknown"), nullptr);
    // A supported partition gets no browsing line. Only the rows whose status tells the user
    // something, here the first two, add one.
    EXPECT_EQ(f.text(std::string(g.browsing) + "Supported for read-only browsing"), nullptr);
    EXPECT_EQ(f.text(g.l == ui::Language::English ? "Additional partitions are omitted from this preview."
                                              : "Se omiten las particiones adicionales en esta vista previa."),
              nullptr);
  }
  // A device name longer than the column shows the partition's number, with
  // its whole text as the hover.
  f.draw(ui::Language::English, ready_gpt(0), 64ull << 20, false, 0, true);
  // The shortened form of the device name must not appear either: the panel swaps the whole name
  // for the number instead of showing a cut path.
  EXPECT_EQ(f.text(page_parts::partition_cell_text("\\\\.\\PhysicalDrive2:Partition1", 96)), nullptr);
  const auto* number = f.text("1");
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->hover, "\\\\.\\PhysicalDrive2:Partition1");
  EXPECT_NE(f.text("\u00b7 Backup: Valid"), nullptr);
  EXPECT_EQ(f.text("\u00b7 Backup: Valid")->text_colour, std::nullopt);
}

// Runs through the six backup states. Only a corrupted backup uses the error colour; a valid one
// has no colour and the other four use the warning colour.
TEST(PartitionLayoutPanel, BackupHealthTexts) {
  struct Case {
    std::uint8_t health;
    const char* english;
    const char* spanish;
    std::optional<ui::Rgb> colour;
  };
  const std::vector<Case> cases = {{0, "Valid", "Válida", std::nullopt},
                                   {1, "Not at end", "No está al final", ui::colour::kWarningText},
                                   {2, "Mismatch", "No coincide", ui::colour::kWarningText},
                                   {3, "Corrupted", "Dañada", ui::colour::kErrorText},
                                   {4, "Missing", "No encontrada", ui::colour::kWarningText},
                                   {5, "Unable to check", "No se pudo comprobar", ui::colour::kWarningText}};
  PanelFrame f;
  for (const auto& c : cases) {
    f.draw(ui::Language::English, ready_gpt(c.health), 1 << 30, false, 0, true);
    const auto* en = f.text(std::string("\u00b7 Backup: ") + c.english);
    ASSERT_NE(en, nullptr) << c.english;
    EXPECT_EQ(en->text_colour, c.colour);
    f.draw(ui::Language::Spanish, ready_gpt(c.health), 1 << 30, false, 0, true);
    EXPECT_NE(f.text(std::string("\u00b7 Respaldo: ") + c.spanish), nullptr) << c.spanish;
  }
}

TEST(PartitionLayoutPanel, DestinationMbrNoTableAndManyPartitions) {
  PanelFrame f;
  const std::string size = page_parts::format_byte_size(64ull << 20);
  // A destination shows what it must hold, never the planned range.
  f.draw(ui::Language::English, ready_gpt(0), 64ull << 20, true, 10ull << 20, false);
  EXPECT_NE(f.text("Disk: " + size + "  \u00b7  Required: " + page_parts::format_byte_size(10ull << 20)), nullptr);
  f.draw(ui::Language::Spanish, ready_gpt(0), 64ull << 20, true, 10ull << 20, false);
  EXPECT_NE(f.text("Disco: " + size + "  \u00b7  Necesario: " + page_parts::format_byte_size(10ull << 20)), nullptr);
  // Neither the required size nor the source flag is set here, so the header is the disk size
  // alone, although the preview still holds a 40 MiB planned range.
  f.draw(ui::Language::English, ready_gpt(0), 64ull << 20, false, 0, false);
  EXPECT_NE(f.text("Disk: " + size), nullptr);

  page_parts::PreviewSlot mbr = ready_gpt(0);
  // Only the table kind and the GUID change. The backup status left by ready_gpt is still set, so
  // the loop below proves that the kind, not a missing status, keeps the backup line off an MBR
  // disk.
  mbr.preview.table_kind = browse::PreviewTableKind::Mbr;
  mbr.preview.gpt_disk_guid.reset();
  f.draw(ui::Language::English, mbr, 64ull << 20, false, 0, true);
  EXPECT_NE(f.text("MBR"), nullptr);
  EXPECT_FALSE(f.ui.has("disk-guid"));
  for (const auto& i : f.ui.record.items) EXPECT_EQ(i.text.find("Backup"), std::string::npos);

  page_parts::PreviewSlot none = ready_gpt(0, 0);
  none.preview.table_kind = browse::PreviewTableKind::None;
  for (ui::Language l : {ui::Language::English, ui::Language::Spanish}) {
    f.draw(l, none, 64ull << 20, false, 0, true);
    EXPECT_NE(f.text(l == ui::Language::English ? "No partition table." : "Sin tabla de particiones."), nullptr);
    // Without a table the column headings go as well, so the message is not followed by an empty
    // grid.
    EXPECT_EQ(f.text(l == ui::Language::English ? "Partition" : "Partición"), nullptr);
  }

  for (ui::Language l : {ui::Language::English, ui::Language::Spanish}) {
    // Nine is one more than the eight rows the table draws, the smallest count that brings up the
    // omission note.
    f.draw(l, ready_gpt(0, 9), 64ull << 20, false, 0, true);
    EXPECT_NE(f.text(l == ui::Language::English ? "Additional partitions are omitted from this preview."
                                            : "Se omiten las particiones adicionales en esta vista previa."),
              nullptr);
  }
}

TEST(PartitionLayoutPanel, GuidPopupOnClick) {
  PanelFrame f;
  // GetIO needs a current ImGui context, so the PanelFrame above has to be constructed first.
  ImGuiIO& io = ImGui::GetIO();
  const page_parts::PreviewSlot slot = ready_gpt(0);
  f.draw(ui::Language::English, slot, 64ull << 20, false, 0, true);
  // The item's position is taken after a second draw, because ImGui may still be settling a
  // window's layout in the first frame it appears.
  f.draw(ui::Language::English, slot, 64ull << 20, false, 0, true);
  const ImVec2 at = morva::test::HeadlessFrames::centre(f.ui.item("disk-guid"));
  // Move, press and release each get a frame of their own. ImGui works out hovering and clicks
  // from the input it sees at NewFrame, so changes folded into one frame would not register as a
  // click on the item.
  io.MousePos = at;
  f.draw(ui::Language::English, slot, 64ull << 20, false, 0, true);
  io.MouseDown[0] = true;
  f.draw(ui::Language::English, slot, 64ull << 20, false, 0, true);
  io.MouseDown[0] = false;
  f.draw(ui::Language::English, slot, 64ull << 20, false, 0, true);
  // One more frame, so that a popup opened by the release has been drawn and recorded before it is
  // looked up.
  f.draw(ui::Language::English, slot, 64ull << 20, false, 0, true);
  ASSERT_TRUE(f.ui.has("disk-guid-popup"));
  // The popup holds the bare GUID, without the dot and "GUID:" label of the line that opens it.
  EXPECT_EQ(f.ui.item("disk-guid-popup").text, "12345678-9abc-def0-1122-334455667788");
}

// An unsupported kind carries one string that has to give both a filesystem name and a reason.
// "ext4: bigalloc..." is split at its prefix, the NTFS text yields a name but is kept whole as the
// reason, and "ext filesystem: ..." has a colon yet reads as Unknown.
TEST(BrowsePartitionEntry, FilesystemAndReasonTexts) {
  using Tag = browse::FilesystemKind::Tag;
  struct Case {
    browse::FilesystemKind kind;
    const char* english;
    const char* spanish;
    const char* reason;  // the unsupported label's reason, nullptr when none
  };
  auto un = [](const char* r) { return browse::FilesystemKind::unsupported(r); };
  const std::vector<Case> cases = {
      {{Tag::Fat32, {}}, "FAT32", "FAT32", nullptr},
      {{Tag::Ntfs, {}}, "NTFS", "NTFS", nullptr},
      {{Tag::Ext4, {}}, "ext4", "ext4", nullptr},
      {{Tag::Ext4NeedsRecovery, {}}, "ext4*", "ext4*", nullptr},
      {un("ext4: bigalloc feature is unsupported for browsing"), "ext4", "ext4",
       "bigalloc feature is unsupported for browsing"},
      {un("exFAT"), "exFAT", "exFAT", "exFAT"},
      {un("NTFS volume is marked dirty and needs recovery"), "NTFS", "NTFS",
       "NTFS volume is marked dirty and needs recovery"},
      {un("ext filesystem: only ext4 browsing is enabled"), "Unknown", "Desconocido",
       "ext filesystem: only ext4 browsing is enabled"},
      {un("unrecognized filesystem"), "Unknown", "Desconocido", "unrecognized filesystem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.english);
    EXPECT_EQ(page_parts::browse_partition_filesystem_text(ui::Language::English, c.kind), c.english);
    EXPECT_EQ(page_parts::browse_partition_filesystem_text(ui::Language::Spanish, c.kind), c.spanish);
    auto en = page_parts::browse_partition_unsupported_text(ui::Language::English, c.kind);
    auto es = page_parts::browse_partition_unsupported_text(ui::Language::Spanish, c.kind);
    // The four supported kinds, ext4 needing recovery among them, must return no reason at all,
    // not an empty string.
    ASSERT_EQ(en.has_value(), c.reason != nullptr);
    if (c.reason) {
      EXPECT_EQ(*en, std::string("Browsing unsupported: ") + c.reason);
      EXPECT_EQ(*es, std::string("Exploración no compatible: ") + c.reason);
    }
  }
}

TEST(BrowsePartitionEntry, DrawsNumberNameAndReason) {
  morva::test::HeadlessFrames ui;
  browse::BrowsePartition p;
  p.name = "a partition with a very long name";
  p.filesystem = browse::FilesystemKind::unsupported("ext4: bigalloc feature is unsupported for browsing");
  p.length_bytes = 8ull << 20;
  for (ui::Language l : {ui::Language::English, ui::Language::Spanish}) {
    ui.record.items.clear();
    ui::record_into(&ui.record);
    ImGui::NewFrame();
    ImGui::Begin("entry");
    // The last argument is a zero-based index: 2 is drawn as "03", one higher and padded to two
    // digits.
    page_parts::browse_partition_entry(l, p, 2);
    ImGui::End();
    ImGui::Render();
    ui::record_into(nullptr);
    const auto texts = ui.record.texts();
    // The order matters as well as the count, since the checks below address number, name,
    // filesystem with size, and reason by position.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "03");
    EXPECT_EQ(ui.record.items[0].text_colour, (ui::Rgb{130, 180, 230}));
    // The name has 33 characters, well over the limit of 18, so this entry does go through the
    // shortening.
    EXPECT_EQ(texts[1], page_parts::text_ellipsize_middle(p.name, 18));
    EXPECT_EQ(texts[2], "ext4 \u00b7 " + page_parts::format_byte_size(8ull << 20));
    EXPECT_EQ(texts[3], std::string(l == ui::Language::English ? "Browsing unsupported" : "Exploración no compatible") +
                            ": bigalloc feature is unsupported for browsing");
  }
}

// The slot's polling rules with replies sent by hand.
struct SlotFixture {
  page_parts::PreviewWorkerSlot slot;
  page_parts::EventLog log = page_parts::event_log_create();
  // Optional so that a test can destroy the sender. That closes the channel with no reply in it,
  // which is how the slot sees a worker that ended silently.
  std::optional<Sender<browse::PreviewReply>> sender;
  // Installs a worker whose thread does nothing, leaving the test to decide when a reply arrives.
  // It does not touch the slot's wanted key, so call preview_slot_request first; the worker key
  // may differ from it on purpose.
  void start(const std::string& worker_key) {
    // Room for one reply lets the test send and then poll on the same thread, without a reader
    // waiting.
    auto [tx, rx] = channel<browse::PreviewReply>(1);
    sender.emplace(std::move(tx));
    slot.worker = page_parts::PreviewWorker{*spawn_named("morva-test-preview", [] {}), std::move(rx), worker_key,
                                std::make_shared<std::atomic<bool>>(false)};
  }
  void reply(const std::string& key, Result<browse::PartitionPreview> result) {
    sender->send(browse::PreviewReply{key, std::move(result)});
  }
  // Keeps only error entries in the local source category, so other log lines cannot disturb the
  // exact comparisons.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : page_parts::event_log_snapshot(log))
      if (e.level == page_parts::EventLevel::Error && e.category == "Local source preview") out.push_back(e.message);
    return out;
  }
};

TEST(PreviewWorkerSlot, RepliesForTheCurrentKeyOnly) {
  SlotFixture f;
  page_parts::preview_slot_request(f.slot, "A");
  f.start("A");
  page_parts::preview_worker_poll(f.slot, f.log, page_parts::kLocalSourcePreviewCategory);
  EXPECT_TRUE(f.slot.worker);  // no reply yet
  // The user chooses B before A's preview is in: A's worker is cancelled, its reply dropped.
  auto cancel = f.slot.worker->cancel;
  page_parts::preview_slot_request(f.slot, "B");
  EXPECT_TRUE(cancel->load());
  browse::PartitionPreview a;
  a.table_kind = browse::PreviewTableKind::Mbr;
  f.reply("A", a);
  page_parts::preview_worker_poll(f.slot, f.log, page_parts::kLocalSourcePreviewCategory);
  // The late reply still frees the slot: the worker is removed so that B's can start, while the
  // result stays empty because the reply's key is "A" and the slot now wants "B".
  EXPECT_FALSE(f.slot.worker);
  EXPECT_FALSE(f.slot.result);
  EXPECT_EQ(page_parts::preview_panel_slot(f.slot).kind, page_parts::PreviewSlot::Kind::Pending);
  // B's worker reports an access-denied error: class 2 and one log line.
  f.start("B");
  EXPECT_EQ(page_parts::preview_panel_slot(f.slot).scanning, "B");
  f.reply("B", fail(ErrorKind::PermissionDenied, "disk identity is unknown"));
  page_parts::preview_worker_poll(f.slot, f.log, page_parts::kLocalSourcePreviewCategory);
  const page_parts::PreviewSlot drawn = page_parts::preview_panel_slot(f.slot);
  EXPECT_EQ(drawn.kind, page_parts::PreviewSlot::Kind::Failed);
  EXPECT_EQ(drawn.failure, 2);
  EXPECT_EQ(f.errors(), std::vector<std::string>{"Partition preview failed: disk identity is unknown (kind "
                                                 "PermissionDenied, OS code None)"});
}

TEST(PreviewWorkerSlot, ErrorClassesLogPiecesAndSilentWorkers) {
  // The class depends on the error kind; the message is the same "x" each time. Anything other
  // than a permission or data error falls into Other.
  EXPECT_EQ(page_parts::preview_error_class(Error(ErrorKind::PermissionDenied, "x")), page_parts::PreviewErrorClass::AccessDenied);
  EXPECT_EQ(page_parts::preview_error_class(Error(ErrorKind::InvalidData, "x")), page_parts::PreviewErrorClass::InvalidData);
  EXPECT_EQ(page_parts::preview_error_class(Error(ErrorKind::NotFound, "x")), page_parts::PreviewErrorClass::Other);
  {
    // A long failure is logged in consecutive pieces of at most 240 characters.
    SlotFixture f;
    page_parts::preview_slot_request(f.slot, "A");
    f.start("A");
    // The prefix is 26 characters, the message 300 and the kind suffix 33, 359 in all, so the log
    // gets one piece of 240 and one of 119.
    f.reply("A", fail(ErrorKind::InvalidData, std::string(300, 'e')));
    page_parts::preview_worker_poll(f.slot, f.log, page_parts::kLocalSourcePreviewCategory);
    const auto lines = f.errors();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 240u);
    EXPECT_EQ(lines[0] + lines[1], "Partition preview failed: " + std::string(300, 'e') +
                                       " (kind InvalidData, OS code None)");
    EXPECT_EQ(page_parts::preview_panel_slot(f.slot).failure, 0);
  }
  {
    // A worker that ends without a reply.
    SlotFixture f;
    page_parts::preview_slot_request(f.slot, "A");
    f.start("A");
    f.sender.reset();
    page_parts::preview_worker_poll(f.slot, f.log, page_parts::kLocalSourcePreviewCategory);
    EXPECT_EQ(f.errors(), std::vector<std::string>{"Partition preview worker exited without returning a result"});
    // A silent exit counts as class 1, so the panel shows the general unavailable text and does
    // not stay pending for ever.
    EXPECT_EQ(page_parts::preview_panel_slot(f.slot).failure, 1);
  }
  {
    // The same after the key changed is dropped without a word.
    SlotFixture f;
    page_parts::preview_slot_request(f.slot, "A");
    f.start("A");
    // Clearing drops the wanted key, so when the worker for "A" ends there is nobody to tell: no
    // log line, no failure, just an empty slot.
    page_parts::preview_slot_clear(f.slot);
    f.sender.reset();
    page_parts::preview_worker_poll(f.slot, f.log, page_parts::kLocalSourcePreviewCategory);
    EXPECT_TRUE(f.errors().empty());
    EXPECT_FALSE(f.slot.result);
    EXPECT_FALSE(f.slot.worker);
  }
}

TEST(PreviewWorkerSlot, PanelSlotCarriesTheWholePreview) {
  browse::PartitionPreview p;
  p.table_kind = browse::PreviewTableKind::Gpt;
  p.gpt_backup = browse::GptBackupStatus::Missing;
  p.gpt_disk_guid = "g";
  p.planned_copy_end = 123;
  for (std::uint32_t i = 1; i <= 9; ++i) p.partitions.push_back({"d" + std::to_string(i), "NTFS", "ok", "n", i, i});
  page_parts::PreviewWorkerSlot slot;
  // Key and result are set by hand, since turning a slot into what the panel draws needs no worker
  // once a result is there.
  slot.key = "k";
  slot.result = p;
  const page_parts::PreviewSlot shown = page_parts::preview_panel_slot(slot);
  ASSERT_EQ(shown.kind, page_parts::PreviewSlot::Kind::Ready);
  const browse::PartitionPreview& m = shown.preview;
  EXPECT_EQ(m.partitions.size(), 9u);  // the table draws eight and says more exist
  EXPECT_EQ(page_parts::preview_backup_health(m), 4);
  EXPECT_EQ(m.planned_copy_end, 123u);
  EXPECT_EQ(m.partitions[0].device_name, "d1");
  EXPECT_EQ(m.partitions[0].status, "ok");
  // This changes only the local preview. The slot took its own copy when the result was assigned.
  p.gpt_backup.reset();
  EXPECT_EQ(page_parts::preview_backup_health(p), 5);  // no backup status: unable to check
}

TEST(LocalPartitionPreview, SetupPageStartsOneWorkerAndOffersTheRetry) {
  auto world = std::make_shared<morva::test::FakeWorld>();
  page_parts::AppServices s = morva::test::fake_window_services(world);
  const disk::LocalDisk disk = morva::test::usb_disk_record("PREVIEW-PAGE", "\\\\.\\PhysicalDrive77");
  s.inventory = [disk]() -> page_parts::InventoryResult { return page_parts::InventoryReport{{disk}, {}}; };
  // The elevation callback captures this counter by reference, so it is declared before the pages
  // object and outlives it.
  int elevations = 0;
  s.elevation_start = [&](const page_parts::ElevationRequest&) -> elevation::ElevationResult<elevation::ElevationOutcome> {
    ++elevations;
    // Declining leaves the page where it was, so the retry button is still there to be checked in
    // Spanish after the click.
    return elevation::ElevationOutcome::Declined;
  };
  morva::test::LocalPageFrames pages(std::move(s));
  morva::test::PageFrames& ui = pages.ui;
  local_pages::LocalPages& page = pages.page;
  ASSERT_TRUE(pages.setup_open(ui::OperationKind::LocalDiskToLocalImage));
  page.selected_source_disk = 0;
  ui.frames(2);
  EXPECT_EQ(page.source_preview.key, page_parts::local_preview_key(disk));
  // The disk does not exist here: the worker's error becomes the slot's result.
  ASSERT_TRUE(pages.frames_until([&] { return page.source_preview.result.has_value(); }));
  EXPECT_EQ(world->started("morva-disk-preview"), 1u);
  ui.frames(3);
  EXPECT_EQ(world->started("morva-disk-preview"), 1u);  // the same key is not previewed again
  EXPECT_FALSE(page.source_preview_running);
  // Replacing the result by hand fixes the error class, so the text checked does not hang on how
  // opening a disk that does not exist fails. Class Other offers no retry, since administrator
  // access would not be the cure.
  page.source_preview.result = page_parts::PreviewFailure{page_parts::PreviewErrorClass::Other, "not found"};
  ui.frames(2);
  EXPECT_FALSE(ui.has("retry-source-preview-elevated"));
  EXPECT_TRUE(ui.record.has_text("Partition layout unavailable; see Log for the error."));

  // Access denied offers the administrator retry until the setup is handed off.
  page.source_preview.result = page_parts::PreviewFailure{page_parts::PreviewErrorClass::AccessDenied, "denied"};
  ui.frames(2);
  ASSERT_TRUE(ui.has("retry-source-preview-elevated"));
  EXPECT_EQ(ui.item("retry-source-preview-elevated").text, "Retry preview with Windows administrator access");
  EXPECT_TRUE(ui.record.has_text("Partition layout access denied; see Log for the error."));
  ui.click("retry-source-preview-elevated");
  EXPECT_EQ(elevations, 1);
  pages.window.language = ui::Language::Spanish;
  ui.frames(2);
  EXPECT_EQ(ui.item("retry-source-preview-elevated").text, "Reintentar vista previa como administrador de Windows");
  // Once the setup has been handed to the elevated process the button must go, even though the
  // result is still access denied.
  page.elevation_handed_off = true;
  ui.frames(2);
  EXPECT_FALSE(ui.has("retry-source-preview-elevated"));

  // Another disk: the old result goes and a new preview starts for its key.
  page.local_disks.push_back(morva::test::usb_disk_record("PREVIEW-PAGE", "\\\\.\\PhysicalDrive78"));
  // The new record differs from the first only in its device path, and that is enough to give
  // another preview key.
  page.selected_source_disk = 1;
  ui.frame();
  EXPECT_EQ(page.source_preview.key, page_parts::local_preview_key(page.local_disks[1]));
  // The new worker may still be running or may already have answered within that one frame, so
  // either state passes. Both at once would mean an old result was kept beside a new scan.
  EXPECT_FALSE(page.source_preview.result && page.source_preview.worker);
  ASSERT_TRUE(pages.frames_until([&] { return page.source_preview.result.has_value(); }));
  EXPECT_EQ(world->started("morva-disk-preview"), 2u);
}

TEST(LocalPartitionPreview, CloneDestinationShowsWhatTheSourcePlansToCopy) {
  auto world = std::make_shared<morva::test::FakeWorld>();
  page_parts::AppServices s = morva::test::fake_window_services(world);
  const std::vector<disk::LocalDisk> disks = {morva::test::usb_disk_record("PREVIEW-PAGE", "\\\\.\\PhysicalDrive81"),
                                              morva::test::usb_disk_record("PREVIEW-PAGE", "\\\\.\\PhysicalDrive82")};
  s.inventory = [disks]() -> page_parts::InventoryResult { return page_parts::InventoryReport{disks, {}}; };
  morva::test::LocalPageFrames pages(std::move(s));
  morva::test::PageFrames& ui = pages.ui;
  local_pages::LocalPages& page = pages.page;
  ASSERT_TRUE(pages.setup_open(ui::OperationKind::LocalDiskToLocalDisk));
  page.selected_source_disk = 0;
  page.selected_destination_disk = 1;
  ui.frames(2);
  // Both real workers must finish before results are put in by hand, or a late reply could
  // overwrite them.
  ASSERT_TRUE(pages.frames_until([&] { return page.source_preview.result && page.destination_preview.result; }));
  browse::PartitionPreview source;
  source.table_kind = browse::PreviewTableKind::Mbr;
  source.planned_copy_end = 10ull << 20;
  page.source_preview.result = source;
  browse::PartitionPreview destination;
  // The destination's own planned end is set to 64 MiB, unlike the source's 10 MiB, so the
  // Required check below can pass only if the figure comes from the source preview.
  destination.planned_copy_end = 64ull << 20;
  page.destination_preview.result = destination;
  ui.frames(2);
  const std::string size = page_parts::format_byte_size(64ull << 20);
  EXPECT_TRUE(ui.record.has_text("Disk: " + size + "  \u00b7  To clone: " + page_parts::format_byte_size(10ull << 20)));
  EXPECT_TRUE(ui.record.has_text("Disk: " + size + "  \u00b7  Required: " + page_parts::format_byte_size(10ull << 20)));
  // The source is MBR, so this line can come only from the destination, whose table kind was left
  // at its default.
  EXPECT_TRUE(ui.record.has_text("No partition table."));
}

}  // namespace
}  // namespace morva::app
