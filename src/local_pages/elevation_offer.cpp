#include "local_pages/elevation_offer.hpp"

namespace morva::local_pages {
namespace {

std::optional<disk::LocalDisk> disk_at(const LocalPages& page, const std::optional<std::size_t>& index) {
  if (!index || *index >= page.local_disks.size()) return std::nullopt;
  return page.local_disks[*index];
}

elevation::ElevationStarter starter(LocalPages& page) {
  return [&page](const page_parts::ElevationRequest& request) { return page.window.services.elevation_start(request); };
}

}  // namespace

elevation::ElevationPageSetup elevation_page_setup_from_pages(const LocalPages& page) {
  namespace e = elevation;
  const LocalSetup& s = page.setup;
  e::ElevationPageSetup offer;
  offer.operation = page.window.operation;
  offer.regular_file_source = s.use_regular_file_source;
  offer.restore_to_regular_file = s.restore_to_regular_file;
  offer.source_disk = disk_at(page, page.selected_source_disk);
  if (const std::optional<std::size_t>* destination = destination_choice(page, page.window.operation))
    offer.destination_disk = disk_at(page, *destination);
  offer.language = page.window.language;
  offer.show_all_source_disks = s.show_all_source_disks;
  offer.show_all_destination_disks = s.show_all_destination_disks;
  offer.read_mode = s.read_mode == CopyMode::Full ? e::HandoffCopyMode::Full : e::HandoffCopyMode::Fast;
  offer.write_mode = s.write_mode == CopyMode::Full ? e::HandoffCopyMode::Full : e::HandoffCopyMode::Fast;
  offer.block_size_mib = s.block_size_mib;
  offer.image_format = static_cast<e::HandoffImageFormat>(s.image_format);
  offer.repair_gpt = s.repair_gpt;
  offer.verify_destination = s.verify_destination;
  offer.validate_image = s.validate_image;
  offer.verify_image_hash = s.verify_image_hash;
  const auto usb = [](imaging::UsbTransportPreference p) {
    return p == imaging::UsbTransportPreference::ForceBulk ? e::HandoffUsbPreference::ForceBulk
                                                           : e::HandoffUsbPreference::Auto;
  };
  offer.source_usb = usb(s.source_usb);
  offer.destination_usb = usb(s.destination_usb);
  offer.image_path = s.image_path;
  offer.source_file = s.source_file_path;
  offer.restore_image_path = page.pages.restore_image_path;
  offer.restore_output_file = page.pages.restore_target_file;
  offer.ssh_form = page.window.ssh_form;
  return offer;
}

void elevation_page_effect_apply(LocalPages& page, const elevation::ElevationPageEffect& effect) {
  local_status_set(page, effect.status_message);
  if (effect.handed_off) page.elevation_handed_off = true;
  if (effect.reselection) page.pending_reselection_request = effect.reselection;
  if (effect.start_local_inventory) local_inventory_start(page);
}

void local_setup_elevation_request(LocalPages& page) {
  if (auto effect = elevation::setup_elevation_request(elevation_page_setup_from_pages(page), starter(page)))
    elevation_page_effect_apply(page, *effect);
}

void local_failed_job_elevation_retry(LocalPages& page, const std::optional<elevation::FailedLocalJob>& job) {
  if (auto effect = elevation::failed_job_elevation_retry(elevation_page_setup_from_pages(page), job, starter(page)))
    elevation_page_effect_apply(page, *effect);
}

}  // namespace morva::local_pages
