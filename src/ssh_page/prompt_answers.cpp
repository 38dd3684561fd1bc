/*
 * Takes prompts one at a time from the connection's queue, holds the current one on the page and
 * sends the user's answer back through that prompt's own reply. ssh_prompt_take_next fills the
 * slot and ssh_prompt_answer empties it, so a further prompt waits until the current one is
 * answered. Both share the host-key memo, which lets a repeated question be answered without
 * showing it again. The sudo functions wrap the same answer path and clear the typed password
 * first; the last two functions only build text.
 */
#include "ssh_page/prompt_answers.hpp"

#include <string.h>

#include "disk_list/disk_texts.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {
namespace {

// Clears the whole capacity, since a longer earlier text can leave characters beyond the present
// size. explicit_bzero is used because a plain memset before clear() could be optimized away.
void string_wipe(std::string& s) {
  if (s.capacity() > 0) explicit_bzero(s.data(), s.capacity());
  s.clear();
}

// All four must agree: another algorithm or fingerprint for the same host and port is a new
// question.
bool memo_matches(const HostKeyAnswerMemo& memo, const ssh::HostKeyPromptRequest& r) {
  return memo.host == r.host && memo.port == r.port && memo.algorithm == r.algorithm &&
         memo.fingerprint == r.fingerprint;
}

}  // namespace

void ssh_prompt_answer(SshPage& page, ssh::SshPromptAnswer answer) {
  if (!page.current_prompt) return;
  ssh::SshPromptMessage message = std::move(*page.current_prompt);
  page.current_prompt.reset();
  if (auto* key = std::get_if<ssh::prompt::HostKey>(&message.prompt)) {
    // Starts as cancelled with Reject, so an answer of another type to a host-key prompt is
    // remembered as a cancellation. The decision is copied before the answer is moved into the
    // reply.
    HostKeyAnswerMemo memo{
        key->request.host,           key->request.port, key->request.algorithm, key->request.fingerprint, true,
        ssh::HostKeyDecision::Reject};
    if (auto* decided = std::get_if<ssh::answer::HostKey>(&answer)) {
      memo.cancelled = false;
      memo.decision = decided->decision;
    }
    page.host_key_memo = std::move(memo);
  }
  (void)message.reply.send(std::move(answer));
}

void ssh_prompt_take_next(SshPage& page) {
  // Goes on past prompts the memo can answer and stops at the first one the user must see, or when
  // the queue is empty.
  while (!page.current_prompt) {
    auto next = page.prompt_rx.try_recv();
    if (!next) return;
    const auto* key = std::get_if<ssh::prompt::HostKey>(&next->prompt);
    // Kept before the memo is consulted, so a changed key is noted even if the prompt is then
    // answered from memory.
    if (key && key->request.changed != 0) page.host_key_changed = key->request;
    if (key && page.host_key_memo && memo_matches(*page.host_key_memo, key->request)) {
      const HostKeyAnswerMemo& memo = *page.host_key_memo;
      if (memo.cancelled) {
        (void)next->reply.send(ssh::answer::Cancelled{});
        continue;
      }
      const bool trusted =
          memo.decision == ssh::HostKeyDecision::TrustOnce || memo.decision == ssh::HostKeyDecision::Remember;
      // Only TrustOnce and Remember are repeated, and only while the key is not reported as
      // changed. After a Reject, or for a changed key, the same prompt is shown again.
      if (trusted && key->request.changed == 0) {
        (void)next->reply.send(ssh::answer::HostKey{memo.decision});
        continue;
      }
    }
    page.current_prompt.emplace(std::move(*next));
  }
}

void ssh_sudo_field_clear(SshPage& page) {
  string_wipe(page.sudo_password);
  page.show_sudo_password = false;
  page.sudo_field_wipe = true;
}

// Sends no secret at all, which differs from continuing with an empty field: that sends an empty
// string.
void ssh_sudo_cancel(SshPage& page) {
  ssh_sudo_field_clear(page);
  ssh_prompt_answer(page, ssh::answer::Secret{std::nullopt});
}

void ssh_sudo_continue(SshPage& page) {
  // Both copies must be taken before the field is cleared, or they would be empty. The redaction
  // copy outlives the answer until ssh_prompt_memory_forget wipes it.
  page.sudo_redaction = ssh::SecretBuffer(page.sudo_password);
  std::string text(page.sudo_password);
  ssh_sudo_field_clear(page);
  ssh_prompt_answer(page, ssh::answer::Secret{std::move(text)});
}

// Afterwards the next host-key prompt is shown even if it repeats an answered one.
void ssh_prompt_memory_forget(SshPage& page) {
  page.host_key_memo.reset();
  page.host_key_changed.reset();
  page.sudo_redaction.wipe();
}

std::string ssh_host_key_changed_text(const ssh::HostKeyPromptRequest& offered, const std::string& known_hosts_path,
                                      ui::Language l) {
  const std::string where = offered.host + ":" + std::to_string(offered.port);
  std::string stored;
  // If the file cannot be loaded or has no such entry, the message simply lacks the stored key.
  // The first entry for host and port is taken, whatever its algorithm.
  if (auto entries = ssh::known_hosts_load(known_hosts_path))
    for (const auto& e : *entries)
      if (e.host == offered.host && e.port == offered.port) {
        stored = " (" + e.algorithm + " " + e.fingerprint + ")";
        break;
      }
  using ui::tr;
  return tr(l, "The host key of ", "La clave del servidor ") + where +
         tr(l, " changed; the connection was refused. Its stored key is the entry \"",
            " cambió; se rechazó la conexión. Su clave guardada es la entrada \"") +
         offered.host + tr(l, "\", port ", "\", puerto ") + std::to_string(offered.port) + tr(l, " in ", " de ") +
         known_hosts_path + stored +
         tr(l, ". Remove that entry only after the server's administrator confirms the new key.",
            ". Elimine esa entrada solo cuando el administrador del servidor confirme la nueva clave.");
}

// The speed is passed on as exact and not as a lower bound. The leading role tells which end of
// the transfer the slow link belongs to.
std::string ssh_slow_usb_line(const ssh::prompt::SlowUsbConfirm& prompt, ui::Language l) {
  const ssh::SlowSourceConfirmation& r = prompt.request;
  ConnectionInfo info;
  info.bus = ConnectionBus::Usb;
  info.usb_speed_kbps = r.link_speed_kbps;
  info.usb_speed_is_lower_bound = false;
  info.active_transport = usb_transport_from_word(r.active_transport);
  const std::string role(prompt.is_local_destination ? ui::tr(l, "Local destination", "Destino local")
                                                     : ui::tr(l, "Remote source", "Origen remoto"));
  return role + " \u00b7 " + r.host + " \u00b7 " + page_parts::connection_summary_text(info) + " \u00b7 " +
         (r.model ? *r.model : std::string("unknown model")) + " \u00b7 serial " + r.serial;
}

}  // namespace morva::ssh_page
