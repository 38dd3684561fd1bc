// The drawing of the transfer's progress.
#pragma once

#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {

// The progress area: resume stage, snapshot block, phase table and cipher,
// or the line of a running connect, refresh or scan.
void ssh_progress_view(SshPage& page, ui::Language language);
// A running transfer behind the new-transfer setup: its phase bar, bytes,
// speed and remaining time (the resume stage is the progress view's line
// above it).
void ssh_compact_progress_block(SshPage& page, ui::Language language);

}  // namespace morva::ssh_page
