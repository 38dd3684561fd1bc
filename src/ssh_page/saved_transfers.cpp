#include "ssh_page/saved_transfers.hpp"

#include <algorithm>
#include <utility>

#include "disk_list/disk_texts.hpp"
#include "ssh_jobs/ssh_job_leftovers.hpp"
#include "ssh_jobs/ssh_job_runner.hpp"
#include "ssh_page/ssh_page.hpp"
#include "ui/utf8_text.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

std::string cut(std::string_view text, std::size_t max) { return std::string(ui::utf8_prefix(text, max)); }

std::string counted(std::uint64_t n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " ago";
}

const char* format_text(imaging::ImageFormat format) {
  switch (format) {
    case imaging::ImageFormat::Raw: return "Raw (.dd)";
    case imaging::ImageFormat::Gzip: return "Gzip (.dd.gz)";
    case imaging::ImageFormat::Zstandard: return "Zstandard (.dd.zstd)";
    case imaging::ImageFormat::Lz4: return "LZ4 (.dd.lz4)";
  }
  return "Raw (.dd)";
}

const char* journal_phase_text(imaging::TransferPhase phase) {
  switch (phase) {
    case imaging::TransferPhase::planned: return "Planned";
    case imaging::TransferPhase::copying: return "Copying";
    case imaging::TransferPhase::finalizing: return "Finishing";
    case imaging::TransferPhase::publishing: return "Publishing";
  }
  return "Planned";
}

}  // namespace

std::string saved_transfer_age_text(std::uint64_t s) {
  if (s < 60) return "just now";
  if (s < 3600) return counted(s / 60, "minute");
  if (s < 86400) return counted(s / 3600, "hour");
  return counted(s / 86400, "day");
}

std::string saved_transfer_title(const transfer::SshJobConfig& config) {
  return config.endpoint.host + ":" + std::to_string(config.endpoint.port) + " \u00b7 " + config.source.path;
}

std::string saved_transfer_destination_text(const transfer::SshJobConfig& config) {
  if (const auto* disk = std::get_if<transfer::DiskDestination>(&config.destination)) return disk->selection.path;
  const auto& image = std::get<transfer::ImageDestination>(config.destination);
  return image.output_path + " (" + format_text(image.format) + ")";
}

std::string saved_transfer_journal_line(const imaging::TransferJournal& journal) {
  const std::uint64_t total = journal.total_source_bytes;
  const std::uint64_t committed = journal.committed_source_bytes;
  const auto percent = total == 0 ? std::uint64_t{0}
                                  : static_cast<std::uint64_t>(static_cast<unsigned __int128>(committed) * 100 / total);
  return std::string(journal_phase_text(journal.phase)) + " \u00b7 " + std::to_string(percent) + "% \u00b7 " +
         std::to_string(committed) + " / " + std::to_string(total) + " bytes";
}

SavedTransferEntryRow saved_transfer_entry_row(const transfer::PendingTransfer& entry, std::uint64_t now_seconds) {
  SavedTransferEntryRow row;
  row.identifier = cut(entry.name, 64);
  if (entry.modified)
    row.second_line =
        cut(saved_transfer_age_text(now_seconds > *entry.modified ? now_seconds - *entry.modified : 0), 300);
  if (entry.config) {
    row.endpoint = cut(saved_transfer_title(*entry.config), 300);
    row.detail = cut(saved_transfer_destination_text(*entry.config), 300);
    row.password_auth = std::holds_alternative<ssh::PasswordAuth>(entry.config->endpoint.auth);
  }
  if (entry.journal) row.journal_activity = cut(saved_transfer_journal_line(*entry.journal), 300);
  if (entry.problem) row.error = cut(*entry.problem, 300);
  row.resumable = entry.usable();
  return row;
}

std::string ssh_pending_tab_label(ui::Language l, std::size_t count) {
  return std::string(tr(l, "Pending transfers", "Pendientes")) + " (" + std::to_string(count) + ")";
}

std::optional<std::string> saved_transfers_shown_line(ui::Language l, std::size_t count) {
  if (count <= kSavedTransfersShown) return std::nullopt;
  const std::string n = std::to_string(kSavedTransfersShown);
  const std::string m = std::to_string(count);
  if (l == ui::Language::Spanish) return "Mostrando " + n + " de " + m + " transferencias guardadas";
  return "Showing " + n + " of " + m + " saved transfers";
}

