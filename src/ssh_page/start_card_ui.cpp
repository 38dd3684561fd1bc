#include "ssh_page/start_card_ui.hpp"

#include <imgui.h>

#include "ssh_page/page_ui.hpp"
#include "ssh_page/transfer_start.hpp"

namespace morva::ssh_page {

using ui::tr;

void ssh_start_card_ui(SshPage& page, ui::Language l, bool busy) {
  ssh_local_inventory_auto_start(page);
  if (page.session_endpoint && page.saved_transfers_error) ui::error_text(*page.saved_transfers_error);
  if (!page.session_endpoint) return;
  const bool enabled = !busy && !speed_running(page.speed) && ssh_transfer_start_ready(page);
  if (ui::start_action_button(tr(l, "Start transfer", "Iniciar transferencia"), "ssh-start-transfer", enabled))
    ssh_start_clicked(page);
}

void ssh_cancel_discard_button(SshPage& page, ui::Language l) {
  if (!ssh_worker_running(page, SshWorkerKind::Transfer)) return;
  const bool enabled = ssh_cancel_discard_allowed(page);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ui::filled_button(tr(l, "Cancel and discard", "Cancelar y descartar"), "ssh-cancel-discard",
                                         ui::Rgb{153, 42, 52}, ui::Rgb{233, 104, 113}, ui::colour::kWhite);
  ui::hover_text(ssh_cancel_discard_hover(page, l));
  ImGui::EndDisabled();
  if (clicked && enabled) ssh_cancel_discard(page);
}

}  // namespace morva::ssh_page
