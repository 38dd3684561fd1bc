// "Confirm transfer": the page's last question before a new transfer starts.
// Its texts by destination, the slow-drive lines of the selected drives, and
// what its two buttons do.
//
// Not here: the drawing (confirm_transfer_ui.cpp), the start itself
// (transfer_start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/connection_info.hpp"
#include "ui/language.hpp"

namespace morva::ssh_page {

struct SshPage;

inline constexpr std::uint64_t kSlowUsbMaxKbps = 480000;

// A drive on the USB bus whose link speed is known exactly and is at most
// 480,000 kbit/s.
bool connection_is_slow_usb(const std::optional<ConnectionInfo>& connection);

// "Remote source: {path} · {connection}" for a slow selected remote source,
// then, in disk mode, "Local destination: {path} · {connection}" for a slow
// selected destination disk.
std::vector<std::string> ssh_confirm_slow_drive_lines(const SshPage& page);

// The main text: the disk's overwrite warning, the new output path, or the
// replacement of an existing image set (with a prepared consent).
const char* ssh_confirm_main_text(const SshPage& page, ui::Language language);
// "Start" without a prepared consent, "Replace" with one.
const char* ssh_confirm_primary_text(const SshPage& page, ui::Language language);
// The primary button is usable only while the worker slot is empty.
bool ssh_confirm_primary_enabled(const SshPage& page);

// Start / Replace: closes the window and starts a new transfer.
void ssh_confirm_accept(SshPage& page);
// Cancel: closes the window and drops the prepared consent.
void ssh_confirm_cancel(SshPage& page);

}  // namespace morva::ssh_page
