/*
 * Copies the window's state into a plain page setup, passes it to the elevation code with a
 * callback that starts the elevated process, and applies the returned effect to the App. The setup
 * request and the retry of a failed job share this path and differ only in the decision function
 * they call. An empty effect changes nothing in the App.
 */
#include "app/elevation_app.hpp"

namespace morva::app {
namespace {

// Returns a copy of the disk, or nothing when no disk is selected or the index lies past the list,
// as index 2 does with two disks.
std::optional<LocalDisk> disk_at(const App& app, const std::optional<std::size_t>& index) {
  if (!index || *index >= app.local_disks.size()) return std::nullopt;
  return app.local_disks[*index];
}

// The callback holds a reference to the App, so it must not outlive it; both callers use it within
// a single call.
elevation::ElevationStarter starter(App& app) {
  return [&app](const ElevationRequest& request) { return app.services.elevation_start(request); };
}

}  // namespace

elevation::ElevationPageSetup elevation_page_setup_from_app(const App& app) {
  namespace e = elevation;
  const LocalSetup& s = app.setup;
  e::ElevationPageSetup page;
  page.operation = app.operation;
  page.regular_file_source = s.use_regular_file_source;
  page.restore_to_regular_file = s.restore_to_regular_file;
  page.source_disk = disk_at(app, app.selected_source_disk);
  page.destination_disk = disk_at(app, app.selected_destination_disk);
  page.language = app.language;
  page.show_all_source_disks = s.show_all_source_disks;
  page.show_all_destination_disks = s.show_all_destination_disks;
  // Anything other than Full is handed over as Fast.
  page.read_mode = s.read_mode == CopyMode::Full ? e::HandoffCopyMode::Full : e::HandoffCopyMode::Fast;
  page.write_mode = s.write_mode == CopyMode::Full ? e::HandoffCopyMode::Full : e::HandoffCopyMode::Fast;
  page.block_size_mib = s.block_size_mib;
  // Converted by number, not by name: both enums must keep equal values for the same format, or
  // the elevated window restores a different one.
  page.image_format = static_cast<e::HandoffImageFormat>(s.image_format);
  page.repair_gpt = s.repair_gpt;
  page.verify_destination = s.verify_destination;
  page.validate_image = s.validate_image;
  page.verify_image_hash = s.verify_image_hash;
  const auto usb = [](UsbTransportPreference p) {
    return p == UsbTransportPreference::ForceBulk ? e::HandoffUsbPreference::ForceBulk : e::HandoffUsbPreference::Auto;
  };
  page.source_usb = usb(s.source_usb);
  page.destination_usb = usb(s.destination_usb);
  page.image_path = s.image_path;
  page.source_file = s.source_file_path;
  page.restore_image_path = app.pages.restore_image_path;
  page.restore_output_file = app.pages.restore_target_file;
  page.ssh_form = {app.ssh.host, app.ssh.port, app.ssh.user};
  return page;
}

// The status message is replaced on every effect, while the handed-off flag is only ever raised
// and an earlier reselection request survives an effect without one. The reselection is stored
// before the inventory starts.
void elevation_page_effect_apply(App& app, const elevation::ElevationPageEffect& effect) {
  app.local_status_message = effect.status_message;
  if (effect.handed_off) app.elevation_handed_off = true;
  if (effect.reselection) app.pending_reselection_request = effect.reselection;
  if (effect.start_local_inventory) local_inventory_start(app);
}

void app_setup_elevation_request(App& app) {
  if (auto effect = elevation::setup_elevation_request(elevation_page_setup_from_app(app), starter(app)))
    elevation_page_effect_apply(app, *effect);
}

void app_failed_job_elevation_retry(App& app, const std::optional<elevation::FailedLocalJob>& job) {
  if (auto effect = elevation::failed_job_elevation_retry(elevation_page_setup_from_app(app), job, starter(app)))
    elevation_page_effect_apply(app, *effect);
}

}  // namespace morva::app
