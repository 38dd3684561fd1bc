/*
 * Turns progress samples, phase plans and totals of a local job into the texts and row states the
 * progress step shows, without drawing anything. A sample passes through one calculation of rate,
 * remaining bytes and ETA, which both the short line and the exact text use. Phase numbers index a
 * shared name table, and the row builder matches planned phases with the history by their order of
 * occurrence. The functions keep no state between calls, so a result depends on the arguments
 * alone, and unknown values appear as "--" or an empty optional.
 */
#include "local_pages/progress_texts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "disk_list/disk_texts.hpp"
#include "ui/language.hpp"

namespace morva::local_pages {
namespace {

// The detail pair is optional. When it is null, phase_detail_title uses the short name instead.
struct PhaseNames {
  const char* en;
  const char* es;
  const char* detail_en;
  const char* detail_es;
};

// The array position is the phase number, so the entries must stay in the order of the JobPhase
// values. The empty entry at 11 keeps the later ones in place. Numbers from 15 up give null, which
// callers turn into an empty title.
const PhaseNames* phase_names(std::uint8_t phase) {
  static constexpr PhaseNames kNames[15] = {
      {"Prepare endpoints and safety checks", "Preparar destinos y comprobaciones de seguridad", nullptr, nullptr},
      {"Write metadata, index and partition reference", "Escribir metadatos, índice y referencia de particiones",
       nullptr, nullptr},
      {"Publish image and sidecars", "Publicar imagen y archivos asociados", nullptr, nullptr},
      {"Commit image replacement", "Confirmar sustitución de imagen", nullptr, nullptr},
      {"Image write", "Creación de imagen", "Source bytes read / encoded image bytes written",
       "Bytes de origen leídos / bytes de imagen codificados escritos"},
      {"Hash verify", "Verificación hash", "Stored image bytes SHA-256 verification",
       "Verificación SHA-256 de los bytes almacenados de la imagen"},
      {"Image copy", "Restauración de imagen", "Stored image bytes read / decoded output bytes written",
       "Bytes almacenados de la imagen leídos / bytes decodificados escritos"},
      {"Hash recheck", "Revisión hash", "Stored image bytes SHA-256 recheck",
       "Nueva comprobación SHA-256 de los bytes almacenados de la imagen"},
      {"Image validation", "Validación de imagen", "Image validation before device access",
       "Validación de imagen antes del acceso al dispositivo"},
      {"Disk write", "Escritura de disco", nullptr, nullptr},
      {"GPT finalization", "Finalización de GPT", nullptr, nullptr},
      {"", "", nullptr, nullptr},
      {"Flush", "Vaciado de búfer", nullptr, nullptr},
      {"Read-back verify", "Verificación de lectura", "Read-back verification", "Verificación de lectura"},
      {"Complete", "Completado", nullptr, nullptr},
  };
  return phase < 15 ? &kNames[phase] : nullptr;
}

// Rounds to the given number of decimals, so 1.96 with one decimal becomes "2.0".
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// The shortest decimal form that reads back as the same value.
std::string shortest(double value) {
  // Adds one significant digit at a time until the text parses back to the same value: 62.5 needs
  // three. Seventeen digits are enough for any finite double, so the loop needs no further
  // fallback.
  char buf[64];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  std::string out = buf;
  if (out.find_first_of(".e") == std::string::npos) return out;
  return out;
}

struct Figures {
  std::uint64_t done, total, remaining;
  double elapsed;
  std::optional<double> rate;  // bytes per second
  std::string eta;
};

// Works out the shared numbers for one sample. With 100 of 400 MiB done after 10 s, the rate is 10
// MiB/s, 300 MiB remain and the ETA is "30s". The rate is the average over the sample's elapsed
// time, not a momentary speed.
Figures figures(const imaging::JobSample& s, imaging::JobElapsed elapsed) {
  // The comparison before the subtraction matters: the counts are unsigned, and a done value above
  // total would wrap to a huge remainder.
  Figures f{s.done, s.total, s.done >= s.total ? 0 : s.total - s.done, elapsed_seconds(elapsed), std::nullopt, "--"};
  // No rate exists at zero elapsed time, which avoids the division and leaves the ETA at "--"
  // unless the work is already done.
  if (f.elapsed > 0) f.rate = static_cast<double>(f.done) / f.elapsed;
  // Tested before the rate, so a completed sample, or one with total 0, reads "0s" even without a
  // rate. A rate of 0 keeps "--".
  if (f.done >= f.total)
    f.eta = "0s";
  else if (f.rate && *f.rate > 0)
    f.eta = duration_text(static_cast<double>(f.remaining) / *f.rate);
  return f;
}

}  // namespace

std::string_view phase_title(ui::Language l, std::uint8_t phase) {
  const PhaseNames* n = phase_names(phase);
  return n ? tr(l, n->en, n->es) : "";
}

// The longer title for the exact text, where the table has one; otherwise the same name as on the
// bar.
std::string_view phase_detail_title(ui::Language l, std::uint8_t phase) {
  const PhaseNames* n = phase_names(phase);
  if (!n) return "";
  if (n->detail_en) return tr(l, n->detail_en, n->detail_es);
  return tr(l, n->en, n->es);
}

// Formats seconds in up to two units: 42 gives "42s", 125 gives "2m 05s", and 3725 gives "1h 02m"
// with the seconds dropped. Negative, infinite and NaN input gives "--".
std::string duration_text(double x) {
  if (!std::isfinite(x) || x < 0) return "--";
  // Rounding comes before the choice of unit, so 59.6 becomes 60 and reads "1m 00s", not "60s".
  const double rounded = std::floor(x + 0.5);
  // Keeps the conversion below within the range of a 64-bit integer; converting a larger double
  // would be undefined.
  if (rounded >= 1e18) return "--";
  const auto s = static_cast<std::uint64_t>(rounded);
  char buf[64];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(s));
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%llum %02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%lluh %02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>((s % 3600) / 60));
  return buf;
}

