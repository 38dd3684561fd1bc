// "2  Remote source disk": the refresh row, the automatic selection, the
// combo box of the offered disks, then the selected disk's line or the status
// line.
#include <imgui.h>

#include "disk_list/partition_layout_panel.hpp"
#include "ssh_page/page_ui.hpp"
#include "ssh_page/previews.hpp"
#include "ssh_page/remote_source.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

void refresh_row(SshPage& page, ui::Language l, bool busy) {
  const bool enabled = remote_refresh_enabled(page, busy);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ui::button(tr(l, "Refresh disks", "Actualizar discos"), "remote-refresh");
  ImGui::EndDisabled();
  if (clicked && enabled) remote_source_refresh(page);
  ImGui::SameLine();
  if (ui::checkbox(tr(l, "Show all disks", "Mostrar todos los discos"), "remote-show-all", &page.show_all))
    remote_show_all_changed(page);
}

void combo(SshPage& page, ui::Language l, bool busy) {
  const bool enabled = remote_combo_enabled(page, busy);
  const std::string text = remote_combo_text(page, l);
  ImGui::BeginDisabled(!enabled);
  const bool open = ui::combo_begin("remote-usb-source", text, ImGui::GetContentRegionAvail().x);
  if (page.remote_selection && *page.remote_selection < page.remote_disks.size()) ui::hover_text(text);
  if (open) {
    for (std::size_t i : remote_source_candidates(page)) {
      const std::string label = remote_disk_label(page.remote_disks[i]);
      if (ui::combo_entry("remote-usb-source-" + std::to_string(i), label, page.remote_selection == i))
        page.remote_selection = i;
      ui::hover_text(label);
    }
    ImGui::EndCombo();
  }
  ImGui::EndDisabled();
}

}  // namespace

void remote_source_panel(SshPage& page, ui::Language l, bool busy, float width) {
  ui::framed_group(width, [&] {
    strong_label(tr(l, "2  Remote source disk", "2  Disco de origen remoto"));
    refresh_row(page, l, busy);
    remote_source_auto_select(page);
    combo(page, l, busy);
    if (page.remote_selection && *page.remote_selection < page.remote_disks.size()) {
      ui::wrapped(tr(l, "Live source: disk contents may change during reading; the copy is not a snapshot.",
                     "Origen activo: el contenido puede cambiar durante la lectura; la copia no es una instantánea."));
      remote_preview_step(page);
      page_parts::partition_layout_panel(l, page_parts::preview_panel_slot(page.remote_preview),
                                         page.remote_disks[*page.remote_selection].size_bytes, false, 0, true);
      return;
    }
    remote_preview_forget(page);
    const StatusLine line = remote_status_line(page, l);
    if (line.error)
      ui::error_text(line.text);
    else
      small_text(line.text);
    if (auto* r = ui::current_record(); r && !r->items.empty()) r->items.back().id = "remote-status";
  });
}

}  // namespace morva::ssh_page
