// The windows of the transport's questions: the host key, the remote sudo
// password and a slow USB drive. They have no title-bar close; Escape answers
// Cancelled, which the transport takes as reject, no password or no. They are
// not modal, so that Cancel connection stays within reach.
#include <imgui.h>

#include "ssh_page/page_ui.hpp"
#include "ssh_page/prompt_answers.hpp"
#include "ui/text_field.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

constexpr const char* kHostKeyWindow = "ssh-host-key-window";
constexpr const char* kSudoWindow = "ssh-sudo-window";
constexpr const char* kSlowUsbWindow = "ssh-slow-usb-window";
constexpr const char* kSudoField = "sudo-password";

void record_window(const char* id, std::string_view title) {
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  ui::record_item(
      ui::DrawnItem{id, "modal", std::string(title), true, false, pos, ImVec2(pos.x + size.x, pos.y + size.y)});
}

void host_key_body(SshPage& page, const ssh::prompt::HostKey& prompt, ui::Language l) {
  const auto& r = prompt.request;
  ui::label(r.host + ":" + std::to_string(r.port));
  ui::label(std::string(tr(l, "Algorithm: ", "Algoritmo: ")) + r.algorithm);
  if (ui::fonts().mono) ImGui::PushFont(ui::fonts().mono);
  ui::label("SHA-256: " + r.fingerprint);
  if (auto* rec = ui::current_record(); rec && !rec->items.empty()) rec->items.back().id = "hostkey-fingerprint";
  if (ui::fonts().mono) ImGui::PopFont();
  if (r.changed != 0) {
    ui::error_text(tr(l, "The saved host key changed. This connection is blocked.",
                      "La clave guardada del servidor cambió. Se bloqueó esta conexión."));
    if (ui::cancel_button(tr(l, "Close", "Cerrar"), "hostkey-close")) ssh_prompt_answer(page, ssh::answer::Cancelled{});
    return;
  }
  ui::wrapped(tr(l, "Verify this fingerprint with the server administrator.",
                 "Verifique esta huella con el administrador del servidor."));
  if (ui::button(tr(l, "Trust once", "Confiar una vez"), "hostkey-trust-once")) {
    ssh_prompt_answer(page, ssh::answer::HostKey{ssh::HostKeyDecision::TrustOnce});
    return;
  }
  ImGui::SameLine();
  if (ui::button(tr(l, "Remember", "Recordar"), "hostkey-remember")) {
    ssh_prompt_answer(page, ssh::answer::HostKey{ssh::HostKeyDecision::Remember});
    return;
  }
  ImGui::SameLine();
  if (ui::cancel_button(tr(l, "Cancel", "Cancelar"), "hostkey-cancel"))
    ssh_prompt_answer(page, ssh::answer::Cancelled{});
}

void sudo_body(SshPage& page, const ssh::prompt::SudoPassword& prompt, ui::Language l) {
  ui::label(prompt.request.username + "@" + prompt.request.host);
  ui::wrapped(tr(l, "Password is used for this session only.", "La contraseña solo se usa durante esta sesión."));
  ui::text_field(kSudoField, &page.sudo_password, {"", 220.0f, true, true, page.show_sudo_password});
  ImGui::SameLine();
  secret_visibility_toggle("sudo-password-eye", l, &page.show_sudo_password);
  if (ui::cancel_button(tr(l, "Cancel", "Cancelar"), "sudo-cancel")) {
    ssh_sudo_cancel(page);
    return;
  }
  ImGui::SameLine();
  if (ui::button(tr(l, "Continue", "Continuar"), "sudo-continue")) ssh_sudo_continue(page);
}

void slow_usb_body(SshPage& page, const ssh::prompt::SlowUsbConfirm& prompt, ui::Language l) {
  ui::warning_text(
      tr(l, "This drive is at USB 2.0 speed (480 Mbps) or slower. Continuing may take much longer.",
         "Esta unidad funciona a velocidad USB 2.0 (480 Mbps) o menor. La operación puede tardar mucho más."));
  ui::wrapped(ssh_slow_usb_line(prompt, l));
  small_text(tr(l, "A suitable cable and direct computer port can help; avoid hubs.",
                "Un cable adecuado y un puerto directo del equipo pueden ayudar; evite los concentradores."));
  if (ui::cancel_button(tr(l, "No \u00b7 Cancel", "No \u00b7 Cancelar"), "slow-usb-no")) {
    ssh_prompt_answer(page, ssh::answer::Confirm{false});
    return;
  }
  ImGui::SameLine();
  if (ui::button(tr(l, "Yes \u00b7 Continue", "Sí \u00b7 Continuar"), "slow-usb-yes"))
    ssh_prompt_answer(page, ssh::answer::Confirm{true});
}

// Escape, or a cancel of the page, ends the window without its buttons.
void escape_answer(SshPage& page) {
  if (page.current_prompt && std::holds_alternative<ssh::prompt::SudoPassword>(page.current_prompt->prompt))
    ssh_sudo_field_clear(page);
  ssh_prompt_answer(page, ssh::answer::Cancelled{});
}

}  // namespace

void ssh_prompt_windows(SshPage& page, ui::Language l) {
  if (page.sudo_field_wipe) {
    ui::text_field_forget(ui::widget_label(tr(l, "Remote sudo password", "Contraseña sudo remota"), kSudoWindow),
                          kSudoField);
    page.sudo_field_wipe = false;
  }
  if (!page.current_prompt) return;
  if (escape_pressed()) {
    escape_answer(page);
    return;
  }
  const char* id = kHostKeyWindow;
  const char* title = tr(l, "SSH host identity", "Identidad del servidor SSH");
  if (std::holds_alternative<ssh::prompt::SudoPassword>(page.current_prompt->prompt)) {
    id = kSudoWindow;
    title = tr(l, "Remote sudo password", "Contraseña sudo remota");
  } else if (std::holds_alternative<ssh::prompt::SlowUsbConfirm>(page.current_prompt->prompt)) {
    id = kSlowUsbWindow;
    title = tr(l, "Slow USB device", "Dispositivo USB lento");
  }
  // A window of its own above the page, not modal: Cancel connection and
  // Disconnect stay reachable while it is open.
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse;
  const std::string label = ui::widget_label(title, id);
  ssh_dialog_place_next();
  if (page.prompt_window_label != label) ImGui::SetNextWindowFocus();
  page.prompt_window_label = label;
  if (ImGui::Begin(label.c_str(), nullptr, flags)) {
    ssh_dialog_keep_inside();
    record_window(id, title);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kDialogTextWidth);
    // The body may answer, which clears the prompt; work on a copy of its question.
    const ssh::SshPrompt prompt = page.current_prompt->prompt;
    if (auto* key = std::get_if<ssh::prompt::HostKey>(&prompt))
      host_key_body(page, *key, l);
    else if (auto* sudo = std::get_if<ssh::prompt::SudoPassword>(&prompt))
      sudo_body(page, *sudo, l);
    else if (auto* slow = std::get_if<ssh::prompt::SlowUsbConfirm>(&prompt))
      slow_usb_body(page, *slow, l);
    ImGui::PopTextWrapPos();
    if (page.sudo_field_wipe) {
      ui::text_field_forget(label, kSudoField);
      page.sudo_field_wipe = false;
    }
  }
  ImGui::End();
  if (!page.current_prompt) page.prompt_window_label.clear();
}

}  // namespace morva::ssh_page
