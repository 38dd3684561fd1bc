// The two advanced settings that enter the endpoint and the session match:
// the "Linux helper" file and the SSH cipher.
#include <imgui.h>

#include "ssh_page/page_ui.hpp"
#include "ui/text_field.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

const char* cipher_name(transfer::SshCipherPreference c) {
  switch (c) {
    case transfer::SshCipherPreference::Auto: return "Auto";
    case transfer::SshCipherPreference::Aes128Gcm: return "AES-128-GCM";
    case transfer::SshCipherPreference::Aes256Gcm: return "AES-256-GCM";
    case transfer::SshCipherPreference::ChaCha20Poly1305: return "ChaCha20-Poly1305";
  }
  return "Auto";
}

}  // namespace

void ssh_advanced_connection_settings(SshPage& page, ui::Language l) {
  ui::label(tr(l, "Linux helper", "Ayudante Linux"));
  ui::text_field("ssh-helper-path", &page.form.helper_path_text,
                 {tr(l, "bundled Linux helper", "ayudante Linux incluido"), 250.0f});
  ImGui::SameLine();
  if (ui::button(tr(l, "Browse\u2026", "Examinar\u2026"), "ssh-helper-browse") &&
      page.window.services.open_file_dialog) {
    auto picked = page.window.services.open_file_dialog(platform::FileDialogOptions{});
    if (picked && *picked) page.form.helper_path_text = (*picked)->string();
  }
  ImGui::AlignTextToFramePadding();
  ui::label(tr(l, "Cipher", "Cifrado"));
  ImGui::SameLine();
  if (ui::combo_begin("ssh-cipher", cipher_name(page.form.cipher), 200.0f)) {
    for (std::uint8_t i = 0; i < 4; ++i) {
      const auto c = static_cast<transfer::SshCipherPreference>(i);
      if (ui::combo_entry("ssh-cipher-" + std::to_string(i), cipher_name(c), page.form.cipher == c))
        page.form.cipher = c;
    }
    ImGui::EndCombo();
  }
}

}  // namespace morva::ssh_page
