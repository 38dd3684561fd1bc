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

}  // namespace morva::ssh_page
