// The page's frame, in order: the drain, the stage line, then the transfer
// view, or the tabs with the pending list or the new-transfer setup (session
// check; the compact progress of a transfer running behind it, or the cards),
// and last the windows of pending questions and the removal window.
#include <imgui.h>

#include <algorithm>

#include "ssh_page/connection_form.hpp"
#include "ssh_page/page_ui.hpp"
#include "ssh_page/progress_texts.hpp"
#include "ssh_page/progress_view_ui.hpp"
#include "ssh_page/saved_transfers_ui.hpp"
#include "ssh_page/transfer_start.hpp"
#include "ssh_page/start_card_ui.hpp"
#include "ssh_page/transfer_view_ui.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

// The left column of the pending list and the top of the new-transfer setup.
void connection_column(SshPage& page, ui::Language l, float width) { ssh_connection_card(page, l, true, width); }

void advanced_settings(SshPage& page, ui::Language l) {
  const std::string header = ui::widget_label(tr(l, "Advanced settings", "Configuración avanzada"), "ssh-advanced");
  const bool open = ImGui::CollapsingHeader(header.c_str());
  ui::record_item(ui::DrawnItem{"ssh-advanced", "section", tr(l, "Advanced settings", "Configuración avanzada"), true,
                                open, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  if (open) ssh_advanced_settings_ui(page, l, ssh_source_connection(page), ssh_destination_connection(page));
}

// The connection card beside the saved transfers where both columns have
// room for the form's rows, else the card above the list.
constexpr float kPendingColumnMin = 360.0f;

void pending_list(SshPage& page, ui::Language l, float width) {
  const float gap = 12.0f;
  const float left = std::max(40.0f, (width - gap) * 0.5f);
  const float right = std::max(40.0f, width - gap - left);
  std::optional<std::string> resume;
  if (left < kPendingColumnMin) {
    connection_column(page, l, width);
    ImGui::Dummy(ImVec2(0, 4));
    resume = ssh_pending_list_ui(page, l, width);
  } else if (ImGui::BeginTable("ssh-pending-columns", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("connection", ImGuiTableColumnFlags_WidthFixed, left);
    ImGui::TableSetupColumn("saved", ImGuiTableColumnFlags_WidthFixed, right);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    connection_column(page, l, left);
    ImGui::TableSetColumnIndex(1);
    resume = ssh_pending_list_ui(page, l, right);
    ImGui::EndTable();
  }
  if (resume) ssh_transfer_start(page, resume);
}

void new_transfer_setup(SshPage& page, ui::Language l, float width) {
  ssh_session_check(page);
  if (ssh_worker_running(page, SshWorkerKind::Transfer)) {
    ssh_compact_progress_block(page, l);
    ssh_transfer_cancel_buttons(page, l);
    return;
  }
  ImGui::Dummy(ImVec2(0, 4));
  ssh_connection_card(page, l, true, width);
  ImGui::Dummy(ImVec2(0, 6));
  remote_source_panel(page, l, page.worker.has_value(), width);
  ImGui::Dummy(ImVec2(0, 6));
  ssh_destination_card_ui(page, l, width);
  ImGui::Dummy(ImVec2(0, 6));
  advanced_settings(page, l);
  ImGui::Dummy(ImVec2(0, 6));
  ssh_start_card_ui(page, l, page.worker.has_value());
}

}  // namespace

void strong_label(std::string_view text) {
  if (ui::fonts().card_title) ImGui::PushFont(ui::fonts().card_title);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (ui::fonts().card_title) ImGui::PopFont();
  ui::record_item(
      ui::DrawnItem{"", "heading", std::string(text), true, false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

ImVec2 ssh_dialog_position_inside(ImVec2 pos, ImVec2 size, ImVec2 area_min, ImVec2 area_max) {
  const float x = std::max(area_min.x, std::min(pos.x, area_max.x - size.x));
  const float y = std::max(area_min.y, std::min(pos.y, area_max.y - size.y));
  return ImVec2(x, y);
}

void ssh_dialog_place_next() {
  const ImGuiViewport* main = ImGui::GetMainViewport();
  const ImVec2 min = main->WorkPos, size = main->WorkSize;
  ImGui::SetNextWindowPos(ImVec2(min.x + size.x * 0.5f, min.y + size.y * 0.45f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), size);
}

void ssh_dialog_keep_inside() {
  const ImGuiViewport* main = ImGui::GetMainViewport();
  const ImVec2 area_max(main->WorkPos.x + main->WorkSize.x, main->WorkPos.y + main->WorkSize.y);
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 inside = ssh_dialog_position_inside(pos, ImGui::GetWindowSize(), main->WorkPos, area_max);
  if (inside.x != pos.x || inside.y != pos.y) ImGui::SetWindowPos(inside);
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
    ssh_transfer_view_ui(page, l, busy);
  } else {
    ssh_pending_tabs(page, l, busy);
    if (page.show_pending) {
      if (page.notice) ssh_notice_ui(page, l);
      pending_list(page, l, width);
    } else {
      new_transfer_setup(page, l, width);
    }
    // The line of a running connect, refresh or scan comes last, so that its
    // coming and going never moves a widget under the pointer.
    ssh_progress_view(page, l);
  }
  ssh_prompt_windows(page, l);
  ssh_confirm_transfer_window_ui(page, l);
  ssh_remove_state_window_ui(page, l);
  ssh_discard_window_ui(page, l);
  ssh_leftover_window_ui(page, l);
}

}  // namespace morva::ssh_page