namespace {

bool same_destination(const transfer::SshJobConfig& a, const transfer::SshJobConfig& b) {
  const auto* disk_a = std::get_if<transfer::DiskDestination>(&a.destination);
  const auto* disk_b = std::get_if<transfer::DiskDestination>(&b.destination);
  if (disk_a || disk_b)
    return disk_a && disk_b && disk_a->selection.path == disk_b->selection.path &&
           disk_a->selection.serial == disk_b->selection.serial;
  return std::get<transfer::ImageDestination>(a.destination).output_path ==
         std::get<transfer::ImageDestination>(b.destination).output_path;
}

// The saved job is the started one, apart from what the runner fills in.
bool saved_job_of(const transfer::SshJobConfig& saved, const transfer::SshJobConfig& started) {
  return saved.endpoint.host == started.endpoint.host && saved.endpoint.port == started.endpoint.port &&
         saved.source.path == started.source.path && saved.source.source_id == started.source.source_id &&
         saved.source.prefix_fingerprint == started.source.prefix_fingerprint && same_destination(saved, started);
}

const transfer::PendingTransfer* kept_row(const SshPage& page) {
  const auto& started = page.start.last_started_job;
  if (!started) return nullptr;
  const transfer::PendingTransfer* found = nullptr;
  for (const auto& row : page.saved_transfers) {
    if (!row.usable()) continue;
    if (page.start.last_resume_id) {
      if (row.name == *page.start.last_resume_id) return &row;
      continue;
    }
    const auto& before = page.start.saved_before_start;
    if (std::find(before.begin(), before.end(), row.name) != before.end()) continue;
    if (!saved_job_of(*row.config, *started)) continue;
    // Of two such (another window saved one meanwhile), the latest.
    if (!found || row.modified.value_or(0) > found->modified.value_or(0)) found = &row;
  }
  return found;
}

}  // namespace

void ssh_transfer_kept_resolve(SshPage& page) {
  if (!page.transfer_kept || page.transfer_kept->scanned) return;
  TransferKept kept;
  kept.scanned = true;
  if (const transfer::PendingTransfer* row = kept_row(page)) {
    kept.id = row->name;
    kept.committed_bytes = row->journal->committed_source_bytes;
    kept.total_bytes = row->journal->total_source_bytes;
  }
  page.transfer_kept = std::move(kept);
}

std::optional<std::string> ssh_transfer_kept_line(const SshPage& page, ui::Language l) {
  if (!page.transfer_kept || !page.transfer_kept->scanned || page.worker) return std::nullopt;
  const TransferKept& kept = *page.transfer_kept;
  if (kept.id && kept.committed_bytes == 0)
    return std::string(tr(l,
                          "Its saved state was kept, with no data checkpointed yet. Continue it with Resume under "
                          "Pending transfers.",
                          "Se conservó su estado guardado, aún sin datos en el punto de control. Continúela con "
                          "Reanudar en Pendientes."));
  if (kept.id)
    return tr(l, "Its checkpoint was kept: ", "Se conservó su punto de control: ") +
           page_parts::format_byte_size(kept.committed_bytes) + tr(l, " of ", " de ") +
           page_parts::format_byte_size(kept.total_bytes) +
           tr(l, " copied. Continue it with Resume under Pending transfers.",
              " copiados. Continúela con Reanudar en Pendientes.");
  if (page.transfer_cancelled)
    return std::string(tr(l, "No checkpoint was saved; nothing can be resumed.",
                          "No se guardó ningún punto de control; no hay nada que reanudar."));
  return std::nullopt;
}

std::string ssh_remove_state_note(const SshPage& page, ui::Language l) {
  const transfer::SshJobConfig* config = nullptr;
  for (const auto& row : page.saved_transfers)
    if (page.pending_removal && row.name == *page.pending_removal && row.config) config = &*row.config;
  if (config && std::holds_alternative<transfer::DiskDestination>(config->destination))
    return tr(l, "Only the checkpoint and protected state files will be removed. The destination disk is untouched.",
              "Solo se eliminarán el punto de control y los archivos de estado protegidos. El disco de destino no se "
              "modificará.");
  if (config)
    return tr(l, "Only the checkpoint and protected state files will be removed. The destination image is untouched.",
              "Solo se eliminarán el punto de control y los archivos de estado protegidos. La imagen de destino no se "
              "modificará.");
  return tr(l,
            "Only the checkpoint and protected state files will be removed. The destination image or disk is "
            "untouched.",
            "Solo se eliminarán el punto de control y los archivos de estado protegidos. La imagen o el disco de "
            "destino no se modificarán.");
}

