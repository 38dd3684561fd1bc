// The page's frame: the drain, the stage line, the transfer view's notice or
// the new-transfer setup with its session check and cards, and the windows of
// pending questions.
#include <imgui.h>

#include "ssh_page/connection_form.hpp"
#include "ssh_page/page_ui.hpp"
#include "ssh_page/progress_texts.hpp"
#include "ssh_page/start_card_ui.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

void transfer_view_ui(SshPage& page, ui::Language l, bool busy) {
  if (page.notice) {
    if (page.notice->starts_with("Transfer stopped:")) {
      ui::error_text(page.image_mode ? tr(l, "TRANSFER FAILED", "TRANSFERENCIA FALLIDA")
                                     : tr(l, "DISK TRANSFER FAILED", "TRANSFERENCIA DE DISCO FALLIDA"));
      ui::error_text(*page.notice);
    } else {
      ui::wrapped(*page.notice);
    }
  }
  if (busy) {
    const bool transfer = ssh_worker_running(page, SshWorkerKind::Transfer);
    if (ui::cancel_button(transfer ? tr(l, "Cancel and keep checkpoint", "Cancelar y conservar punto de control")
                                   : tr(l, "Cancel operation", "Cancelar operación"),
                          "ssh-cancel-operation"))
      ssh_cancel_pending_operations(page);
    if (transfer) {
      ImGui::SameLine();
      ssh_cancel_discard_button(page, l);
    }
  }
}

}  // namespace

void strong_label(std::string_view text) {
  if (ui::fonts().card_title) ImGui::PushFont(ui::fonts().card_title);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (ui::fonts().card_title) ImGui::PopFont();
  ui::record_item(
      ui::DrawnItem{"", "heading", std::string(text), true, false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

void small_text(std::string_view text) {
  if (ui::fonts().small) ImGui::PushFont(ui::fonts().small);
  ui::wrapped(text);
  if (ui::fonts().small) ImGui::PopFont();
}

bool escape_pressed() {
  return ui::frame_keys().escape || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

void ssh_stage_line(ui::Language l, const std::optional<std::string>& countdown, const std::string& stage) {
  const std::string shown = countdown ? *countdown : stage;
  ui::framed_group(ImGui::GetContentRegionAvail().x, [&] {
    ImGui::TextUnformatted(tr(l, "Remote connection:", "Conexión remota:"));
    ImGui::SameLine();
    ImGui::TextUnformatted(shown.c_str());
    ui::record_item(
        ui::DrawnItem{"ssh-stage-line", "text", shown, true, false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  });
}

void ssh_page_ui(SshPage& page, float width) {
  const ui::Language l = page.window.language;
  ssh_worker_events_poll(page);
  const bool busy = page.worker.has_value();
  if (page.stage_text) ssh_stage_line(l, ssh_countdown_text(page, page.window.services.now()), *page.stage_text);
  if (page.transfer_view) {
    transfer_view_ui(page, l, busy);
  } else {
    ssh_session_check(page);
    ImGui::Dummy(ImVec2(0, 4));
    ssh_connection_card(page, l, true, width);
    ImGui::Dummy(ImVec2(0, 6));
    remote_source_panel(page, l, busy, width);
    ImGui::Dummy(ImVec2(0, 6));
    const std::string header = ui::widget_label(tr(l, "Advanced settings", "Configuración avanzada"), "ssh-advanced");
    const bool open = ImGui::CollapsingHeader(header.c_str());
    ui::record_item(ui::DrawnItem{"ssh-advanced", "section", tr(l, "Advanced settings", "Configuración avanzada"), true,
                                  open, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
    if (open) ssh_advanced_connection_settings(page, l);
    ImGui::Dummy(ImVec2(0, 6));
    ssh_start_card_ui(page, l, busy);
  }
  ssh_prompt_windows(page, l);
  ssh_confirm_transfer_window_ui(page, l);
}

}  // namespace morva::ssh_page
