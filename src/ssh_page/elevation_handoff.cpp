#include "ssh_page/elevation_handoff.hpp"

#include <limits>

#include "ssh_page/destination.hpp"
#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {
namespace {

elevation::HandoffUsbPreference handoff_usb(imaging::UsbTransportPreference p) {
  return p == imaging::UsbTransportPreference::ForceBulk ? elevation::HandoffUsbPreference::ForceBulk
                                                         : elevation::HandoffUsbPreference::Auto;
}

std::uint32_t block_size_bytes(std::uint32_t mib) {
  if (mib >= 4096) return std::numeric_limits<std::uint32_t>::max();
  return mib * 1048576u;
}

}  // namespace

elevation::ElevationRequest ssh_elevation_request_build(const SshPage& page) {
  elevation::ElevationRequest r;
  r.version = 1;
  r.operation = elevation::ElevationOperation::RemoteToDisk;
  if (page.remote_selection && *page.remote_selection < page.remote_disks.size()) {
    const RemoteDisk& source = page.remote_disks[*page.remote_selection];
    r.source_path = source.path;
    r.source_identity = source.prefix_fingerprint;
  }
  if (const disk::LocalDisk* d = destination_selected(page))
    r.destination_disk = elevation::disk_selection_hint_from_disk(*d);
  elevation::ElevationSetup setup;
  setup.language = page.window.language;
  setup.show_all_destination_disks = page.destination.show_all;
  setup.block_size_bytes = block_size_bytes(page.settings.block_mib);
  setup.image_format = static_cast<elevation::HandoffImageFormat>(page.destination.image_format);
  setup.repair_gpt = page.settings.repair_gpt;
  setup.source_usb_transport_preference = handoff_usb(page.settings.source_usb_transport);
  setup.destination_usb_transport_preference = handoff_usb(page.settings.destination_usb_transport);
  setup.remote_endpoint = elevation::remote_endpoint_hint_from_form(
      elevation::RemoteConnectionForm{page.form.host, page.form.port, page.form.username});
  r.setup = std::move(setup);
  return r;
}

void ssh_elevation_request_start(SshPage& page, ui::Language) {
  const elevation::ElevationRequest request = ssh_elevation_request_build(page);
  const auto& start = page.window.services.elevation_start;
  auto outcome = start ? start(request) : elevation::elevation_fail(elevation::ElevationError::unavailable());
  if (!outcome) {
    if (outcome.error().kind == elevation::ElevationError::Kind::Cancelled) {
      ssh_notice_result_set(page, kElevationCancelledNotice);
      return;
    }
    page.notice = ssh_page_redacted(page, elevation::elevation_error_display(outcome.error()));
    return;
  }
  switch (*outcome) {
    case elevation::ElevationOutcome::AlreadyElevated:
      page.destination.elevation_requested = true;
      page.pending_destination_hint = request.destination_disk;
      page.saved_destination_changed = false;
      page.local_selection.reset();
      page.transfer_view = false;
      page.progress.reset();
      page.show_pending = false;
      ssh_local_inventory_start(page);
      ssh_notice_result_set(page, kElevationActiveNotice);
      return;
    case elevation::ElevationOutcome::Started:
      page.destination.elevation_requested = true;
      ssh_notice_result_set(page, kElevationOpenedNotice);
      return;
    case elevation::ElevationOutcome::Declined: ssh_notice_result_set(page, kElevationCancelledNotice); return;
  }
}

}  // namespace morva::ssh_page
