// "Confirm transfer": a window of its own above the page while the start
// waits for confirmation; Cancel holds the focus when it opens, Escape cancels.
#include <imgui.h>

#include "ssh_page/confirm_transfer.hpp"
#include "ssh_page/page_ui.hpp"
#include "ssh_page/start_card_ui.hpp"

namespace morva::ssh_page {

using ui::tr;

void ssh_confirm_transfer_window_ui(SshPage& page, ui::Language l) {
  if (!page.start_confirmation_requested) return;
  constexpr const char* kId = "ssh-confirm-transfer-window";
  const char* title = tr(l, "Confirm transfer", "Confirmar transferencia");
  const std::string label = ui::widget_label(title, kId);
  ssh_dialog_place_next();
  ImGui::SetNextWindowSize(ImVec2(520.0f, 0.0f), ImGuiCond_Appearing);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse;
  if (ImGui::Begin(label.c_str(), nullptr, flags)) {
    ssh_dialog_keep_inside();
    const bool appearing = ImGui::IsWindowAppearing();
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    ui::record_item(ui::DrawnItem{kId, "modal", title, true, false, pos, ImVec2(pos.x + size.x, pos.y + size.y)});
    ui::wrapped(ssh_confirm_main_text(page, l));
    if (page.start.prepared_consent)
      for (const imaging::ReplacementEntry& entry : page.start.prepared_consent->entries)
        ui::label(imaging::image_set_member_path(page.start.prepared_consent->image, entry.suffix).string());
    const std::vector<std::string> slow = ssh_confirm_slow_drive_lines(page);
    if (!slow.empty()) {
      ui::warning_text(
          tr(l, "Slow USB connection detected (480 Mbps or below). Confirm each listed drive before starting.",
             "Conexión USB lenta (480 Mbps o menos). Confirme cada unidad indicada antes de iniciar."));
      for (const std::string& line : slow) ui::label(line);
      small_text(tr(l, "For better speed, try a suitable cable and a direct computer port; avoid hubs.",
                    "Para mejorar la velocidad, pruebe un cable adecuado y un puerto directo del equipo; evite los "
                    "concentradores."));
    }
    ImGui::Dummy(ImVec2(0, 4));
    const bool enabled = ssh_confirm_primary_enabled(page);
    ImGui::BeginDisabled(!enabled);
    const bool accept = ui::button(ssh_confirm_primary_text(page, l), "ssh-confirm-start");
    ImGui::EndDisabled();
    ImGui::SameLine();
    bool cancel = ui::cancel_button(tr(l, "Cancel", "Cancelar"), "ssh-confirm-cancel");
    cancel = ui::negative_button_focus(appearing) || cancel || escape_pressed();
    if (cancel)
      ssh_confirm_cancel(page);
    else if (accept && enabled)
      ssh_confirm_accept(page);
  }
  ImGui::End();
}

}  // namespace morva::ssh_page
