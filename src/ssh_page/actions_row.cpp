/*
 * Changes the page and the wizard step for the buttons of the Progress step; both the new-transfer
 * and the pending paths first take the page back to setup.
 */
#include "ssh_page/actions_row.hpp"

#include "ssh_page/transfer_start.hpp"

namespace morva::ssh_page {

void ssh_transfer_actions_back(SshPage& page, ui::WizardStep& step) {
  ssh_page_back_to_setup(page);
  step = ui::WizardStep::Setup;
}

void ssh_transfer_actions_new(SshPage& page, ui::WizardStep& step, std::optional<std::string>& message) {
  ssh_page_back_to_setup(page);
  ssh_page_new_transfer(page);
  message.reset();
  step = ui::WizardStep::Operation;
}

bool ssh_transfer_actions_pending_offered(const SshPage& page) {
  // The record is tested before its id is read; a kept record without an id offers nothing.
  return page.transfer_view && page.transfer_kept && page.transfer_kept->id && !page.worker;
}

void ssh_transfer_actions_pending(SshPage& page, ui::WizardStep& step) {
  ssh_transfer_actions_back(page, step);
  page.show_pending = true;
}

}  // namespace morva::ssh_page
