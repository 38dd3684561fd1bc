#include "ssh_page/destination.hpp"

#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_texts.hpp"
#include "disk_list/partition_preview_slot.hpp"
#include "ssh_page/connection_form.hpp"
#include "ssh_page/ssh_page.hpp"
#include "ui/utf8_text.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

constexpr std::size_t kPathShownWhole = 64;
constexpr std::size_t kNameShownWhole = 63;

}  // namespace

bool verified_usb_disk(const disk::LocalDisk& disk) { return page_parts::disk_listed_by_default_remote(disk); }

std::vector<std::size_t> destination_listed(const SshPage& page) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < page.local_disks.size(); ++i)
    if (page.destination.show_all || verified_usb_disk(page.local_disks[i])) out.push_back(i);
  return out;
}

bool destination_selectable(const SshPage& page, const disk::LocalDisk& disk) {
  return page_parts::disk_protection_text(page.window.language, disk).first;
}

const disk::LocalDisk* destination_selected(const SshPage& page) {
  if (!page.local_selection || *page.local_selection >= page.local_disks.size()) return nullptr;
  return &page.local_disks[*page.local_selection];
}

void destination_show_all_changed(SshPage& page) {
  if (page.destination.show_all) return;
  if (const disk::LocalDisk* d = destination_selected(page); d && !verified_usb_disk(*d)) page.local_selection.reset();
}

void destination_busy_drop(SshPage& page) {
  if (page.local_selection && *page.local_selection >= page.local_disks.size()) page.local_selection.reset();
  const disk::LocalDisk* d = destination_selected(page);
  if (!d) return;
  auto busy = page_parts::destination_lock_probe(*d);
  if (!busy || *busy) page.local_selection.reset();
}

void destination_auto_select(SshPage& page) {
  if (page.local_selection) return;
  std::optional<std::size_t> candidate;
  std::size_t count = 0;
  for (std::size_t i : destination_listed(page)) {
    ++count;
    candidate = i;
  }
  if (count == 1 && destination_selectable(page, page.local_disks[*candidate])) page.local_selection = candidate;
}

bool destination_rows_enabled(const SshPage& page) { return !speed_running(page.speed); }

bool destination_refresh_enabled(const SshPage& page) { return destination_rows_enabled(page) && !page.worker; }

std::string destination_combo_text(const SshPage& page, ui::Language l) {
  if (const disk::LocalDisk* d = destination_selected(page)) return page_parts::disk_summary_line(l, *d);
  return destination_listed(page).empty() ? tr(l, "No disks to select", "No hay discos para seleccionar")
                                          : tr(l, "Select a destination", "Seleccione un destino");
}

std::string destination_hint(const SshPage& page, ui::Language l) {
  if (ssh_session_usable(page) && ssh_session_matches_form(page))
    return tr(l, "Select an eligible destination to continue.", "Seleccione un destino apto para continuar.");
  return tr(l, "Connect to discover remote disks before choosing a local destination.",
            "Conéctese y busque discos remotos antes de elegir un destino local.");
}

void destination_preview_step(SshPage& page) {
  const disk::LocalDisk* d = destination_selected(page);
  if (!d || !destination_selectable(page, *d)) {
    page_parts::preview_slot_clear(page.destination_preview);
    return;
  }
  page_parts::preview_slot_request(page.destination_preview, page_parts::local_preview_key(*d));
  page_parts::preview_slot_start_local(page.destination_preview, *d, page.window.services.spawn);
}

std::optional<std::uint64_t> destination_copy_range(const SshPage& page) {
  if (!page.remote_preview.result) return std::nullopt;
  const auto* preview = std::get_if<browse::PartitionPreview>(&*page.remote_preview.result);
  if (!preview) return std::nullopt;
  return preview->planned_copy_end;
}

bool destination_preview_retry_offered(const SshPage& page) {
  if (page.destination.elevation_requested || !page.destination_preview.result) return false;
  const auto* failure = std::get_if<page_parts::PreviewFailure>(&*page.destination_preview.result);
  return failure && failure->error_class == page_parts::PreviewErrorClass::AccessDenied;
}

bool destination_inventory_elevation_offered(const SshPage& page) {
  return page.local_disks.empty() && page.inventory_access_denied && !page.destination.elevation_requested;
}

std::string image_path_display_text(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (ui::utf8_length(text) <= kPathShownWhole) return text;
  const std::string name = path.filename().string();
  if (name.empty()) return text;
  if (ui::utf8_length(name) < kNameShownWhole) return "\u2026/" + name;
  return std::string(ui::utf8_prefix(name, kNameShownWhole)) + "\u2026";
}

void image_destination_format_choose(SshPage& page, page_parts::ImageFormat format) {
  page.destination.image_format = format;
  if (page.destination.image_path)
    page.destination.image_path = page_parts::image_path_with_format_extension(*page.destination.image_path, format);
}

page_parts::SaveDialogRequest image_target_dialog_request(const SshPage& page, ui::Language l) {
  page_parts::SaveDialogRequest request;
  const auto& path = page.destination.image_path;
  request.folder = path && path->has_parent_path() ? path->parent_path() : std::filesystem::path(".");
  request.proposed_name = path && ui::utf8_valid(path->filename().string())
                              ? page_parts::image_stem_from_path(*path, page.window.services.wall_now)
                              : page_parts::default_image_stem(page.window.services.wall_now);
  request.filter_name = tr(l, "Disk image", "Imagen de disco");
  request.filter_pattern = page_parts::image_format_filter_pattern(page.destination.image_format);
  request.all_files_name = tr(l, "All files", "Todos los archivos");
  return request;
}

void image_target_chosen(SshPage& page, const std::filesystem::path& chosen) {
  page.destination.image_path = page_parts::image_path_with_format_extension(chosen, page.destination.image_format);
}

}  // namespace morva::ssh_page
