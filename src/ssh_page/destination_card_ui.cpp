// Card 3: "3  Local destination disk" (header row, busy drop, automatic
// choice, the destination list, the preview with the remote source's range,
// the administrator offers) or "3  Local image destination" (format, file,
// shown name).
#include <imgui.h>

#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_list_choices.hpp"
#include "disk_list/disk_texts.hpp"
#include "disk_list/partition_layout_panel.hpp"
#include "ssh_page/destination.hpp"
#include "ssh_page/elevation_handoff.hpp"
#include "ssh_page/page_ui.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

void ssh_local_destination_header(SshPage& page, ui::Language l) {
  strong_label(tr(l, "3  Local destination disk", "3  Disco de destino local"));
  ImGui::SameLine();
  ui::label(tr(l, "\u00b7 overwritten", "\u00b7 se sobrescribe"));
  ImGui::SameLine();
  if (ui::checkbox(tr(l, "Show all", "Mostrar todos"), "ssh-destination-show-all", &page.destination.show_all))
    destination_show_all_changed(page);
  ImGui::SameLine();
  const bool enabled = destination_refresh_enabled(page);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ui::button(tr(l, "Refresh", "Actualizar"), "ssh-destination-refresh");
  ImGui::EndDisabled();
  if (clicked && enabled) ssh_local_inventory_start(page);
}

void ssh_local_destination_card(SshPage& page, ui::Language l) {
  ssh_local_destination_header(page, l);
  destination_busy_drop(page);
  destination_auto_select(page);
  const bool rows_enabled = destination_rows_enabled(page);
  const auto rows = [&] {
    std::vector<page_parts::DiskListRow> out;
    for (std::size_t i : destination_listed(page)) {
      const disk::LocalDisk& disk = page.local_disks[i];
      const auto [eligible, reason] = page_parts::disk_protection_text(l, disk);
      out.push_back({i, page_parts::destination_disk_card_text(l, disk, eligible, reason), eligible && rows_enabled,
                     page_parts::disk_details_text(l, disk)});
    }
    return out;
  };
  if (auto clicked =
          page_parts::disk_list_choices("ssh-local-destination", destination_combo_text(page, l), rows,
                                        page.local_selection, ImGui::GetContentRegionAvail().x, kDestinationRowHeight))
    page.local_selection = *clicked;
  destination_preview_step(page);
  const disk::LocalDisk* selected = destination_selected(page);
  if (!selected) {
    small_text(destination_hint(page, l));
    if (auto* r = ui::current_record(); r && !r->items.empty()) r->items.back().id = "ssh-destination-hint";
  } else {
    const std::optional<std::uint64_t> range = destination_copy_range(page);
    page_parts::partition_layout_panel(l, page_parts::preview_panel_slot(page.destination_preview),
                                       selected->size_bytes, range.has_value(), range.value_or(0), false);
  }
  if (destination_preview_retry_offered(page) && ui::button(tr(l, "Retry preview with Windows administrator access",
                                                               "Reintentar vista previa como administrador de Windows"),
                                                            "ssh-retry-destination-preview-elevated"))
    ssh_elevation_request_start(page, l);
  if (page.saved_destination_changed)
    ui::error_text(tr(l, "The saved destination changed or is unavailable. Select it again.",
                      "El destino guardado cambió o no está disponible. Selecciónelo de nuevo."));
  if (destination_inventory_elevation_offered(page) &&
      ui::button(
          tr(l, "Continue with Windows administrator access", "Continuar con acceso de administrador de Windows"),
          "ssh-destination-elevate"))
    ssh_elevation_request_start(page, l);
}

void ssh_image_target_row(SshPage& page, ui::Language l) {
  ImGui::AlignTextToFramePadding();
  ui::label(tr(l, "Image format", "Formato de imagen"));
  ImGui::SameLine();
  if (auto chosen = page_parts::image_format_choices("ssh-image-format", page.destination.image_format,
                                                     page_parts::image_format_remote_text, l, 190.0f))
    image_destination_format_choose(page, *chosen);
  ImGui::SameLine();
  if (ui::button(tr(l, "Choose image target\u2026", "Elegir destino\u2026"), "ssh-choose-image-target") &&
      page.window.services.save_dialog) {
    auto answer = page.window.services.save_dialog(image_target_dialog_request(page, l));
    if (answer && *answer) image_target_chosen(page, **answer);
  }
}

void ssh_image_destination_card(SshPage& page, ui::Language l) {
  strong_label(tr(l, "3  Local image destination", "3  Destino de imagen local"));
  ssh_image_target_row(page, l);
  const std::string shown = page.destination.image_path
                                ? image_path_display_text(*page.destination.image_path)
                                : std::string(tr(l, "No image target selected", "No se seleccionó destino de imagen"));
  ui::label(shown);
  if (auto* r = ui::current_record(); r && !r->items.empty()) r->items.back().id = "ssh-image-target";
  if (page.destination.image_path) ui::hover_text(page.destination.image_path->string());
}

}  // namespace

void ssh_destination_card_ui(SshPage& page, ui::Language l, float width) {
  ui::framed_group(width, [&] {
    if (page.image_mode)
      ssh_image_destination_card(page, l);
    else
      ssh_local_destination_card(page, l);
  });
}

}  // namespace morva::ssh_page
