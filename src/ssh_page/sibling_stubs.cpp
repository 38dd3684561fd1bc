// Stand-ins for the entry points of sibling_calls.hpp whose parts are not in
// the tree yet. Each group is compiled only while its part's header is
// missing, so a tree that holds the part uses its definitions and this file
// adds nothing for it.
#include "ssh_page/page_ui.hpp"
#include "ssh_page/sibling_calls.hpp"
#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {

#if !__has_include("ssh_page/transfer_start.hpp")
void ssh_transfer_start(SshPage& page, const std::optional<std::string>&) {
  if (page.worker) return;
  page.notice = "Transfer start is not available in this build.";
}

void ssh_page_back_to_setup(SshPage& page) {
  page.transfer_view = false;
  page.show_pending = false;
}

void ssh_page_new_transfer(SshPage& page) {
  ssh_page_back_to_setup(page);
  page.progress.reset();
  page.notice.reset();
  page.transfer_needs_elevation = false;
}
#endif

#if !__has_include("ssh_page/start_card_ui.hpp")
void ssh_start_card_ui(SshPage&, ui::Language, bool) {}
void ssh_cancel_discard_button(SshPage&, ui::Language) {}
void ssh_confirm_transfer_window_ui(SshPage&, ui::Language) {}
#endif

#if !__has_include("ssh_page/destination.hpp")
void ssh_destination_card_ui(SshPage&, ui::Language, float) {}
void ssh_advanced_settings_ui(SshPage& page, ui::Language language, const std::optional<ConnectionInfo>&,
                              const std::optional<ConnectionInfo>&) {
  ssh_advanced_connection_settings(page, language);
}
std::optional<ConnectionInfo> ssh_source_connection(const SshPage&) { return std::nullopt; }
std::optional<ConnectionInfo> ssh_destination_connection(const SshPage&) { return std::nullopt; }
bool ssh_elevated_retry_requested(const SshPage&) { return false; }
#else
bool ssh_elevated_retry_requested(const SshPage& page) { return page.destination.elevation_requested; }
#endif

#if !__has_include("ssh_page/elevation_handoff.hpp")
void ssh_elevation_request_start(SshPage&, ui::Language) {}
#endif

}  // namespace morva::ssh_page