void ssh_remove_state_confirmed(SshPage& page) {
  const std::optional<std::string> id = std::exchange(page.pending_removal, std::nullopt);
  if (!id) return;
  auto folder = page.services.executable_directory();
  if (!folder) {
    page.notice = ssh_page_redacted(page, folder.error().to_string());
    return;
  }
  if (page.worker) return;
  WorkerBody body = [folder = *folder, id = *id](const WorkerTools& tools) -> std::optional<SshWorkerReply> {
    auto [tx, rx] = channel<transfer::TransferRemoveResult>();
    transfer::transfer_state_remove_worker(folder, id, id, tools.cancel, std::move(tx));
    auto result = rx.try_recv();
    if (!result) return std::nullopt;
    return reply::SavedStateRemoved{std::move(result->id), std::move(result->outcome)};
  };
  if (auto started = ssh_worker_start(page, SshWorkerKind::SavedState, kWorkerThreadName, std::move(body)); !started)
    page.notice = ssh_page_redacted(page, started.error().to_string());
}

namespace {

// Starts a saved-state worker whose body needs the executable's folder; a
// missing folder or a failed start becomes the notice.
void saved_state_worker_start(SshPage& page,
                              std::function<SshWorkerReply(const std::filesystem::path& folder)> work) {
  auto folder = page.services.executable_directory();
  if (!folder) {
    page.notice = ssh_page_redacted(page, folder.error().to_string());
    return;
  }
  if (page.worker) return;
  WorkerBody body = [folder = *folder, work = std::move(work)](const WorkerTools& tools) -> std::optional<SshWorkerReply> {
    if (tools.cancel && tools.cancel->load()) return std::nullopt;
    return work(folder);
  };
  if (auto started = ssh_worker_start(page, SshWorkerKind::SavedState, kWorkerThreadName, std::move(body)); !started)
    page.notice = ssh_page_redacted(page, started.error().to_string());
}

}  // namespace

void ssh_discard_confirmed(SshPage& page) {
  const std::optional<std::string> id = std::exchange(page.pending_discard, std::nullopt);
  if (!id) return;
  saved_state_worker_start(page, [id = *id](const std::filesystem::path& folder) -> SshWorkerReply {
    return reply::SavedTransferDiscarded{id, ssh_jobs::ssh_job_discard(folder, id)};
  });
}

void ssh_leftover_delete_confirmed(SshPage& page) {
  const std::optional<imaging::LeftoverIncompleteImage> leftover =
      std::exchange(page.leftover_incomplete, std::nullopt);
  if (!leftover) return;
  saved_state_worker_start(page, [leftover = *leftover](const std::filesystem::path& folder) -> SshWorkerReply {
    return reply::LeftoverIncompleteDeleted{leftover.path, ssh_jobs::leftover_incomplete_delete(folder, leftover)};
  });
}

void saved_discard_apply(SshPage& page, const reply::SavedTransferDiscarded& r) {
  const ui::Language l = page.window.language;
  if (r.outcome)
    ssh_notice_result_set(page, ssh_page_redacted(page, std::string(tr(l, "Saved transfer ", "Transferencia guardada ")) +
                                                            r.id + tr(l, " discarded.", " descartada.")));
  else
    page.notice = ssh_page_redacted(page, std::string(tr(l, "Could not discard saved transfer ",
                                                         "No se pudo descartar la transferencia guardada ")) +
                                              r.id + ": " + r.outcome.error().to_string());
  ssh_saved_transfers_scan_start(page);
}

void leftover_deleted_apply(SshPage& page, const reply::LeftoverIncompleteDeleted& r) {
  const ui::Language l = page.window.language;
  if (r.outcome)
    ssh_notice_result_set(page, ssh_page_redacted(page, std::string(tr(l, "Deleted ", "Eliminado ")) + r.path.string() +
                                                            tr(l, "; start the transfer again.",
                                                               "; inicie la transferencia de nuevo.")));
  else
    page.notice = ssh_page_redacted(page, std::string(tr(l, "Could not delete ", "No se pudo eliminar ")) +
                                              r.path.string() + ": " + r.outcome.error().to_string());
}

}  // namespace morva::ssh_page
