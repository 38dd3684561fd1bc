// The body of "Advanced settings": the "Linux helper" file and the SSH cipher
// (they enter the endpoint and the session match), then the checksums, the
// block size, the image checkpoints and buffers, the stream compression and
// chunk, the GPT repair and the two USB transport preferences.
#include <imgui.h>

#include "ssh_page/page_ui.hpp"
#include "ssh_page/transfer_settings.hpp"
#include "ui/text_field.hpp"
#include "ui/transfer_choices.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

// The text serves as both the closed combo's preview and its entry labels. A value outside the
// four cases falls through the switch and reads "Auto".
const char* cipher_name(ssh::SshCipherPreference c) {
  switch (c) {
    case ssh::SshCipherPreference::Auto: return "Auto";
    case ssh::SshCipherPreference::Aes128Gcm: return "AES-128-GCM";
    case ssh::SshCipherPreference::Aes256Gcm: return "AES-256-GCM";
    case ssh::SshCipherPreference::ChaCha20Poly1305: return "ChaCha20-Poly1305";
  }
  return "Auto";
}

// The setting holds the size in MiB itself, not an index into kChunkMibChoices. The preview is
// built from the setting, so a stored size that is not among the choices is still shown, with no
// entry marked as selected.
void chunk_combo(SshTransferSettings& s) {
  if (ui::combo_begin("ssh-transfer-chunk", std::to_string(s.chunk_mib) + " MiB", 90.0f)) {
    // The size is part of each entry's id, which keeps the ids distinct; a choice of 4, for
    // example, would give "ssh-transfer-chunk-4".
    for (std::uint64_t mib : kChunkMibChoices)
      if (ui::combo_entry("ssh-transfer-chunk-" + std::to_string(mib), std::to_string(mib) + " MiB",
                          s.chunk_mib == mib))
        s.chunk_mib = mib;
    // Dear ImGui allows EndCombo only for a combo that is open, so it stays inside the branch.
    ImGui::EndCombo();
  }
}

// Drawn for image captures only. The drag fields write straight into the settings, each with its
// own range, and no field here adjusts another.
void image_checkpoints(SshTransferSettings& s, ui::Language l) {
  strong_label(tr(l, "Image checkpoints", "Puntos de recuperación de imagen"));
  ImGui::AlignTextToFramePadding();
  ui::label(tr(l, "Every", "Cada"));
  ImGui::SameLine();
  ui::clamped_drag_u32("ssh-interval-mib", &s.interval_mib, kIntervalMibRange.minimum, kIntervalMibRange.maximum, 0.25f,
                       " MiB", 110.0f);
  ImGui::SameLine();
  ui::label(tr(l, "or", "o"));
  ImGui::SameLine();
  ui::clamped_drag_u32("ssh-interval-seconds", &s.interval_seconds, kIntervalSecondsRange.minimum,
                       kIntervalSecondsRange.maximum, 0.25f, " s", 90.0f);
  ImGui::AlignTextToFramePadding();
  ui::label(tr(l, "Local buffer maximum", "Máximo del búfer local"));
  ImGui::SameLine();
  ui::clamped_drag_u32("ssh-prefetch-ram", &s.prefetch_ram_mib, kPrefetchRamMibRange.minimum,
                       kPrefetchRamMibRange.maximum, 0.25f, " MiB", 110.0f);
  ImGui::AlignTextToFramePadding();
  ui::label(tr(l, "Remote buffer maximum", "Máximo del búfer remoto"));
  ImGui::SameLine();
  ui::clamped_drag_u32("ssh-remote-buffer", &s.remote_buffer_mib, kRemoteBufferMibRange.minimum,
                       kRemoteBufferMibRange.maximum, 0.25f, " MiB", 110.0f);
  // Decoded verification can be changed only while the image hash is on. Disabling greys the
  // checkbox but leaves its stored value, so a tick made earlier is still set in the settings
  // while the hash is off; code that reads verify_decoded_contents has to take hash_image into
  // account itself.
  ImGui::BeginDisabled(!s.hash_image);
  ui::checkbox(tr(l, "Verify decoded image contents (decompress again)",
                  "Verificar contenido decodificado (descomprimir otra vez)"),
               "ssh-verify-decoded", &s.verify_decoded_contents);
  ImGui::EndDisabled();
  small_text(tr(l, "Remote and local buffers are independent; they do not need to match.",
                "Los búferes remoto y local son independientes; no necesitan coincidir."));
  small_text(tr(l, "Whichever comes first. Data since the last checkpoint may need retransferring after interruption.",
                "Lo que ocurra primero. Los datos desde el último punto pueden requerir retransmisión tras una "
                "interrupción."));
}

// The selector and the level field share one local choice, taken from the settings at the start of
// the row and written back once at its end. A new compression setting has to pass through both
// conversions, or an edit to it is lost in the same frame.
void compression_row(SshTransferSettings& s, ui::Language l) {
  ImGui::AlignTextToFramePadding();
  ui::label(tr(l, "Transfer compression", "Compresión de transferencia"));
  ImGui::SameLine();
  ui::CompressionChoice choice = settings_compression_choice(s);
  ui::transfer_compression_selector(l, &choice, "ssh-transfer-compression");
  ImGui::SameLine();
  ui::label(tr(l, "Chunk", "Bloque"));
  ImGui::SameLine();
  chunk_combo(s);
  ImGui::SameLine();
  ui::compression_level_field(l, &choice, "ssh-compression-level");
  // Applied after both widgets so that neither edit is missed, and before the test below so that
  // the hint follows the choice made in this frame.
  settings_compression_apply(s, choice);
  if (s.transfer_compression == ssh::TransferCompression::Auto)
    small_text(tr(l, "Auto compares raw and Zstandard on the first chunk.",
                  "Auto compara datos sin comprimir y Zstandard en el primer bloque."));
}

