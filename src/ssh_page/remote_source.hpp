// The remote source card's rules: the disk labels, which disks are offered,
// the automatic selection, the refresh and the status line.
//
// Not here: the drawing (remote_source_ui.cpp) and the partition preview of
// the chosen disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "helper_protocol/payloads.hpp"
#include "ui/language.hpp"

namespace morva::ssh_page {

struct SshPage;

bool remote_disk_is_usb(const helper_protocol::RemoteDisk& disk);
// "{path} · {model} · {size} · {connection}".
std::string remote_disk_label(const helper_protocol::RemoteDisk& disk);
// Indices of the disks offered: all, or only the USB disks.
std::vector<std::size_t> remote_source_candidates(const SshPage& page);
// A single candidate is selected while the session matches the form.
void remote_source_auto_select(SshPage& page);
void remote_show_all_changed(SshPage& page);
bool remote_refresh_enabled(const SshPage& page, bool busy);
// "Refresh disks": a rediscovery on the live session, else a connect.
void remote_source_refresh(SshPage& page);
bool remote_combo_enabled(const SshPage& page, bool busy);
std::string remote_combo_text(const SshPage& page, ui::Language language);

struct StatusLine {
  std::string text;
  bool error = false;  // light red, else small
};
StatusLine remote_status_line(const SshPage& page, ui::Language language);

}  // namespace morva::ssh_page
