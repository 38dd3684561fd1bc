#include <imgui.h>

#include "local_pages/destination_prep.hpp"
#include "local_pages/local_pages.hpp"
#include "local_pages/local_setup_page.hpp"
#include "ui/widgets.hpp"

namespace morva::local_pages {
namespace {

void spinner() {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16, 16));
  const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* d = ImGui::GetWindowDrawList();
  d->PathArcTo(ImVec2(min.x + 8, min.y + 8), 6.0f, t, t + 4.2f, 16);
  d->PathStroke(ui::colour::kAccent.u32(), 0, 1.5f);
  ImGui::SameLine();
}

}  // namespace

void preparation_status_ui(std::string_view status) {
  spinner();
  ui::label(status);
}

void offline_applying_ui(ui::Language l) {
  spinner();
  ui::label(
      tr(l, "Windows is applying the confirmed change\u2026", "Windows está aplicando el cambio confirmado\u2026"));
}

void destination_preparation_ui(LocalPages& page) {
  const DestinationPreparation& p = page.pages.preparation;
  if (p.phase == PreparationPhase::None) return;
  const ui::Language l = page.window.language;
  const bool assessing = p.phase == PreparationPhase::Assessing;
  const std::string title = ui::widget_label(assessing ? tr(l, "Preparing destination", "Preparando destino")
                                                       : tr(l, "Taking disk offline", "Desconectando disco"),
                                             "destination-preparation");
  ImGui::SetNextWindowPos(ImVec2(ImGui::GetIO().DisplaySize.x * 0.5f, ImGui::GetIO().DisplaySize.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (ImGui::Begin(
          title.c_str(), nullptr,
          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse)) {
    ui::record_item(ui::DrawnItem{"destination-preparation", "window", title, true});
    if (assessing)
      preparation_status_ui(p.status);
    else
      offline_applying_ui(l);
  }
  ImGui::End();
}

}  // namespace morva::local_pages
