#include <imgui_internal.h>

#include <imgui.h>

#include "local_pages/confirm_dialogs.hpp"
#include "local_pages/confirm_summary.hpp"
#include "local_pages/destination_prep.hpp"
#include "local_pages/local_job_start.hpp"
#include "local_pages/local_pages.hpp"
#include "local_pages/local_setup_page.hpp"
#include "local_pages/replacement_request.hpp"
#include "ui/widgets.hpp"

namespace morva::local_pages {
namespace {

constexpr const char* kConfirmationId = "local-confirmation";
constexpr const char* kQuestionId = "restore-checksum-question";

void small_text(std::string_view text) {
  if (ui::fonts().small) ImGui::PushFont(ui::fonts().small);
  ui::wrapped(text);
  if (ui::fonts().small) ImGui::PopFont();
}

void record_modal(const char* id, std::string_view title) {
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  ui::record_item(
      ui::DrawnItem{id, "modal", std::string(title), true, false, pos, ImVec2(pos.x + size.x, pos.y + size.y)});
}

}  // namespace

bool escape_pressed() {
  return ui::frame_keys().escape || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

void pending_request_set(LocalPages& page, imaging::LocalJobRequest request) {
  // A request it replaces leaves no staging folders behind.
  if (page.pages.pending_request) request_staging_cleanup_reported(page, *page.pages.pending_request);
  page.pages.pending_request = std::move(request);
  page.pages.pending_shown = false;
  page.pending_confirmed_request = true;
}

void confirmation_buttons_ui(ui::Language l, bool shown_before, std::optional<bool>& answer) {
  if (ui::cancel_button(tr(l, "No \u00b7 Cancel", "No \u00b7 Cancelar"), "confirm-no")) answer = false;
  if (ui::negative_button_focus(!shown_before)) answer = false;
  ImGui::SameLine();
  if (ui::button(tr(l, "Yes \u00b7 Start operation", "Sí \u00b7 Iniciar operación"), "confirm-yes")) answer = true;
}

void confirmation_summary_ui(std::string_view warning, const imaging::LocalJobRequest& request, ui::Language l,
                             bool shown_before, std::optional<bool>& answer) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520.0f);
  ui::warning_text(warning);
  const ConfirmationContent content = confirmation_content(l, request);
  if (!content.slow_drive_lines.empty()) {
    ui::warning_text(tr(l,
                        "Slow USB connection detected (480 Mbps or below). Confirm each listed drive before starting.",
                        "Conexión USB lenta (480 Mbps o menos). Confirme cada unidad indicada antes de iniciar."));
    for (const auto& line : content.slow_drive_lines) ui::label(line);
    small_text(tr(l, "For better speed, try a suitable cable and a direct computer port; avoid hubs.",
                  "Para mejorar la velocidad, pruebe un cable adecuado y un puerto directo del equipo; evite los "
                  "concentradores."));
  }
  small_text(tr(l,
                "The transfer may stop at the last partition, so it can fit a smaller target. Capacity is checked "
                "against the resulting layout, including rebuilt GPT metadata where applicable. Unrecognized tables "
                "use full capacity; GPT sources use full capacity when GPT repair is disabled.",
                "La transferencia puede terminar en la última partición y caber en un destino menor. Se comprueba la "
                "capacidad del diseño resultante, incluidos los metadatos GPT reconstruidos cuando corresponda. Las "
                "tablas no reconocidas usan toda la capacidad; las fuentes GPT la usan si se desactiva su "
                "reparación."));
  for (const auto& row : content.rows) ui::label(row);
  ImGui::PopTextWrapPos();
  ImGui::Spacing();
  confirmation_buttons_ui(l, shown_before, answer);
}

