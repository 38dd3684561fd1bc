// The speed-test panel's operations on the page: start, stop, the reset when
// the session goes, and the drain of the worker's messages.
#pragma once

#include "ssh_page/speed_panel.hpp"

namespace morva::ssh_page {

struct SshPage;

bool speed_start_enabled(const SshPage& page, bool busy);
void speed_test_start_clicked(SshPage& page);
// Sets the cancel flag, waits for the worker, keeps a result above zero.
void speed_test_stop(SshPage& page);
// The session went: stop a running test and invalidate what was measured.
void ssh_speed_test_reset(SshPage& page);
// Takes every message without waiting; a final one joins the worker. A test
// made on another session becomes "Previous endpoint".
void speed_messages_poll(SshPage& page);
// Once per frame of the graph.
void speed_scale_update(SshPage& page);

// The transport's measurement on an unnamed thread.
SpeedTestStarter default_speed_test_starter();

}  // namespace morva::ssh_page
