// The page's side of the prompt bridge: what each button of the host-key,
// sudo and slow-USB windows answers, the repeat of an earlier host-key answer
// within one connect request, and the texts of the windows.
//
// Not here: the windows' drawing (prompt_dialogs_ui.cpp), the transport's
// waiting side (ssh/prompt_bridge).
#pragma once

#include <string>

#include "ssh/prompt_bridge.hpp"
#include "ui/language.hpp"

namespace morva::ssh_page {

struct SshPage;

// Sends `answer` for the current prompt (a closed channel is ignored) and
// clears it; a host-key answer is remembered for its key.
void ssh_prompt_answer(SshPage& page, ssh::SshPromptAnswer answer);
// Takes the next waiting prompt when none is current; a host key answered
// before in this connect request is answered again at once.
void ssh_prompt_take_next(SshPage& page);
// The sudo window's buttons: Cancel answers no password; Continue moves the
// typed text into the answer. Both empty the field and mask it again.
void ssh_sudo_cancel(SshPage& page);
void ssh_sudo_continue(SshPage& page);
// Empties the sudo field and its show flag (the edit buffer with it).
void ssh_sudo_field_clear(SshPage& page);
// Forgets the remembered host-key answer and wipes the redaction copy of the
// sudo password.
void ssh_prompt_memory_forget(SshPage& page);

// What the connection form says after a changed host key was refused: the
// host, and the known-hosts file and entry that hold the stored key (with the
// stored algorithm and fingerprint when the file can be read).
std::string ssh_host_key_changed_text(const ssh::HostKeyPromptRequest& offered, const std::string& known_hosts_path,
                                      ui::Language language);

// "{role} · {host} · {connection} · {model} · serial {serial}".
std::string ssh_slow_usb_line(const ssh::prompt::SlowUsbConfirm& prompt, ui::Language language);

}  // namespace morva::ssh_page