void restore_checksum_question_ui(LocalPages& page) {
  const ui::Language l = page.window.language;
  ui::label(
      tr(l, "This image has no trusted SHA-256 checksum. Continue without verifying image integrity?",
         "Esta imagen no tiene una suma SHA-256 confiable. ¿Continuar sin verificar la integridad de la imagen?"));
  bool cancel = ui::cancel_button(tr(l, "Cancel restore", "Cancelar restauración"), "restore-checksum-cancel");
  const bool first = !page.pages.restore_question_focus_taken;
  if (ui::negative_button_focus(first)) cancel = true;
  page.pages.restore_question_focus_taken = true;
  ImGui::SameLine();
  const bool go = ui::button(tr(l, "Continue without checksum", "Continuar sin suma"), "restore-checksum-continue");
  if (cancel || go) {
    page.pages.restore_question_focus_taken = false;
    restore_checksum_answer(page, go && !cancel);
  }
}

void confirmation_answer_apply(LocalPages& page, imaging::LocalJobRequest request, bool yes) {
  const imaging::LocalJobKind v = imaging::kind_of(request);
  if (yes) {
    if (v == imaging::LocalJobKind::Clone || v == imaging::LocalJobKind::RestoreToDisk)
      destination_preparation_start(page, std::move(request));
    else
      local_job_start_confirmed(page, std::move(request));
    return;
  }
  // A declined replacement takes its prepared staging folders with it; the
  // existing set is never touched.
  if (!request_staging_cleanup_reported(page, request)) return;
  local_status_set(page, tr(page.window.language, "Operation cancelled; no output was published.",
                            "Operación cancelada; no se publicó ninguna salida."));
}

void local_dialogs_ui(LocalPages& page) {
  const ui::Language l = page.window.language;
  LocalPagesState& pages = page.pages;
  const ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  if (page.window.closing) {
    // A close request withdraws what waits for an answer and stops a preparation.
    pending_request_drop_on_close(page);
    page.restore_without_checksum_open = false;
    if (pages.preparation.phase != PreparationPhase::None) {
      pages.preparation.cancel->store(true);
      pages.preparation.phase = PreparationPhase::None;
      pages.preparation.request.reset();
    }
    return;
  }

  if (page.restore_without_checksum_open) {
    if (escape_pressed()) {
      pages.restore_question_focus_taken = false;
      restore_checksum_answer(page, false);
    } else {
      const std::string title = ui::widget_label(
          tr(l, "Restore without a trusted checksum?", "¿Restaurar sin una suma confiable?"), kQuestionId);
      if (!ImGui::IsPopupOpen(title.c_str())) ImGui::OpenPopup(title.c_str());
      if (ImGui::BeginPopupModal(title.c_str(), nullptr, flags)) {
        record_modal(kQuestionId, title);
        restore_checksum_question_ui(page);
        if (!page.restore_without_checksum_open) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
      }
    }
  }

  if (pages.pending_request) {
    const auto texts =
        confirmation_texts(l, imaging::kind_of(*pages.pending_request), request_disks_usb(*pages.pending_request));
    if (texts) {
      std::optional<bool> answer;
      if (escape_pressed()) {
        answer = false;
      } else {
        const std::string title = ui::widget_label(texts->title, kConfirmationId);
        if (!ImGui::IsPopupOpen(title.c_str())) ImGui::OpenPopup(title.c_str());
        bool open = true;
        if (ImGui::BeginPopupModal(title.c_str(), &open, flags)) {
          record_modal(kConfirmationId, texts->title);
          confirmation_summary_ui(texts->warning, *pages.pending_request, l, pages.pending_shown, answer);
          if (answer) ImGui::CloseCurrentPopup();
          ImGui::EndPopup();
        }
        if (!open) answer = false;
      }
      if (!answer) {
        pages.pending_shown = true;
      } else {
        imaging::LocalJobRequest request = std::move(*pages.pending_request);
        pages.pending_request.reset();
        page.pending_confirmed_request = false;
        confirmation_answer_apply(page, std::move(request), *answer);
      }
    }
  }
  page.pending_confirmed_request = pages.pending_request.has_value();
}

}  // namespace morva::local_pages
