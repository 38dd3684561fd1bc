/*
 * Supplies the texts, warnings and button actions of the confirmation shown before a transfer
 * starts. Image mode and a prepared consent choose the wording, while a present worker blocks
 * acceptance. Accepting and cancelling both withdraw the confirmation request, but only accepting
 * goes on to start the transfer.
 */
#include "ssh_page/confirm_transfer.hpp"

#include "disk_list/disk_texts.hpp"
#include "ssh_page/ssh_page.hpp"
#include "ssh_page/transfer_start.hpp"

namespace morva::ssh_page {

using ui::tr;

// A speed known only as a lower bound is not counted as slow, since the real link may be faster. A
// missing speed is not counted either, while one equal to kSlowUsbMaxKbps is.
bool connection_is_slow_usb(const std::optional<ConnectionInfo>& c) {
  return c && c->bus == ConnectionBus::Usb && c->usb_speed_kbps && !c->usb_speed_is_lower_bound &&
         *c->usb_speed_kbps <= kSlowUsbMaxKbps;
}

// Gives at most two lines, the source before the destination. A selection beyond the end of its
// list is skipped, and a true result from the check guarantees that the connection dereferenced
// for the text exists.
std::vector<std::string> ssh_confirm_slow_drive_lines(const SshPage& page) {
  std::vector<std::string> lines;
  if (page.remote_selection && *page.remote_selection < page.remote_disks.size()) {
    const RemoteDisk& d = page.remote_disks[*page.remote_selection];
    if (connection_is_slow_usb(d.connection))
      lines.push_back("Remote source: " + d.path + " \u00b7 " + page_parts::connection_text(*d.connection));
  }
  if (!page.image_mode && page.local_selection && *page.local_selection < page.local_disks.size()) {
    const LocalDisk& d = page.local_disks[*page.local_selection];
    if (connection_is_slow_usb(d.connection))
      lines.push_back("Local destination: " + d.path + " \u00b7 " + page_parts::connection_text(*d.connection));
  }
  return lines;
}

const char* ssh_confirm_main_text(const SshPage& page, ui::Language l) {
  if (!page.image_mode)
    return tr(l,
              "The selected local disk will be overwritten. Confirm the remote source and local target before "
              "continuing.",
              "Se sobrescribirá el disco local seleccionado. Confirme la fuente remota y el destino local antes de "
              "continuar.");
  // Without a prepared consent the output path is presented as new; with one, the text asks about
  // replacing existing files. The primary button's label follows the same field.
  if (!page.start.prepared_consent)
    return tr(l, "Confirm the remote source and new output path before continuing.",
              "Confirme la fuente remota y la nueva ruta de salida antes de continuar.");
  return tr(l,
            "This image and its recognized companion files already exist. Replace them after the new capture "
            "completes? Existing files are retained in a recovery folder.",
            "Esta imagen y sus archivos asociados ya existen. ¿Reemplazarlos cuando termine la nueva captura? Los "
            "archivos existentes se conservarán en una carpeta de recuperación.");
}

const char* ssh_confirm_primary_text(const SshPage& page, ui::Language l) {
  return page.start.prepared_consent ? tr(l, "Replace", "Reemplazar") : tr(l, "Start", "Iniciar");
}

bool ssh_confirm_primary_enabled(const SshPage& page) { return !page.worker.has_value(); }

void ssh_confirm_accept(SshPage& page) {
  // Checked again here, so a call made while a worker exists changes nothing and leaves the
  // request standing.
  if (!ssh_confirm_primary_enabled(page)) return;
  page.start_confirmation_requested = false;
  ssh_transfer_start(page, std::nullopt);
}

void ssh_confirm_cancel(SshPage& page) {
  page.start_confirmation_requested = false;
  // Dropped so that a later confirmation does not inherit this consent and ask about replacement;
  // accepting leaves it in place for the start.
  page.start.prepared_consent.reset();
}

}  // namespace morva::ssh_page
