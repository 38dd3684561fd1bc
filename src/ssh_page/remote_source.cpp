#include "ssh_page/remote_source.hpp"

#include "disk_list/disk_texts.hpp"
#include "ssh_page/connection_form.hpp"
#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

bool selection_valid(const SshPage& page) {
  return page.remote_selection && *page.remote_selection < page.remote_disks.size();
}

bool any_usb(const SshPage& page) {
  for (const auto& d : page.remote_disks)
    if (remote_disk_is_usb(d)) return true;
  return false;
}

}  // namespace

bool remote_disk_is_usb(const helper_protocol::RemoteDisk& disk) {
  return disk.connection && disk.connection->bus == ConnectionBus::Usb;
}

std::string remote_disk_label(const helper_protocol::RemoteDisk& disk) {
  std::string connection;
  if (disk.connection) connection = page_parts::connection_text(*disk.connection);
  if (connection.empty()) connection = "Connection details unavailable";
  return disk.path + " \u00b7 " + (disk.model ? *disk.model : std::string("Unknown model")) + " \u00b7 " +
         page_parts::format_byte_size(disk.size_bytes) + " \u00b7 " + connection;
}

std::vector<std::size_t> remote_source_candidates(const SshPage& page) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < page.remote_disks.size(); ++i)
    if (page.show_all || remote_disk_is_usb(page.remote_disks[i])) out.push_back(i);
  return out;
}

void remote_source_auto_select(SshPage& page) {
  if (page.remote_selection || page.remote_disks.empty()) return;
  const auto candidates = remote_source_candidates(page);
  if (candidates.size() == 1 && ssh_session_matches_form(page)) page.remote_selection = candidates.front();
}

void remote_show_all_changed(SshPage& page) {
  if (!page.show_all && selection_valid(page) && !remote_disk_is_usb(page.remote_disks[*page.remote_selection]))
    page.remote_selection.reset();
}

bool remote_refresh_enabled(const SshPage& page, bool busy) {
  return !busy && !speed_running(page.speed) && !ssh_preview_workers_running(page) && ssh_session_usable(page);
}

void remote_source_refresh(SshPage& page) {
  if (speed_running(page.speed) || ssh_preview_workers_running(page)) return;
  page.connection_error.reset();
  if (!ssh_session_usable(page)) {
    ssh_connect_start(page);
    return;
  }
  page.notice.reset();
  auto endpoint = ssh_endpoint_from_form(page);
  if (!endpoint) {
    page.notice = ssh_page_redacted(page, endpoint.error().to_string());
    return;
  }
  const std::filesystem::path helper = helper_path_from_text(page.form.helper_path_text);
  const std::uint64_t generation = ++page.session_generation;
  ssh_remote_discovery_reset(page);
  if (page.worker) return;  // the slot is taken: the request is dropped
  ssh::SshSession session = *page.session;
  auto inventory = page.services.inventory;
  auto clone_with = page.services.session_clone_with;
  WorkerBody body = [session, inventory, clone_with, endpoint = *endpoint, helper,
                     generation](const WorkerTools& tools) -> std::optional<SshWorkerReply> {
    if (tools.cancel && tools.cancel->load()) return std::nullopt;
    const ssh::SshSession handle = clone_with(session, tools.cancel);
    return reply::DisksRediscovered{endpoint, helper, inventory(handle), generation};
  };
  if (auto started = ssh_worker_start(page, SshWorkerKind::DiskRefresh, kWorkerThreadName, std::move(body)); !started)
    page.notice = ssh_page_redacted(page, started.error().to_string());
}

bool remote_combo_enabled(const SshPage& page, bool busy) {
  return ssh_session_usable(page) && ssh_session_matches_form(page) && !busy && !speed_running(page.speed);
}

std::string remote_combo_text(const SshPage& page, ui::Language l) {
  if (selection_valid(page)) return remote_disk_label(page.remote_disks[*page.remote_selection]);
  if (remote_source_candidates(page).empty())
    return std::string(tr(l, "No disks to select", "No hay discos para seleccionar"));
  return std::string(tr(l, "Select a source", "Seleccione un origen"));
}

StatusLine remote_status_line(const SshPage& page, ui::Language l) {
  if (ssh_worker_running(page, SshWorkerKind::DiskRefresh))
    return {std::string(
                tr(l, "Connecting and discovering remote disks\u2026", "Conectando y buscando discos remotos\u2026")),
            false};
  if (page.notice) return {*page.notice, ssh_notice_failed(page)};
  if (ssh_session_matches_form(page)) {
    if (page.remote_disks.empty())
      return {std::string(tr(l, "No eligible remote disks were found.", "No se encontraron discos remotos aptos.")),
              false};
    if (page.show_all || any_usb(page))
      return {std::string(tr(l, "Select an eligible source to continue.", "Seleccione un origen apto para continuar.")),
              false};
    return {std::string(tr(l, "No USB disks match this filter. Turn on Show all disks to view other interfaces.",
                           "Ningún disco USB coincide. Active Mostrar todos para ver otras interfaces.")),
            false};
  }
  return {std::string(tr(l, "Connect to a remote machine to discover its disks.",
                         "Conéctese a una máquina remota para buscar sus discos.")),
          false};
}

}  // namespace morva::ssh_page
