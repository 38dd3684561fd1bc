// The face of the local pages as drawn by the shell: the Setup and Progress
// steps of the three local operations and the dialogs of every frame.
#include <imgui.h>

#include <algorithm>

#include "local_pages/confirm_dialogs.hpp"
#include "local_pages/destination_prep.hpp"
#include "local_pages/local_pages.hpp"
#include "local_pages/local_setup_page.hpp"
#include "local_pages/progress_panel.hpp"
#include "ui/widgets.hpp"

namespace morva::local_pages {
namespace {

void local_messages(LocalPages& page) {
  if (page.local_inventory_error) ui::error_text(*page.local_inventory_error);
  if (const std::string* status = local_status_shown(page)) ui::wrapped(*status);
}

}  // namespace

void local_pages_setup_ui(LocalPages& page, float width) {
  const bool enabled = !local_pages_busy(page) && !page.restore_without_checksum_open;
  ImGui::BeginDisabled(!enabled);
  ui::framed_group(width, [&] {
    local_setup_page_ui(page, width);
    local_messages(page);
  });
  ImGui::EndDisabled();
}

void local_pages_progress_ui(LocalPages& page, float width) {
  const ui::Language l = page.window.language;
  const bool running = local_job_is_active(page.local_job);
  if (page.pages.kept_disk_request) endpoint_summary_ui(l, *page.pages.kept_disk_request);
  ui::framed_group(std::max(0.0f, width - 24), [&] {
    local_progress_panel(page, std::max(0.0f, width - 40),
                         running ? tr(l, "Transfer progress", "Progreso de transferencia")
                                 : tr(l, "Transfer result", "Resultado de transferencia"),
                         false);
  });
}

void local_pages_dialogs_ui(LocalPages& page) {
  destination_preparation_ui(page);
  local_dialogs_ui(page);
}

}  // namespace morva::local_pages
