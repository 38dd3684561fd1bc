// The transfer view: the progress of the running or finished transfer, its
// notice (a failure under the "TRANSFER FAILED" banner) and what it kept to
// resume, the administrator hand-off of a refused disk transfer, and the
// cancel buttons while busy.
#include <imgui.h>

#include "ssh_page/page_ui.hpp"
#include "ssh_page/progress_view_ui.hpp"
#include "ssh_page/elevation_handoff.hpp"
#include "ssh_page/saved_transfers.hpp"
#include "ssh_page/start_card_ui.hpp"
#include "ssh_page/transfer_start.hpp"
#include "ssh_page/transfer_view_ui.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

void id_last(const std::string& id) {
  if (auto* rec = ui::current_record(); rec && !rec->items.empty()) rec->items.back().id = id;
}

}  // namespace

bool ssh_notice_is_failure(const std::optional<std::string>& notice) {
  return notice && notice->starts_with("Transfer stopped:");
}

void ssh_notice_ui(const SshPage& page, ui::Language l) {
  if (!page.notice) return;
  if (ssh_notice_is_failure(page.notice)) {
    // One banner for both destinations: the disk transfer's reads as the image one.
    ui::error_text(tr(l, "TRANSFER FAILED", "TRANSFERENCIA FALLIDA"));
    id_last("ssh-failure-banner");
    ui::error_text(*page.notice);
  } else {
    ui::wrapped(ssh_notice_shown(page, l));
  }
  id_last("ssh-notice");
}

void ssh_transfer_cancel_buttons(SshPage& page, ui::Language l) {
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

void ssh_transfer_view_ui(SshPage& page, ui::Language l, bool busy) {
  ssh_progress_view(page, l);
  ImGui::Dummy(ImVec2(0, 4));
  ssh_notice_ui(page, l);
  if (auto kept = ssh_transfer_kept_line(page, l)) {
    ui::wrapped(*kept);
    id_last("ssh-transfer-kept");
  }
  if (!ssh_last_job_is_image(page) && page.transfer_needs_elevation && !page.destination.elevation_requested) {
    if (ui::button(tr(l, "Continue with Windows administrator access",
                      "Continuar con acceso de administrador de Windows"),
                   "ssh-elevate"))
      ssh_elevation_request_start(page, l);
  }
  if (busy) ssh_transfer_cancel_buttons(page, l);
}

}  // namespace morva::ssh_page
