/*
 * Draws the row and passes each click to its action, at most one per frame.
 */
#include <imgui.h>

#include "ssh_page/actions_row.hpp"
#include "ui/widgets.hpp"

namespace morva::ssh_page {

void ssh_transfer_actions_row(ui::Language l, ui::WizardStep& step, SshPage& page,
                              std::optional<std::string>& message) {
  ImGui::Dummy(ImVec2(0, 6));
  if (ui::button(ui::tr(l, "Back \u00b7 Setup", "Atrás \u00b7 Configuración"), "progress-back")) {
    ssh_transfer_actions_back(page, step);
    // The action has already changed the step and the page, so the rest of the row is not drawn
    // from that new state; the third button comes last and needs no return.
    return;
  }
  ImGui::SameLine();
  if (ui::button(ui::tr(l, "New transfer", "Nueva transferencia"), "progress-new")) {
    ssh_transfer_actions_new(page, step, message);
    return;
  }
  if (!ssh_transfer_actions_pending_offered(page)) return;
  ImGui::SameLine();
  if (ui::button(ui::tr(l, "Pending transfers \u00b7 Resume", "Pendientes \u00b7 Reanudar"), "progress-pending"))
    ssh_transfer_actions_pending(page, step);
}

}  // namespace morva::ssh_page
