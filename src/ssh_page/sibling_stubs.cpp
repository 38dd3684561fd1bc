// Weak stand-ins for the entry points of sibling_calls.hpp: a real definition
// elsewhere in the program replaces each of them at link time.
#include "ssh_page/sibling_calls.hpp"
#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {

__attribute__((weak)) void ssh_transfer_start(SshPage& page, const std::optional<std::string>&) {
  page.notice = "Transfer start is not available in this build.";
}

__attribute__((weak)) void ssh_cancel_discard_button(SshPage&, ui::Language) {}

__attribute__((weak)) void ssh_elevation_request_start(SshPage&) {}

__attribute__((weak)) bool ssh_elevated_retry_requested(const SshPage&) { return false; }

__attribute__((weak)) void ssh_page_back_to_setup(SshPage& page) {
  page.transfer_view = false;
  page.show_pending = false;
}

__attribute__((weak)) void ssh_page_new_transfer(SshPage& page) {
  ssh_page_back_to_setup(page);
  page.progress.reset();
  page.notice.reset();
  page.transfer_needs_elevation = false;
}

}  // namespace morva::ssh_page
