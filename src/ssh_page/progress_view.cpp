/*
 * Turns the page's stored transfer state into finished strings, fractions and row statuses, so
 * that the drawing has nothing left to work out. Data flows from the page's worker, its latest
 * sample and the last started job into ssh_progress_view_model, which calls the small formatters
 * for rates, times and ratios and fills one model. The sample gives the phase and the byte
 * figures, the worker decides whether timing is shown, and the job gives the two ends of the
 * transfer and the skipped rows. A figure that cannot be computed becomes an empty optional or
 * "--".
 */
#include "ssh_page/progress_view.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "disk_list/disk_texts.hpp"
#include "ssh_page/ssh_page.hpp"

namespace morva::ssh_page {
namespace {

using ui::PhaseStatus;
using ui::tr;

// The one phase whose fraction and rate can come from the copied bytes; other phases need counts
// for either.
constexpr std::uint8_t kCopyPhase = 7;
// Lies outside the phase numbers, so the closing row cannot be taken for a phase. The drawing
// compares with a literal 255, so both must change together.
constexpr std::uint8_t kCompleteRow = 255;

std::string one_decimal(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

// A template so that a float is printed with a float's digits: 0.1f gives "0.1", while widened to
// double it would give a long tail. to_chars writes no terminating zero, hence the string built
// from the pointer range.
template <typename F>
std::string shortest(F x) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe thus
  // stays within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

std::string disk_text(const std::optional<std::string>& model, std::uint64_t size, const std::string& path) {
  return model.value_or("unknown model") + " \u00b7 " + page_parts::format_byte_size(size) + " \u00b7 " + path;
}

}  // namespace

std::string_view ssh_phase_name(ui::Language l, std::uint8_t phase) {
  switch (phase) {
    case 0: return tr(l, "Finalize partitions and GPT", "Finalizar particiones y GPT");
    case 1: return tr(l, "Flush partition changes", "Sincronizar cambios de particiones");
    case 3: return tr(l, "Verify image file hash", "Verificar hash del archivo de imagen");
    case 4: return tr(l, "Verify decoded image contents", "Verificar contenido de imagen decodificado");
    case 5:
      return tr(l, "Write metadata, index and partition reference",
                "Escribir metadatos, índice y referencia de particiones");
    case 6:
      return tr(l, "Connect, authenticate and validate endpoints/checkpoint",
                "Conectar, autenticar y validar destinos/punto de control");
    case 7: return tr(l, "Transfer data and save checkpoints", "Transferir datos y guardar puntos de control");
    case 8: return tr(l, "Flush copied data", "Sincronizar datos copiados");
    case 9:
      return tr(l, "Publish result and finalize transfer state",
                "Publicar resultado y finalizar estado de transferencia");
    default: return "";
  }
}

// The order is that of the table and not numeric: the view model marks rows before the current one
// as done by their position here. The lists are static, so the returned reference stays valid and
// no frame builds them again.
const std::vector<std::uint8_t>& ssh_phase_row_list(bool image) {
  static const std::vector<std::uint8_t> image_rows{6, 7, 8, 3, 4, 5, 9};
  static const std::vector<std::uint8_t> disk_rows{6, 7, 8, 0, 1, 9};
  return image ? image_rows : disk_rows;
}

std::string duration_hms_text(double x) {
  std::uint64_t s = 0;
  // NaN fails every comparison and needs its own test; converting it, or a value outside the
  // integer's range, would be undefined. The limit below rounds to 2^64 as a double, so >= catches
  // the first value that does not fit. 3725.9 gives "01:02:05", 90000 gives "25:00:00".
  if (std::isnan(x) || x <= 0) {
    s = 0;
  } else if (x >= 18446744073709551615.0) {
    s = std::numeric_limits<std::uint64_t>::max();
  } else {
    s = static_cast<std::uint64_t>(x);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>((s / 60) % 60), static_cast<unsigned long long>(s % 60));
  return buf;
}

std::string transfer_rate_text(double rate) {
  static const char* const units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  int unit = 0;
  // Stops at the last unit, so larger rates only grow in number: 1536 gives "1.5 KiB/s", 2 TiB/s
  // gives "2048.0 GiB/s".
  while (rate >= 1024.0 && unit < 3) {
    rate /= 1024.0;
    ++unit;
  }
  return one_decimal(rate) + " " + units[unit];
}

std::optional<std::string> compression_ratio_text(std::uint64_t source, std::uint64_t stored) {
  if (source == 0 || stored == 0) return std::nullopt;
  const double s = static_cast<double>(source);
  const double d = static_cast<double>(stored);
  const double ratio = s / d;
  if (!std::isfinite(ratio) || ratio <= 0) return std::nullopt;
  // The ratio is source to stored, so a larger image falls below 1. 1000 bytes stored as 250 give
  // "4.0:1 (75% smaller)"; stored as 2000 they give "0.5:1 (image 2.0× larger)". The percentage is
  // not rounded to one decimal as the other figures are.
  if (stored < source) return one_decimal(ratio) + ":1 (" + shortest((1.0 - d / s) * 100.0) + "% smaller)";
  if (source < stored) return one_decimal(ratio) + ":1 (image " + one_decimal(d / s) + "\u00d7 larger)";
  return one_decimal(ratio) + ":1 (same size)";
}

std::optional<std::string> estimated_finish_text(std::time_t now, double remaining) {
  // The upper bound keeps the conversion to time_t and the sum below in range; a tiny rate can
  // yield an enormous remaining time.
  if (!std::isfinite(remaining) || remaining < 0 || remaining > 1e12) return std::nullopt;
  const std::time_t finish = now + static_cast<std::time_t>(remaining);
  std::tm today{}, then{};
  if (!localtime_r(&now, &today) || !localtime_r(&finish, &then)) return std::nullopt;
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%H:%M:%S", &then) == 0) return std::nullopt;
  std::string text = buf;
  // Compares calendar dates and not elapsed seconds: 20 minutes from 23:50:00 is "00:10:00 (+1d)",
  // though far less than 24 hours pass. Days lengthened or shortened by a clock change do not
  // disturb the count either.
  const long long days = days_from_civil(then.tm_year + 1900LL, static_cast<unsigned>(then.tm_mon + 1),
                                         static_cast<unsigned>(then.tm_mday)) -
                         days_from_civil(today.tm_year + 1900LL, static_cast<unsigned>(today.tm_mon + 1),
                                         static_cast<unsigned>(today.tm_mday));
  if (days != 0) text += " (+" + std::to_string(days) + "d)";
  return text;
}

// The pointer leads into the page's own state; use it within the frame and do not keep it across a
// new start.
const transfer::SshJobConfig* ssh_last_started_job(const SshPage& page) {
  // The start keeps the job it started.
  const auto& job = page.start.last_started_job;
  return job ? &*job : nullptr;
}

// Takes both clocks from the caller: `now` is monotonic and measures the durations, `wall_now`
// serves only the finish time. A null `job` is allowed; the page's image_mode then picks the
// wording, source and destination stay empty and no row is skipped.
SshProgressViewModel ssh_progress_view_model(const SshPage& page, const transfer::SshJobConfig* job, ui::Language l,
                                             std::chrono::steady_clock::time_point now, std::time_t wall_now,
                                             bool transfer_view) {
  SshProgressViewModel m;
  // Every text names the kind of the job shown, whatever the page's operation.
  const bool image = job ? std::holds_alternative<transfer::ImageDestination>(job->destination) : page.image_mode;
  if (page.resume_stage) {
    switch (*page.resume_stage) {
      case 0: m.resume_heading = tr(l, "Validating remote source…", "Validando el origen remoto…"); break;
      case 1:
        m.resume_heading =
            image ? tr(l, "Checking saved checkpoint/image…", "Comprobando el punto de control y la imagen guardados…")
                  : tr(l, "Checking saved checkpoint/disk…", "Comprobando el punto de control y el disco guardados…");
        break;
      case 2: m.resume_heading = tr(l, "Resuming transfer…", "Reanudando la transferencia…"); break;
      default: break;
    }
  }
  const bool transfer_running = page.worker && page.worker->kind == SshWorkerKind::Transfer;
  const TransferProgressSample* snap = page.progress ? &*page.progress : nullptr;

  // Does not ask for a running worker, so the last sample stays visible after the transfer ends;
  // only the timing block goes away.
  if (transfer_view && snap) {
    m.snapshot_block = true;
    if (page.transfer_succeeded) {
      m.title = tr(l, "Complete", "Completado");
      m.fraction = 1.0f;
    } else {
      m.title = std::string(ssh_phase_name(l, snap->phase));
      // Counts take precedence over copied bytes. A total of 0 counts as full, which avoids a
      // division by zero. Without counts, outside the copy phase or with an unknown total, the
      // fraction stays empty and the title is shown without a bar. 3 of 12 gives 0.25 and the bar
      // text ends in "25%".
      if (snap->counts) {
        const auto [done, total] = *snap->counts;
        m.fraction = total == 0 ? 1.0f : static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
      } else if (snap->phase == kCopyPhase && snap->total_bytes != 0) {
        m.fraction =
            static_cast<float>(static_cast<double>(snap->copied_bytes) / static_cast<double>(snap->total_bytes));
      }
      // The done figure may pass the total; clamping before the bar text is built keeps both bar
      // and percentage at 100.
      if (m.fraction && *m.fraction > 1.0f) m.fraction = 1.0f;
    }
    if (m.fraction) m.bar_text = m.title + " \u00b7 " + shortest(static_cast<float>(*m.fraction * 100.0f)) + "%";
    if (job) {
      m.source = disk_text(job->source.model, job->source.size_bytes, job->source.path);
      if (const auto* disk = std::get_if<transfer::DiskDestination>(&job->destination))
        m.destination = disk_text(disk->selection.model, disk->selection.size_bytes, disk->selection.path);
      else
        m.destination = std::get<transfer::ImageDestination>(job->destination).output_path;
    }
    const std::uint64_t done = snap->counts ? snap->counts->first : snap->copied_bytes;
    const std::uint64_t total = snap->counts ? snap->counts->second : snap->total_bytes;
    m.bytes_line = page_parts::format_byte_size(done) + " / " + page_parts::format_byte_size(total);

    if (transfer_running) {
      m.timing = true;
      const SshWorker& w = *page.worker;
      // The worker's stored elapsed time is added to its current run: 60 s since the start plus
      // 300 s stored shows "00:06:00".
      const double active = seconds_of(now - w.started) + seconds_of(w.elapsed);
      // The sample's own phase start is preferred. The page's start time is used only if it
      // belongs to the same phase, since a stale one would stretch the step; the worker's start is
      // the last resort.
      double step = 0;
      if (snap->phase_began)
        step = seconds_of(now - *snap->phase_began);
      else if (page.phase_started && page.phase_started->first == snap->phase)
        step = seconds_of(now - page.phase_started->second);
      else
        step = seconds_of(now - w.started);
      // Bytes up to the baseline are left out of the rate. With a baseline of 400 MiB, 1000 MiB
      // done and a step of 60 s, the rate is 10 MiB/s, not 16.7; 600 MiB still to go then take
      // "00:01:00".
      std::optional<std::uint64_t> baseline;
      if (snap->phase == kCopyPhase)
        baseline = w.value;
      else if (snap->counts)
        baseline = 0;
      std::optional<double> rate;
      // Requiring done > baseline keeps the unsigned subtraction from wrapping and makes the rate
      // positive, so the division for the remaining time below cannot be by zero.
      if (baseline && done > *baseline && step > 0) rate = static_cast<double>(done - *baseline) / step;
      const std::uint64_t remaining_bytes = done >= total ? 0 : total - done;

      m.written_label = image ? tr(l, "Image written", "Imagen escrita") : tr(l, "Written", "Escrito");
      m.written = page_parts::format_byte_size(snap->stored_bytes);
      m.speed = rate ? transfer_rate_text(*rate) : "--";
      if (image && job) {
        const auto* dest = std::get_if<transfer::ImageDestination>(&job->destination);
        // Compares copied with stored bytes, both so far, so the ratio moves during the transfer.
        // Raw images have none.
        if (dest && dest->format != imaging::ImageFormat::Raw && snap->copied_bytes > 0 && snap->stored_bytes > 0)
          if (auto ratio = compression_ratio_text(snap->copied_bytes, snap->stored_bytes))
            m.compression = std::string(tr(l, "Image compression", "Compresión de imagen")) + ": " + *ratio;
      }
      m.elapsed_step = duration_hms_text(step);
      m.total_active = std::isfinite(active) ? duration_hms_text(active) : "--";
      if (page.link_waiting) {
        // Bytes do not flow: an estimate from the falling rate would only grow.
        m.remaining = tr(l, "Waiting for the connection", "Esperando la conexión");
        m.finish = "--";
      } else if (rate) {
        const double left = static_cast<double>(remaining_bytes) / *rate;
        m.remaining = duration_hms_text(left);
        m.finish = estimated_finish_text(wall_now, left).value_or("--");
      } else {
        m.remaining = tr(l, "Calculating", "Calculando");
        m.finish = "--";
      }
    }
    if (snap->payload_bytes)
      m.payload_line =
          std::string(tr(l, "SSH payload", "Carga SSH")) + ": " + page_parts::format_byte_size(*snap->payload_bytes);
    else
      m.payload_line = tr(l, "SSH payload bytes: unavailable", "Bytes de carga SSH: no disponibles");
  }

  if (transfer_view) {
    m.phase_table = true;
    const auto& rows = ssh_phase_row_list(image);
    // Stays empty without a sample, or when its phase has no row here, such as phase 3 for a disk;
    // every row is then judged without a position.
    std::optional<std::size_t> current;
    if (snap)
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i] == snap->phase) current = i;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ProgressPhaseRow row{rows[i], std::string(ssh_phase_name(l, rows[i])), PhaseStatus::NotRun};
      // Skipped is tested first and so also wins after success. Row 4 needs both hash_image and
      // verify_decoded_contents; row 3 only the former.
      const bool skipped =
          job && ((rows[i] == 3 && !job->hash_image) ||
                  (rows[i] == 4 && (!job->hash_image || !job->image_checkpoint.verify_decoded_contents)));
      if (skipped)
        row.status = PhaseStatus::Skipped;
      else if (page.transfer_succeeded)
        row.status = PhaseStatus::Done;
      else if (current && i < *current)
        row.status = PhaseStatus::Done;
      else if (current && i == *current)
        row.status = transfer_running          ? PhaseStatus::InProgress
                     : page.transfer_cancelled ? PhaseStatus::Cancelled
                                               : PhaseStatus::Failed;
      else
        row.status = transfer_running ? PhaseStatus::Pending : PhaseStatus::NotRun;
      m.phases.push_back(std::move(row));
    }
    // Never shows a failure itself: the phase that stopped carries that status.
    m.phases.push_back(ProgressPhaseRow{kCompleteRow, tr(l, "Complete", "Completado"),
                                        page.transfer_succeeded ? PhaseStatus::Done
                                        : transfer_running      ? PhaseStatus::Pending
                                                                : PhaseStatus::NotRun});
    if (snap && snap->cipher_name)
      m.cipher_line = "Negotiated SSH cipher: " + *snap->cipher_name;
    else
      m.cipher_line = tr(l, "Negotiated SSH cipher: not reported yet", "Cifrado SSH negociado: aún no informado");
    if (snap && snap->note) m.note = snap->note;
  } else if (page.worker) {
    if (page.worker->kind == SshWorkerKind::Connect || page.worker->kind == SshWorkerKind::DiskRefresh)
      m.worker_line = tr(l, "Connecting and discovering disks…", "Conectando y buscando discos…");
    else if (page.worker->kind == SshWorkerKind::SavedState)
      m.worker_line = tr(l, "Loading saved transfers…", "Cargando transferencias guardadas…");
  }
  return m;
}

}  // namespace morva::ssh_page
