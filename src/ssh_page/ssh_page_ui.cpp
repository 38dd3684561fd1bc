#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {

void ssh_page_ui(SshPage& page, float) { ssh_worker_events_poll(page); }

}  // namespace morva::ssh_page
