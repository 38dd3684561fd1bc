// The SSH page's side of an elevated restart's restore: the setup choices it
// shares with the local pages, the connection form's host, port and user (no
// secret travels), and for its own hand-off the disk mode, the destination
// hint and the page's local inventory, which re-selects the hinted disk.
#include "elevation/elevation_startup.hpp"
#include "ssh_page/ssh_page.hpp"
#include "ssh_page/transfer_start.hpp"

namespace morva::ssh_page {
namespace {

imaging::UsbTransportPreference usb_of(elevation::HandoffUsbPreference p) {
  return p == elevation::HandoffUsbPreference::ForceBulk ? imaging::UsbTransportPreference::ForceBulk
                                                         : imaging::UsbTransportPreference::Auto;
}

imaging::ImageFormat format_of(elevation::HandoffImageFormat f) {
  switch (f) {
    case elevation::HandoffImageFormat::Raw: return imaging::ImageFormat::Raw;
    case elevation::HandoffImageFormat::Gzip: return imaging::ImageFormat::Gzip;
    case elevation::HandoffImageFormat::Zstandard: return imaging::ImageFormat::Zstandard;
    case elevation::HandoffImageFormat::Lz4: return imaging::ImageFormat::Lz4;
  }
  return imaging::ImageFormat::Zstandard;
}

}  // namespace

void ssh_page_restore_handoff(SshPage& page, const elevation::HandoffRestorePlan& plan) {
  SshTransferSettings& s = page.settings;
  if (plan.setup) {
    const elevation::ElevationSetup& e = *plan.setup;
    if (e.show_all_destination_disks) page.destination.show_all = *e.show_all_destination_disks;
    if (e.repair_gpt) s.repair_gpt = *e.repair_gpt;
    if (e.source_usb_transport_preference) s.source_usb_transport = usb_of(*e.source_usb_transport_preference);
    if (e.destination_usb_transport_preference)
      s.destination_usb_transport = usb_of(*e.destination_usb_transport_preference);
    if (e.image_format) page.destination.image_format = format_of(*e.image_format);
  }
  if (plan.ssh_host) page.form.host = *plan.ssh_host;
  if (plan.ssh_port) page.form.port = *plan.ssh_port;
  if (plan.ssh_username) page.form.username = *plan.ssh_username;
  // The window's copy of the three fields (what the local pages' hand-off
  // carries) follows at once, before the first drain.
  page.window.ssh_form = {page.form.host, page.form.port, page.form.username};
  if (plan.inventory != elevation::RestoreInventory::SshLocal) return;
  page.image_mode = !plan.ssh_remote_to_disk;
  page.pending_destination_hint = plan.ssh_destination_hint;
  // The restore notice shows on the page itself, in the restored language, as
  // a result (it is no failure).
  if (!plan.notice.empty()) ssh_notice_result_set(page, plan.notice);
  ssh_local_inventory_start(page);
}

}  // namespace morva::ssh_page