double elapsed_seconds(imaging::JobElapsed elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// Stays within 0 and 1, as done is capped at total. With total 0 there is no ratio, so the
// finished flag decides between empty and full.
double sample_fraction(const imaging::JobSample& s) {
  if (s.total == 0) return s.finished ? 1.0 : 0.0;
  return static_cast<double>(std::min(s.done, s.total)) / static_cast<double>(s.total);
}

// Rounds to the nearest whole percent, halves upward. 255 of 256 is 99.6 and therefore shows 100
// before the phase has finished, so do not take 100 as a sign of completion.
int sample_percent(const imaging::JobSample& s) {
  return static_cast<int>(std::floor(sample_fraction(s) * 100.0 + 0.5));
}

// Tells whether done and total of a phase are byte counts. For the others the texts leave out
// sizes, rate and ETA and keep the percentage and elapsed time.
bool phase_counts_bytes(std::uint8_t phase) {
  switch (static_cast<imaging::JobPhase>(phase)) {
    case imaging::JobPhase::ImageWrite:
    case imaging::JobPhase::HashVerify:
    case imaging::JobPhase::ImageCopy:
    case imaging::JobPhase::HashRecheck:
    case imaging::JobPhase::ImageValidation:
    case imaging::JobPhase::DiskWrite:
    case imaging::JobPhase::ReadBackVerify: return true;
    default: return false;
  }
}

namespace {

// The word before a secondary count in the one-line and the exact texts.
const char* secondary_word(ui::Language l, std::uint8_t phase) {
  // The second count has a different meaning in each phase: encoded output while an image is
  // written (4), decoded output while it is copied or validated (6 and 8).
  return phase == 4                    ? tr(l, "encoded", "codificados")
         : (phase == 6 || phase == 8) ? tr(l, "decoded", "decodificados")
                                      : tr(l, "output", "salida");
}

// 1048576 is 1024 times 1024 bytes, so a rate of 10485760 with one decimal reads "10.0 MiB/s".
// Without a rate the unit stays and the number becomes "--".
std::string mib_per_second(std::optional<double> rate, int decimals) {
  return rate ? fixed(*rate / 1048576.0, decimals) + " MiB/s" : std::string("-- MiB/s");
}

}  // namespace

// Builds the one-line form used under the bar and in the phase rows, with rounded sizes. The
// secondary count is added last and only when the sample has one.
std::string phase_detail_line(ui::Language l, const imaging::JobSample& s, imaging::JobElapsed elapsed) {
  const Figures f = figures(s, elapsed);
  const std::string sep = " \u00b7 ";
  const auto p = static_cast<std::uint8_t>(s.phase);
  std::string out = std::string(phase_title(l, p));
  out += sep + std::to_string(sample_percent(s)) + "%";
  if (!phase_counts_bytes(p)) return out + sep + tr(l, "Elapsed", "Transcurrido") + " " + duration_text(f.elapsed);
  out += sep + page_parts::format_byte_size(f.done) + " / " + page_parts::format_byte_size(f.total);
  out += sep + page_parts::format_byte_size(f.remaining) + " " + tr(l, "left", "restantes");
  out += sep + tr(l, "Elapsed", "Transcurrido") + " " + duration_text(f.elapsed);
  out += sep + mib_per_second(f.rate, 1);
  out += sep + tr(l, "ETA", "Tiempo restante") + " " + f.eta;
  if (s.secondary) out += sep + secondary_word(l, p) + " " + page_parts::format_byte_size(*s.secondary);
  return out;
}

// The precise counterpart of phase_detail_line: whole byte counts and a rate with two decimals.
// The flag comes from the caller, since a single sample cannot tell whether a publish phase is
// still to come.
std::string exact_progress_text(ui::Language l, const imaging::JobSample& s, imaging::JobElapsed elapsed,
                                bool publication_pending) {
  const Figures f = figures(s, elapsed);
  const std::string sep = " | ";
  const auto p = static_cast<std::uint8_t>(s.phase);
  std::string out = std::string(phase_detail_title(l, p)) + ": ";
  out += std::to_string(sample_percent(s)) + "%";
  if (phase_counts_bytes(p)) {
    out += sep + std::to_string(f.done) + " / " + std::to_string(f.total) + " bytes";
    out += sep + std::to_string(f.remaining) + tr(l, " bytes remaining", " bytes restantes");
  }
  out += sep + tr(l, "Elapsed", "Transcurrido") + " " + duration_text(f.elapsed);
  if (phase_counts_bytes(p)) {
    out += sep + mib_per_second(f.rate, 2);
    out += sep + tr(l, "ETA", "Tiempo restante") + " " + f.eta;
    if (s.secondary) {
      const char* word = p == 4               ? tr(l, "encoded image", "imagen codificada")
                         : (p == 6 || p == 8) ? tr(l, "decoded output", "salida decodificada")
                                              : tr(l, "output", "salida");
      out += sep + word + ": " + std::to_string(*s.secondary) + " bytes";
    }
  }
  // A finished phase does not mean the image is in its final place, so the text says so while
  // publication is outstanding.
  if (s.finished && publication_pending)
    out += tr(l, " | phase complete; final publication may still be pending",
              " | fase completa; la publicación final aún puede estar pendiente");
  return out;
}

std::string copy_extent_text(ui::Language l, const CopyExtent& e) {
  std::string out;
  switch (e.kind) {
    case disk::BoundaryKind::GptBoundary:
      out = tr(l, "GPT partition-boundary copy", "Copia hasta el límite de particiones GPT");
      break;
    case disk::BoundaryKind::MbrBoundary:
      out = tr(l, "MBR partition-boundary copy", "Copia hasta el límite de particiones MBR");
      break;
    // A kind other than the two partition boundaries is described as a copy of the full capacity.
    default: out = tr(l, "Full-capacity copy", "Copia de capacidad completa"); break;
  }
  out += " \u00b7 ";
  out += tr(l, "source extent", "tramo de origen");
  out += ": " + std::to_string(e.bytes) + " bytes";
  switch (e.fallback) {
    case disk::BoundaryFallback::NoRecognizedTable:
      out += tr(l, " \u00b7 fallback: no recognized partition table",
                " \u00b7 alternativa: tabla de particiones no reconocida");
      break;
    case disk::BoundaryFallback::NoFallback: break;
    // Any fallback other than the two named cases gets the GPT repair wording, so a new enumerator
    // would need a case of its own.
    default:
      out += tr(l, " \u00b7 fallback: GPT repair disabled", " \u00b7 alternativa: reparación GPT desactivada");
      break;
  }
  return out;
}

// Compares source bytes d with encoded bytes s. For d = 8 and s = 3 the ratio 2.67 gives "2.7:1"
// and (1 - 3/8) * 100 gives "62.5% smaller"; for d = 100 and s = 150 it is "0.7:1" with the image
// "1.5× larger". Empty while either count is 0, as at the start of a write.
std::optional<std::string> compression_line(ui::Language l, std::uint64_t d, std::uint64_t s) {
  if (d == 0 || s == 0) return std::nullopt;
  const double ratio = static_cast<double>(d) / static_cast<double>(s);
  if (!std::isfinite(ratio) || ratio <= 0) return std::nullopt;
  std::string out = std::string(tr(l, "Image compression", "Compresión de imagen")) + ": " + fixed(ratio, 1);
  if (s < d)
    out += ":1 (" + shortest((1.0 - static_cast<double>(s) / static_cast<double>(d)) * 100.0) + "% smaller)";
  else if (s > d)
    out += ":1 (image " + fixed(static_cast<double>(s) / static_cast<double>(d), 1) + "\u00d7 larger)";
  else
    out += ":1 (same size)";
  return out;
}

// Chooses the sample for the bar: the last one of the current phase if it has reported, otherwise
// one from another phase, so the bar does not vanish between two phases.
std::optional<std::pair<imaging::JobSample, imaging::JobElapsed>> shown_sample(const imaging::JobProgressState& state) {
  if (state.current_phase < imaging::kJobPhaseSlots && state.phases[state.current_phase].last)
    return state.phases[state.current_phase].last;
  std::optional<std::pair<imaging::JobSample, imaging::JobElapsed>> out;
  // Each hit overwrites the one before, so the last slot scanned wins. Slots 0 to 3 come second on
  // purpose of that rule: a sample in 2 is preferred to one in 9.
  for (std::size_t p = 4; p < 15; ++p)
    if (state.phases[p].last) out = state.phases[p].last;
  for (std::size_t p = 0; p < 4; ++p)
    if (state.phases[p].last) out = state.phases[p].last;
  return out;
}

// Makes one row per planned phase, in plan order. The status comes from the row's history entry
// and the controller state. The history must be in the order the phases ran, because its last
// entry is taken as the current one.
std::vector<PhaseRow> phase_rows(ui::Language l, const std::vector<PhaseRowPlan>& plan,
                                 const std::vector<std::pair<imaging::JobSample, imaging::JobElapsed>>& history,
                                 ControllerState state) {
  const bool live =
      state == ControllerState::Idle || state == ControllerState::Running || state == ControllerState::AwaitingSkip;
  const bool ended_badly = state == ControllerState::Cancelled || state == ControllerState::Failed;
  std::vector<PhaseRow> rows;
  std::array<int, 256> seen{};
  for (const PhaseRowPlan& p : plan) {
    // Counts the earlier rows of the same phase. With two flush rows (12), the first has k = 0 and
    // takes the first flush in the history, the second has k = 1 and takes the second. If only one
    // flush has been recorded, the second row has no entry yet.
    const int k = seen[p.phase]++;
    PhaseRow row;
    row.title = std::string(phase_title(l, p.phase));
    if (p.phase == 12)
      row.title += k == 0 ? tr(l, " \u00b7 written data", " \u00b7 datos escritos")
                          : tr(l, " \u00b7 partition changes", " \u00b7 cambios de particiones");
    // The k-th history entry of this phase.
    std::optional<std::size_t> index;
    int count = 0;
    for (std::size_t i = 0; i < history.size(); ++i) {
      if (static_cast<std::uint8_t>(history[i].first.phase) != p.phase) continue;
      if (count++ == k) {
        index = i;
        break;
      }
    }
    // Only the newest entry can be in progress, cancelled or failed; older ones are judged
    // separately below.
    const bool current = index && *index + 1 == history.size();
    // The status of a row with nothing to show depends on how the job stands: still to come while
    // it is live, not run after a cancel or failure, skipped after a success.
    auto without_entry = [&] {
      return live ? PhaseStatus::Pending : ended_badly ? PhaseStatus::NotRun : PhaseStatus::Skipped;
    };
    // The order of these branches sets the precedence. A disabled row is skipped whatever the
    // history says, and the final phase 14 follows the controller state alone.
    if (!p.enabled) {
      row.status = PhaseStatus::Skipped;
    } else if (p.phase == 14) {
      row.status = live                                  ? PhaseStatus::Pending
                   : state == ControllerState::Completed ? PhaseStatus::Done
                                                         : PhaseStatus::NotRun;
    } else if (current) {
      // Cancelled and Failed are tested before the finished flag, so a job that stops right after
      // a phase's last sample marks that phase as the place where it ended.
      const bool finished = history[*index].first.finished;
      row.status = state == ControllerState::Cancelled                 ? PhaseStatus::Cancelled
                   : state == ControllerState::Failed                  ? PhaseStatus::Failed
                   : (state == ControllerState::Completed || finished) ? PhaseStatus::Done
                                                                       : PhaseStatus::InProgress;
    } else if (index) {
      // An older entry that never reported finished is not called done unless the whole job
      // completed; it falls back to the status of a row without an entry.
      row.status =
          (state == ControllerState::Completed || history[*index].first.finished) ? PhaseStatus::Done : without_entry();
    } else {
      row.status = without_entry();
    }
    // The detail depends on the entry and not on the status, so a failed or cancelled row still
    // shows how far it got.
    if (index) row.detail = phase_detail_line(l, history[*index].first, history[*index].second);
    rows.push_back(std::move(row));
  }
  return rows;
}

// True while a running job has an enabled publish phase (2 or 3) without a finished sample. A plan
// with both phases stays pending until both have finished; a plan with neither is never pending.
bool publication_pending(const std::vector<PhaseRowPlan>& plan,
                         const std::vector<std::pair<imaging::JobSample, imaging::JobElapsed>>& history,
                         ControllerState state) {
  if (state != ControllerState::Running) return false;
  for (const PhaseRowPlan& row : plan) {
    if (!row.enabled || (row.phase != 2 && row.phase != 3)) continue;
    const bool published = std::any_of(history.begin(), history.end(), [&](const auto& entry) {
      return static_cast<std::uint8_t>(entry.first.phase) == row.phase && entry.first.finished;
    });
    if (!published) return true;
  }
  return false;
}

// Sums the time over the whole history, but takes the byte counts from a single phase. Adding the
// bytes of several phases would count the same data more than once.
JobTotals job_totals(const imaging::JobProgressState& state) {
  JobTotals totals;
  for (const auto& entry : state.history) totals.elapsed += entry.second;
  // The data a job moved, then the checks it ran over the stored bytes.
  static constexpr std::uint8_t kByPreference[] = {4, 6, 9, 5, 7, 8, 13};
  // The first phase in the list with a sample wins. A job with samples for disk write (9) and
  // read-back (13) reports the disk write. With none of them, the phase stays empty and the line
  // shows just the elapsed time.
  for (std::uint8_t phase : kByPreference) {
    const auto& last = state.phases[phase].last;
    if (!last) continue;
    totals.phase = phase;
    totals.bytes = last->first.done;
    totals.secondary = last->first.secondary;
    break;
  }
  return totals;
}

std::string job_totals_line(ui::Language l, const JobTotals& t) {
  const std::string sep = " \u00b7 ";
  const double seconds = elapsed_seconds(t.elapsed);
  std::string out = std::string(phase_title(l, 14));
  if (t.phase) out += sep + page_parts::format_byte_size(t.bytes);
  out += sep + tr(l, "Elapsed", "Transcurrido") + " " + duration_text(seconds);
  if (!t.phase) return out;
  std::optional<double> rate;
  // Divides by the time of the whole job, so the figure can be lower than the rate seen during the
  // copy: 600 MiB copied in 50 s with 10 s of other phases gives 10.0 MiB/s, not 12.0.
  if (seconds > 0) rate = static_cast<double>(t.bytes) / seconds;
  out += sep + mib_per_second(rate, 1);
  if (t.secondary) out += sep + secondary_word(l, *t.phase) + " " + page_parts::format_byte_size(*t.secondary);
  return out;
}

// Translates a stored status when it is drawn. Text that matches neither the prefix nor a pair is
// returned unchanged, so rewording a message where it is set also means changing it here.
std::string local_status_display(ui::Language l, const std::string& message) {
  static constexpr std::string_view kPrefix = "Job controller error: ";
  if (message.starts_with(kPrefix)) {
    if (l == ui::Language::English) return message;
    // Only the prefix is translated; the rest of the message is kept as it came.
    return "Error del controlador de tareas: " + message.substr(kPrefix.size());
  }
  static constexpr std::pair<const char*, const char*> kPairs[] = {
      {"USB connection speed changed; refresh disks and confirm again",
       "Cambió la velocidad de conexión USB; actualice los discos y confirme de nuevo"},
      {"Creating an image from the selected regular file.", "Creando una imagen desde el archivo normal seleccionado."},
      {"Rechecking the image's exact stored bytes against its metadata/checksum.",
       "Volviendo a comprobar los bytes almacenados de la imagen con sus metadatos/suma."},
      {"Restoring to the selected regular-file path.", "Restaurando en la ruta del archivo normal seleccionado."},
      {"Legacy image restore cancelled; no output was published.",
       "Restauración de imagen heredada cancelada; no se publicó ninguna salida."},
      {"Legacy restore confirmation expired; select the image again.",
       "La confirmación de restauración heredada caducó; vuelva a seleccionar la imagen."},
      {"Unverified restore accepted explicitly; no trusted checksum will be verified.",
       "Restauración sin verificar aceptada explícitamente; no se verificará una suma confiable."},
  };
  // Matching either language lets a status stored in Spanish appear in English after a switch, and
  // the other way round. The comparison is on the full text.
  for (const auto& [en, es] : kPairs)
    if (message == en || message == es) return tr(l, en, es);
  return message;
}

}  // namespace morva::local_pages
