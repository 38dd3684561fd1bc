/*
 * Draws the partition layout of a preview slot and the entries of the browse page's partition list
 * with Dear ImGui. partition_layout_panel branches on the slot's kind: a pending or failed slot
 * gets one line of text, while a ready one gets the header, the table kind and then
 * partition_table_ui, which sends each cell through partition_cell. The wording comes from helpers
 * that return strings and draw nothing. No state is kept here between frames, and each ImGui push
 * or begin has to be matched on the same path.
 */
#include "disk_list/partition_layout_panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_texts.hpp"
#include "ui/language.hpp"
#include "ui/widgets.hpp"

namespace morva::page_parts {
namespace {

// Compares byte by byte, so it suits the plain ASCII words it is called with. The casts matter
// because std::tolower is undefined for negative char values.
bool equals_ignoring_case(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Draws one cell and leaves the layout cursor at the column's right edge, whatever the width of
// the text, so the next cell can follow with SameLine.
void partition_cell(const std::string& text, float width, bool right, bool header,
                    const std::string& extra_hover = {}) {
  const std::string shown = partition_cell_text(text, width);
  const ImVec2 start = ImGui::GetCursorPos();
  float x = start.x;
  // The clamp keeps a text that measures wider than its column starting at the left edge instead
  // of running into the column before it.
  if (right) x += std::max(0.0f, width - ImGui::CalcTextSize(shown.c_str()).x);
  ImGui::SetCursorPosX(x);
  if (header && ui::fonts().body) ImGui::PushFont(ui::fonts().body);
  ImGui::TextUnformatted(shown.c_str());
  if (header && ui::fonts().body) ImGui::PopFont();
  // A shortened text shows its full form on hover, and that takes precedence over `extra_hover`,
  // which is used only when the cell shows its text whole.
  const std::string hover = shown != text ? text : extra_hover;
  // The rectangle calls refer to ImGui's last item, so this has to run before the Dummy below
  // replaces the text in that role.
  ui::record_item(ui::DrawnItem{"", "cell", shown, true, false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                std::nullopt, std::nullopt, hover});
  if (!hover.empty()) ui::hover_text(hover);
  // The empty item at the column's right edge is what SameLine continues from; it also gives the
  // row a height of at least 19.
  ImGui::SetCursorPos(ImVec2(start.x + width, start.y));
  ImGui::Dummy(ImVec2(0, 19));
}

void strong_label(const std::string& text) {
  if (ui::fonts().body) ImGui::PushFont(ui::fonts().body);
  ui::label(text);
  if (ui::fonts().body) ImGui::PopFont();
}

}  // namespace

std::string partition_cell_text(const std::string& text, float width) {
  // The clamp comes before the cast because converting a negative float to an unsigned type is
  // undefined. A width of 96 gives 13 characters.
  const auto limit = static_cast<std::size_t>(std::max(0.0f, std::floor(width / 7.0f)));
  std::size_t count = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes are skipped, so characters are counted rather than bytes and the
    // cut never falls inside one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Remembers where the last permitted character starts, as the ellipsis takes its place. With a
    // limit of 13, a text of 14 characters keeps 12 and "…", while one of 13 is returned whole.
    // With a limit of 0, a text that is not empty becomes "…" alone.
    if (count == (limit ? limit - 1 : 0)) cut = i;
    ++count;
  }
  if (count <= limit) return text;
  return text.substr(0, cut) + "\u2026";
}

std::string partition_column_text(const browse::PreviewPartition& partition, float width) {
  // Reuses the shortening rule as the test for fitting, so the two cannot disagree. At a width of
  // 96, "/dev/sda1" (9 characters) is shown, while "/dev/nvme0n1p1" (14) gives way to the number.
  if (partition_cell_text(partition.device_name, width) == partition.device_name) return partition.device_name;
  return std::to_string(partition.number);
}

std::string preview_filesystem_text(ui::Language l, const std::string& text) {
  return equals_ignoring_case(text, "unknown") ? tr(l, "Unknown", "Desconocido") : text;
}

std::string preview_partition_name(ui::Language l, const std::string& name) {
  return name.empty() || equals_ignoring_case(name, "unnamed") ? tr(l, "Unnamed", "Sin nombre") : name;
}

std::string backup_health_text(ui::Language l, std::uint8_t h) {
  // The codes are the numeric values of browse::GptBackupStatus as preview_backup_health casts
  // them. Renumbering that enum would change these texts and also the colours
  // partition_layout_panel picks for 0 and 3.
  switch (h) {
    case 0: return tr(l, "Valid", "Válida");
    case 1: return tr(l, "Not at end", "No está al final");
    case 2: return tr(l, "Mismatch", "No coincide");
    case 3: return tr(l, "Corrupted", "Dañada");
    case 4: return tr(l, "Missing", "No encontrada");
    default: return tr(l, "Unable to check", "No se pudo comprobar");
  }
}

std::uint8_t preview_backup_health(const browse::PartitionPreview& p) {
  return static_cast<std::uint8_t>(p.gpt_backup.value_or(browse::GptBackupStatus::Unchecked));
}

std::string preview_header_text(ui::Language l, const PreviewSlot& slot, std::uint64_t capacity, bool show_required,
                                std::uint64_t required, bool source) {
  std::string out = std::string(tr(l, "Disk", "Disco")) + ": " + format_byte_size(capacity);
  // A source shows the planned range if the preview has one and ignores `show_required`; a
  // destination shows the required size only when asked to.
  if (source && slot.preview.planned_copy_end)
    out += std::string("  \u00b7  ") + tr(l, "To clone", "Para copiar") + ": " +
           format_byte_size(*slot.preview.planned_copy_end);
  else if (!source && show_required)
    out += std::string("  \u00b7  ") + tr(l, "Required", "Necesario") + ": " + format_byte_size(required);
  return out;
}

std::string preview_pending_text(ui::Language l, const PreviewSlot& slot) {
  // This test has to come first: with neither a key nor a scan, the two optionals compare equal
  // and the text would claim that a layout is being read.
  if (!slot.asked_for)
    return tr(l, "Partition preview unavailable until a verified disk is selected.",
              "La vista previa estará disponible al seleccionar un disco verificado.");
  if (slot.scanning != slot.asked_for)
    return tr(l, "Stopping previous disk scan\u2026", "Deteniendo el análisis anterior\u2026");
  return tr(l, "Reading partition layout\u2026", "Leyendo la tabla de particiones\u2026");
}

void partition_layout_panel(ui::Language l, const PreviewSlot& slot, std::uint64_t capacity, bool show_required,
                            std::uint64_t required, bool source) {
  const float width = std::max(0.0f, ImGui::GetContentRegionAvail().x - 48.0f);
  switch (slot.kind) {
    case PreviewSlot::Kind::Pending: ui::dimmed(preview_pending_text(l, slot)); return;
    case PreviewSlot::Kind::Failed:
      // The codes are those of PreviewErrorClass, cast by preview_panel_slot; a value other than 0
      // and 2 reads as unavailable.
      if (slot.failure == 0)
        ui::error_text(tr(l, "Invalid partition table.", "Tabla de particiones no válida."));
      else if (slot.failure == 2)
        ui::warning_text(tr(l, "Partition layout access denied; see Log for the error.",
                            "Acceso a la distribución de particiones denegado; consulte el registro."));
      else
        ui::warning_text(tr(l, "Partition layout unavailable; see Log for the error.",
                            "Distribución de particiones no disponible; consulte el error en el registro."));
      return;
    case PreviewSlot::Kind::Ready: break;
  }
  ui::label(preview_header_text(l, slot, capacity, show_required, required, source));
  ui::hover_text(tr(l,
                    "To clone is the engine-planned address range; fast mode may transfer fewer bytes when unused "
                    "regions are skipped.",
                    "Para copiar es el rango de direcciones planificado por el motor; el modo rápido puede transferir "
                    "menos bytes al omitir regiones sin uso."));
  const browse::PartitionPreview& p = slot.preview;
  const std::uint8_t health = preview_backup_health(p);
  // Returns before the table, so a disk without a partition table gets no header row either.
  if (p.table_kind == browse::PreviewTableKind::None) {
    ui::dimmed(tr(l, "No partition table.", "Sin tabla de particiones."));
    return;
  }
  strong_label(p.table_kind == browse::PreviewTableKind::Gpt ? "GPT" : "MBR");
  if (p.table_kind == browse::PreviewTableKind::Gpt) {
    ImGui::SameLine();
    const std::string text =
        std::string("\u00b7 ") + tr(l, "Backup", "Respaldo") + ": " + backup_health_text(l, health);
    // Only a valid backup is shown plainly and only a corrupted one as an error; the remaining
    // states, including an unchecked backup, are warnings.
    if (health == 0)
      ui::label(text);
    else if (health == 3)
      ui::error_text(text);
    else
      ui::warning_text(text);
    if (p.gpt_disk_guid) {
      ImGui::SameLine();
      ui::label("\u00b7 GUID: " + *p.gpt_disk_guid);
      // Names the most recently recorded item, so nothing that records may come between the label
      // and this line. There may be no record at all, hence the null test.
      if (auto* record = ui::current_record(); record && !record->items.empty()) record->items.back().id = "disk-guid";
      // The click test applies to the last ImGui item, so it must follow the label directly.
      // OpenPopup runs on the click alone, while BeginPopup is asked every frame and EndPopup is
      // called only if it returned true.
      if (ImGui::IsItemClicked()) ImGui::OpenPopup("disk-guid-popup");
      if (ImGui::BeginPopup("disk-guid-popup")) {
        ImGui::TextUnformatted(p.gpt_disk_guid->c_str());
        ui::record_item(ui::DrawnItem{"disk-guid-popup", "popup", *p.gpt_disk_guid, true, false,
                                      ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
        ImGui::EndPopup();
      }
    }
  }
  partition_table_ui(width, l, p);
}

void partition_table_ui(float width, ui::Language l, const browse::PartitionPreview& p) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The name column takes what the three fixed columns and the three gaps leave: a width of 600
  // with a spacing of 8 gives 600 - 292 - 24 = 284. Below 352 at that spacing the minimum of 36
  // applies and the table grows wider than `width`.
  const float name_w = std::max(36.0f, width - 96 - 108 - 88 - 3 * spacing);
  const float widths[4] = {96, 108, name_w, 88};
  // `first_hover`: the hover text of the first cell (a partition's full path).
  auto row = [&](const std::string* cells, bool header, const std::string& first_hover) {
    for (int i = 0; i < 4; ++i) {
      if (i) ImGui::SameLine(0, spacing);
      // Matches the exact text "ext4*" in the filesystem column, which works because
      // preview_filesystem_text passes it through unchanged.
      const bool recovery = !header && i == 1 && cells[i] == "ext4*";
      partition_cell(cells[i], widths[i], i == 3, header,
                     recovery ? tr(l, "Journal recovery required", "Se requiere recuperar el diario")
                              : (i == 0 ? first_hover : std::string()));
    }
  };
  const std::string head[4] = {tr(l, "Partition", "Partición"), tr(l, "Filesystem", "Sistema de archivos"),
                               tr(l, "Name", "Nombre"), tr(l, "Size", "Tamaño")};
  row(head, true, {});
  for (std::size_t i = 0; i < p.partitions.size() && i < kPreviewRowsShown; ++i) {
    const browse::PreviewPartition& part = p.partitions[i];
    const std::string cells[4] = {partition_column_text(part, widths[0]), preview_filesystem_text(l, part.filesystem),
                                  preview_partition_name(l, part.name), format_byte_size(part.length_bytes)};
    // When the first cell fell back to the partition number, its hover text gives the full device
    // path.
    row(cells, false, cells[0] == part.device_name ? std::string() : part.device_name);
    // The status is compared as exact text, so rewording it where previews are made would add this
    // line under every supported partition.
    if (part.status != "Supported for read-only browsing")
      ui::label(std::string(tr(l, "Browsing", "Exploración")) + ": " + part.status);
  }
  if (p.partitions.size() > kPreviewRowsShown)
    ui::dimmed(tr(l, "Additional partitions are omitted from this preview.",
                  "Se omiten las particiones adicionales en esta vista previa."));
}

}  // namespace morva::page_parts

namespace morva::page_parts {

std::string browse_partition_filesystem_text(ui::Language l, const browse::FilesystemKind& kind) {
  // The tag decides when it has a name; otherwise the filesystem is recognised by how the reason
  // text begins, so these prefixes must stay in step with the wording of the reasons.
  if (auto name = browse::filesystem_tag_name(kind.tag)) return *name;
  const std::string& r = kind.reason;
  if (r.starts_with("ext4: ")) return "ext4";
  for (const char* known : {"exFAT", "LUKS", "BitLocker", "swap", "ext2/ext3"})
    if (r.starts_with(known)) return known;
  if (r.starts_with("NTFS volume")) return "NTFS";
  return tr(l, "Unknown", "Desconocido");
}

std::optional<std::string> browse_partition_unsupported_text(ui::Language l, const browse::FilesystemKind& kind) {
  if (kind.tag != browse::FilesystemKind::Tag::Unsupported) return std::nullopt;
  // Drops the six characters of "ext4: ", since the filesystem line above already names ext4.
  const std::string reason = kind.reason.starts_with("ext4: ") ? kind.reason.substr(6) : kind.reason;
  return std::string(tr(l, "Browsing unsupported", "Exploración no compatible")) + ": " + reason;
}

void browse_partition_entry(ui::Language l, const browse::BrowsePartition& partition, std::size_t index) {
  ImGui::BeginGroup();
  char number[8];
  // Counts from one with at least two digits: index 0 reads "01" and index 99 reads "100".
  std::snprintf(number, sizeof number, "%02zu", index + 1);
  ui::coloured(number, ui::Rgb{130, 180, 230}, false);
  ImGui::SameLine();
  // A group fixes the left edge of its lines, so the lines below the first stay to the right of
  // the number instead of returning to the margin. The outer group makes the whole entry a single
  // item for the caller.
  ImGui::BeginGroup();
  // At most 150 wide, and never past the pane's edge (less the frame's inset).
  ImGui::PushTextWrapPos(std::min(ImGui::GetCursorPosX() + 150.0f, ImGui::GetContentRegionMax().x - 7.0f));
  ui::label(text_ellipsize_middle(partition.name, 18));
  ui::label(browse_partition_filesystem_text(l, partition.filesystem) + " \u00b7 " +
            format_byte_size(partition.length_bytes));
  if (partition.filesystem.tag == browse::FilesystemKind::Tag::Ext4NeedsRecovery)
    ui::hover_text(tr(l, "Journal recovery required", "Se requiere recuperar el diario"));
  if (auto unsupported = browse_partition_unsupported_text(l, partition.filesystem)) ui::label(*unsupported);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImGui::EndGroup();
}

}  // namespace morva::page_parts