// Maps the two-way preference to the bool that the selector edits. The preference is written only
// when the selector returns true; otherwise it keeps its value. The connection and
// force_bulk_possible are passed on to the selector unchanged.
void usb_row(imaging::UsbTransportPreference& pref, ui::Language l, const std::optional<ConnectionInfo>& connection,
             const char* id, bool force_bulk_possible) {
  bool force_bulk = pref == imaging::UsbTransportPreference::ForceBulk;
  if (ui::usb_transport_selector(l, &force_bulk, connection, id, force_bulk_possible))
    pref = force_bulk ? imaging::UsbTransportPreference::ForceBulk : imaging::UsbTransportPreference::Auto;
}

}  // namespace

// The selection is an index into a list that may be shorter than when the choice was made, so it
// is checked against the size: index 2 with two disks left gives no connection. A disk without
// connection facts gives the same empty result.
std::optional<ConnectionInfo> ssh_source_connection(const SshPage& page) {
  if (!page.remote_selection || *page.remote_selection >= page.remote_disks.size()) return std::nullopt;
  return page.remote_disks[*page.remote_selection].connection;
}

std::optional<ConnectionInfo> ssh_destination_connection(const SshPage& page) {
  const disk::LocalDisk* d = destination_selected(page);
  return d ? d->connection : std::nullopt;
}

// Widgets edit page.settings in place, so a change takes effect in the frame it is made. The
// caller supplies both connections, which are used only for the USB rows.
void ssh_advanced_settings_ui(SshPage& page, ui::Language l, const std::optional<ConnectionInfo>& source,
                              const std::optional<ConnectionInfo>& destination) {
  SshTransferSettings& s = page.settings;
  ssh_advanced_connection_settings(page, l);
  ui::checkbox(tr(l, "Batch checksums", "Sumas por bloque"), "ssh-hash-batches", &s.hash_batches);
  ui::hover_text(tr(l, "Hashes each remote read before compression and checks the decoded bytes on this computer.",
                    "Calcula el hash de cada lectura remota antes de comprimir y comprueba los datos descomprimidos "
                    "en este equipo."));
  // Drawn before image_checkpoints, whose decoded-contents checkbox depends on this value and so
  // follows a click in the same frame.
  if (page.image_mode)
    ui::checkbox(tr(l, "Verify image file hash", "Verificar hash del archivo de imagen"), "ssh-hash-image",
                 &s.hash_image);
  ImGui::Separator();
  strong_label(tr(l, "Read/write", "Lectura/escritura"));
  ui::label(tr(l, "Read: Fast", "Lectura: rápido"));
  ui::label(tr(l, "Write: Fast", "Escritura: rápido"));
  ui::clamped_drag_u32("ssh-block-size", &s.block_mib, kBlockMibRange.minimum, kBlockMibRange.maximum, 0.25f, " MiB",
                       110.0f);
  if (page.image_mode) image_checkpoints(s, l);
  compression_row(s, l);
  ui::checkbox(tr(l, "Repair GPT backup header", "Reparar cabecera GPT de respaldo"), "ssh-repair-gpt", &s.repair_gpt);
  ImGui::Separator();
  strong_label(tr(l, "USB transport", "Transporte USB"));
  ui::label(tr(l, "Remote source disk", "Disco de origen remoto"));
  usb_row(s.source_usb_transport, l, source, "ssh-source-usb-transport", true);
  // An image capture has no local destination disk, so the second USB row is left out and its
  // stored preference stays as it was.
  if (!page.image_mode) {
    ui::label(tr(l, "Local destination disk", "Disco de destino local"));
    usb_row(s.destination_usb_transport, l, destination, "ssh-destination-usb-transport", false);
  }
  // Runs after the last widget so that it works on the values edited in this frame.
  settings_clamp(s);
}

void ssh_advanced_connection_settings(SshPage& page, ui::Language l) {
  ui::label(tr(l, "Linux helper", "Ayudante Linux"));
  ui::text_field("ssh-helper-path", &page.form.helper_path_text,
                 {tr(l, "bundled Linux helper", "ayudante Linux incluido"), 250.0f});
  ImGui::SameLine();
  // The button is tested first so that it is drawn even when no dialog service is set; a click
  // then does nothing.
  if (ui::button(tr(l, "Browse\u2026", "Examinar\u2026"), "ssh-helper-browse") &&
      page.window.services.open_file_dialog) {
    auto picked = page.window.services.open_file_dialog(platform::FileDialogOptions{});
    // Both layers must hold a value: the dialog call has to succeed and a file has to be picked.
    // Otherwise the typed path is kept.
    if (picked && *picked) page.form.helper_path_text = (*picked)->string();
  }
  ImGui::AlignTextToFramePadding();
  ui::label(tr(l, "Cipher", "Cifrado"));
  ImGui::SameLine();
  if (ui::combo_begin("ssh-cipher", cipher_name(page.form.cipher), 200.0f)) {
    // Entries come from casting 0 to 3 to the enum, so this relies on the ciphers having those
    // values. A fifth cipher needs a higher bound here and its own case in cipher_name.
    for (std::uint8_t i = 0; i < 4; ++i) {
      const auto c = static_cast<ssh::SshCipherPreference>(i);
      if (ui::combo_entry("ssh-cipher-" + std::to_string(i), cipher_name(c), page.form.cipher == c))
        page.form.cipher = c;
    }
    ImGui::EndCombo();
  }
}

}  // namespace morva::ssh_page
