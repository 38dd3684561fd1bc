/*
 * Draws the progress step of a local disk or image job with Dear ImGui, built anew on each frame
 * from the page's state. The panel takes a snapshot of the job's progress, has the text functions
 * turn it into a bar, detail lines and phase rows, then picks the lower part by job state: action
 * buttons while running, a modal question while a restore waits for an answer, a failure text or a
 * result after the end. Clicks are handled in the frame that draws the button, by calling the job
 * functions or setting the job's stop flag. Font, item-width and popup calls come in pairs, so an
 * early exit between two halves would unbalance ImGui's stacks.
 */
#include <imgui_internal.h>

#include <cmath>

#include <imgui.h>

#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_texts.hpp"
#include "local_pages/confirm_dialogs.hpp"
#include "local_pages/elevation_offer.hpp"
#include "local_pages/local_job_start.hpp"
#include "local_pages/local_pages.hpp"
#include "local_pages/local_setup_page.hpp"
#include "local_pages/progress_panel.hpp"
#include "ui/widgets.hpp"

namespace morva::local_pages {
namespace {

void strong(std::string_view text) {
  if (ui::fonts().heading) ImGui::PushFont(ui::fonts().body);
  ui::label(text);
  if (ui::fonts().heading) ImGui::PopFont();
}

// Without a small font the text is drawn in the current one. Push and pop test the same pointer,
// which keeps the font stack balanced either way.
void small_text(std::string_view text) {
  if (ui::fonts().small) ImGui::PushFont(ui::fonts().small);
  ui::wrapped(text);
  if (ui::fonts().small) ImGui::PopFont();
}

// Empty when the report carries no boundary summary; result_ui then leaves out both the extent
// line and the logical size line.
std::optional<CopyExtent> extent_of(const imaging::ImageWriteReport& report) {
  if (!report.boundary_summary) return std::nullopt;
  return CopyExtent{report.boundary_summary->copy_bytes, report.boundary_summary->kind,
                    report.boundary_summary->fallback};
}

// Picks the result text from the shape of the last outcome: a disk outcome first, then a recheck,
// and otherwise an image report. The first two return early, so the image texts are reached only
// when neither flag is set. Draws nothing while there is no outcome.
void result_ui(LocalPages& page) {
  const ui::Language l = page.window.language;
  const auto& outcome = page.local_job.last_outcome;
  if (!outcome) return;
  const auto job_class = page.pages.job_class;
  if (outcome->disk_outcome) {
    // The flag and the report are separate, so a default report stands in when the flag is set
    // without one. The lines below can then read its fields unchecked.
    const imaging::DiskWriteReport d = outcome->disk.value_or(imaging::DiskWriteReport{});
    // The job class chooses the headline. For a disk restore the verified digest is tested before
    // the skipped flag, so a report with both set shows the verified text.
    if (job_class == LocalJobClass::Clone)
      strong(tr(l, "Disk clone completed", "Clonación de disco completada"));
    else if (job_class == LocalJobClass::DiskRestore)
      strong(d.image_digest_verified ? tr(l, "Disk restore complete \u00b7 image metadata verified",
                                          "Restauración de disco completada \u00b7 metadatos de imagen verificados")
             : d.verification_skipped
                 ? tr(l, "Disk restore complete \u00b7 verification skipped (unverified)",
                      "Restauración de disco completada \u00b7 verificación omitida (sin verificar)")
                 : tr(l, "Disk restore complete \u00b7 image digest not verified",
                      "Restauración de disco completada \u00b7 resumen de imagen sin verificar"));
    else
      strong(tr(l, "Disk operation completed", "Operación de disco completada"));
    // Read-back of the destination is told apart from the image digest in the headline: a restore
    // can show an unverified digest and a passed read-back together. A present read-back digest
    // outranks the skipped flag here too.
    if (d.readback_sha256)
      small_text(tr(l, "Copied destination data read-back verification passed before finalization.",
                    "La verificación de lectura de los datos copiados al destino se completó antes de finalizar."));
    else if (d.verification_skipped)
      small_text(tr(l, "Copied destination data read-back verification was disabled.",
                    "La verificación de lectura de los datos copiados al destino estaba desactivada."));
    else
      small_text(tr(l, "Copied destination data read-back verification was not reported.",
                    "No se informó la verificación de lectura de los datos copiados al destino."));
    ui::label(std::string(tr(l, "Source bytes", "Bytes de origen")) + ": " + std::to_string(d.source_bytes) +
              " \u00b7 " + tr(l, "Destination bytes written", "Bytes escritos en destino") + ": " +
              std::to_string(d.written_bytes) + " \u00b7 " +
              (d.complete ? tr(l, "Complete", "Completa") : tr(l, "Incomplete", "Incompleta")));
    if (d.boundary_summary)
      ui::label(copy_extent_text(
          l, CopyExtent{d.boundary_summary->copy_bytes, d.boundary_summary->kind, d.boundary_summary->fallback}));
    if (d.gpt_repaired) small_text(tr(l, "GPT backup header repaired.", "Cabecera GPT de respaldo reparada."));
    return;
  }
  if (outcome->recheck_outcome) {
    // Only a recheck that brought a stored digest is announced as passed. Without a report or a
    // digest the wording says that no manifest was used.
    if (outcome->recheck && outcome->recheck->stored_sha256)
      strong(tr(l, "Image verification passed", "Verificación de imagen correcta"));
    else
      ui::label(tr(l, "Verification completed without a manifest under an explicit policy.",
                   "La verificación terminó sin manifiesto bajo una política explícita."));
    return;
  }
  const imaging::ImageWriteReport report = outcome->image.value_or(imaging::ImageWriteReport{});
  // The order of these tests matters: the two verification flags are read before the job class, so
  // the image-created text needs both to be false. What remains after that is a restore without a
  // manifest.
  if (report.image_digest_verified) {
    strong(tr(l, "Restore complete \u00b7 SHA-256 verified", "Restauración completa \u00b7 SHA-256 verificado"));
  } else if (report.verification_skipped) {
    strong(tr(l, "Restore complete \u00b7 verification skipped (unverified)",
              "Restauración completa \u00b7 verificación omitida (sin verificar)"));
  } else if (job_class == LocalJobClass::FileImage || job_class == LocalJobClass::DiskImage) {
    strong(tr(l, "Image created \u00b7 SHA-256 calculated over stored bytes",
              "Imagen creada \u00b7 SHA-256 calculado sobre los bytes almacenados"));
    if (auto extent = extent_of(report)) {
      ui::label(copy_extent_text(l, *extent));
      ui::label(std::string(tr(l, "Logical image size", "Tamaño lógico de imagen")) + ": " +
                std::to_string(report.original_size) + " bytes");
    }
    if (report.sfdisk_reference) {
      ui::label(std::string(tr(l, "Optional sfdisk reference (table also stored in metadata)",
                               "Referencia sfdisk opcional (tabla también guardada en metadatos)")) +
                ": " + file_choice_label(l, report.sfdisk_reference));
      // The label above may be cut in the middle, so the full path is given on hover.
      ui::hover_text(report.sfdisk_reference->string());
    }
  } else {
    strong(tr(l, "Restore complete \u00b7 unverified (no manifest)",
              "Restauración completa \u00b7 sin verificar (sin manifiesto)"));
  }
}

}  // namespace

// Maps a job request to the smaller record used for the elevated retry. The kind decides first;
// the disks and the image path are then copied if the request has them.
std::optional<elevation::FailedLocalJob> failed_local_job(const imaging::LocalJobRequest& request) {
  using elevation::FailedJobKind;
  elevation::FailedLocalJob job;
  switch (imaging::kind_of(request)) {
    case imaging::LocalJobKind::DiskImageReplacing: job.kind = FailedJobKind::DiskImageReplacing; break;
    case imaging::LocalJobKind::DiskImage: job.kind = FailedJobKind::DiskImage; break;
    case imaging::LocalJobKind::Clone: job.kind = FailedJobKind::Clone; break;
    case imaging::LocalJobKind::RestoreToDisk: job.kind = FailedJobKind::RestoreToDisk; break;
    // Kinds without a case here have no elevated form, and the empty result tells the caller so.
    default: return std::nullopt;
  }
  // The accessors return null for a part the request lacks, and the matching field of the record
  // then keeps its default.
  if (const auto* disk = imaging::source_disk_of(request)) job.source_disk = *disk;
  if (const auto* disk = imaging::destination_disk_of(request)) job.destination_disk = *disk;
  if (const auto* image = imaging::image_path_of(request)) job.image_path = *image;
  return job;
}

std::string file_choice_label(ui::Language l, const std::optional<std::filesystem::path>& path) {
  if (!path) return tr(l, "No file selected", "No se ha seleccionado ningún archivo");
  // Escaping comes before the cut, so the limit of 55 applies to the characters that are shown.
  // Cutting first could let the escapes lengthen the label again.
  return page_parts::text_ellipsize_middle(page_parts::display_escape(path->string()), 55);
}


// Draws the cancel button for a running job and, beside it, a stop button for the checksum when a
// restore is in a hash phase. Each early return below leaves just the cancel button.
void progress_action_row(LocalPages& page) {
  const ui::Language l = page.window.language;
  if (ui::cancel_button(tr(l, "Cancel operation", "Cancelar operación"), "cancel-operation"))
    local_job_cancel_from_page(page);
  const auto job_class = page.pages.job_class;
  if (job_class != LocalJobClass::FileRestore && job_class != LocalJobClass::DiskRestore) return;
  const imaging::JobProgressState snap = local_job_progress_snapshot(page);
  const std::uint8_t phase = snap.current_phase;
  // 5 is the hash verification and 7 the hash recheck in the phase name table. The test also fixes
  // the index used for the slot on the next line.
  if (phase != 5 && phase != 7) return;
  const auto& slot = snap.phases[phase].last;
  // Before the first sample there is no checksum under way, and after a finished one there is
  // nothing left to stop.
  if (!slot || slot->first.finished) return;
  const auto& running = page.pages.running_request;
  const std::optional<imaging::HashPolicy> policy = running ? imaging::hash_policy_of(*running) : std::nullopt;
  // Under the Skip policy, or with no running request to read a policy from, stopping a checksum
  // has no meaning.
  if (!policy || *policy == imaging::HashPolicy::Skip) return;
  ImGui::SameLine();
  if (ui::cancel_button(tr(l, "Stop checksum\u2026", "Detener suma de comprobación\u2026"), "stop-checksum")) {
    if (page.local_job.state != LocalJobState::Running) return;
    // The snapshot that led to this button can be out of date by the time the click is handled. A
    // fresh one is read so that the flag is not raised for a job that has already left the hash
    // phases.
    const imaging::JobProgressState fresh = local_job_progress_snapshot(page);
    if (fresh.current_phase == 5 || fresh.current_phase == 7) page.local_job.flags.stop_checksum->store(true);
  }
}

// Body of the modal that local_progress_panel opens while the job awaits an answer. The text
// depends on the job class, since a disk restore still decodes and validates the image before its
// first write.
void skip_verification_question_ui(LocalPages& page) {
  const ui::Language l = page.window.language;
  if (page.pages.job_class == LocalJobClass::DiskRestore)
    ui::wrapped(tr(l,
                   "The restore will restart from the beginning and skip comparison with the stored-image metadata "
                   "digest. Full image decoding and validation still run before the first device write.",
                   "La restauración se reiniciará desde el principio y omitirá la comparación con el resumen de "
                   "metadatos de la imagen. La decodificación y validación completas seguirán ejecutándose antes de "
                   "la primera escritura en el dispositivo."));
  else
    ui::wrapped(tr(l,
                   "The restore will restart from the beginning and skip the stored-image checksum. A final publish "
                   "still must succeed.",
                   "La restauración se reiniciará desde el principio y omitirá la suma de comprobación de la imagen "
                   "almacenada. La publicación final aún debe completarse correctamente."));
  // Three states are needed: empty means no button was pressed in this frame, false gives up the
  // restore and true restarts it without verification.
  std::optional<bool> restart;
  if (ui::cancel_button(tr(l, "Cancel restore", "Cancelar restauración"), "skip-cancel")) restart = false;
  // Keyboard focus is asked for on the first frame of the question only. Asking on each frame
  // would pull the focus back whenever the user moved to another button.
  if (ui::negative_button_focus(!page.pages.skip_question_focus_taken)) restart = false;
  page.pages.skip_question_focus_taken = true;
  ImGui::SameLine();
  if (ui::button(tr(l, "Restart without verification", "Reiniciar sin verificación"), "skip-restart")) restart = true;
  if (restart) {
    // Cleared with the answer so that a later question takes the focus again. The Escape path in
    // local_progress_panel has to do the same.
    page.pages.skip_question_focus_taken = false;
    auto answered = local_job_skip_answer(page, *restart);
    // A refused answer is shown through the page status, which the panel draws below the state's
    // own part.
    if (!answered) local_status_set(page, answered.error().message());
  }
}

void sha256_details_ui(const std::optional<LocalJobOutcome>& outcome, ui::Language l,
                       const std::function<void(const std::string&)>& clipboard) {
  if (!ImGui::CollapsingHeader(
          ui::widget_label(tr(l, "SHA-256 details", "Detalles de SHA-256"), "sha256-details").c_str()))
    return;
  std::optional<std::string> digest;
  if (outcome && outcome->image) digest = outcome->image->stored_sha256;
  // A recheck report replaces the digest taken from the image report, even when it holds none
  // itself; the text below then says the digest is unavailable.
  if (outcome && outcome->recheck) digest = outcome->recheck->stored_sha256;
  if (!digest) {
    ui::label(tr(l, "Digest unavailable.", "Resumen no disponible."));
    return;
  }
  ui::label(*digest);
  // The button is drawn with or without a clipboard function. An empty one is caught by the test
  // after the click, as calling an empty std::function throws.
  if (ui::button(tr(l, "Copy digest", "Copiar resumen"), "copy-digest") && clipboard) clipboard(*digest);
}

void endpoint_summary_ui(ui::Language l, const imaging::LocalJobRequest& request) {
  auto disk_card = [&](const char* label, const disk::LocalDisk& disk) {
    ui::label(std::string(label) + ": " + page_parts::endpoint_disk_card_text(l, disk));
    ui::hover_text(page_parts::disk_details_text(l, disk));
  };
  auto image_card = [&](const std::filesystem::path& path) {
    ui::label(std::string(tr(l, "Image", "Imagen")) + ": " + file_choice_label(l, path));
    ui::hover_text(path.string());
  };
  // The jobs of disks only: their source, image and destination in that order.
  const disk::LocalDisk* source = imaging::source_disk_of(request);
  const disk::LocalDisk* destination = imaging::destination_disk_of(request);
  // A request with neither disk draws no cards at all, not even one for its image.
  if (!source && !destination) return;
  if (source) disk_card(tr(l, "Source", "Origen"), *source);
  if (const auto* image = imaging::image_path_of(request)) image_card(*image);
  if (destination) disk_card(tr(l, "Destination", "Destino"), *destination);
}

// Draws the whole step from top to bottom: bar and detail lines, phase rows, the part for the job
// state, then status and digest details. Compact mode leaves out the digest details.
void local_progress_panel(LocalPages& page, float width, std::string_view title, bool compact) {
  const ui::Language l = page.window.language;
  ImGui::PushItemWidth(width);
  strong(title);
  // One snapshot feeds the bar, the totals and the rows, so they describe the same moment even if
  // the job moves on during the frame.
  const imaging::JobProgressState snap = local_job_progress_snapshot(page);
  // Empty until some phase has reported a sample; the bar and its detail lines are left out until
  // then.
  if (auto shown = shown_sample(snap)) {
    const imaging::JobSample& s = shown->first;
    const auto phase = static_cast<std::uint8_t>(s.phase);
    const double fraction = std::min(1.0, sample_fraction(s));
    const std::string bar = std::string(phase_title(l, phase)) + " \u2014 " + std::to_string(sample_percent(s)) + "%";
    ImGui::ProgressBar(static_cast<float>(fraction), ImVec2(std::max(40.0f, width), 0), bar.c_str());
    // Must follow the progress bar directly, because ImGui's item rectangle functions refer to the
    // last item submitted.
    ui::record_item(
        ui::DrawnItem{"progress-bar", "progress", bar, true, false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
    // A finished job's line is the job's own totals, not its last phase's.
    if (page.local_job.state == LocalJobState::Completed)
      ui::label(job_totals_line(l, job_totals(snap)));
    else
      ui::label(phase_detail_line(l, s, shown->second));
    // The ratio is shown for a kept request with a format other than Raw, and only in phase 4, the
    // image write, where done counts source bytes and secondary counts encoded ones.
    const auto& kept = page.pages.kept_disk_request;
    const std::optional<morva::imaging::ImageFormat> format = kept ? imaging::image_format_of(*kept) : std::nullopt;
    if (format && *format != morva::imaging::ImageFormat::Raw && phase == 4 && s.secondary)
      if (auto line = compression_line(l, s.done, *s.secondary)) ui::label(*line);
    // A finished sample while the job still runs means the bytes are counted but no later phase
    // has taken over the display. The text explains why a bar at its end does not move.
    if (page.local_job.state == LocalJobState::Running && s.finished && (phase == 4 || phase == 6))
      strong(tr(l, "Flushing disk writes\u2026", "Sincronizando las escrituras del disco\u2026"));
    if (ImGui::CollapsingHeader(
            ui::widget_label(tr(l, "Exact progress details", "Detalles exactos del progreso"), "exact-progress")
                .c_str()))
      ui::wrapped(exact_progress_text(
          l, s, shown->second,
          publication_pending(page.pages.row_plan, snap.history, controller_state(page.local_job.state))));
  }
  strong(tr(l, "All phases", "Todas las fases"));
  const auto rows = phase_rows(l, page.pages.row_plan, snap.history, controller_state(page.local_job.state));
  // The row index makes the widget name distinct; two rows can stand for the same phase.
  for (std::size_t i = 0; i < rows.size(); ++i)
    phase_status_label(l, rows[i].title, rows[i].status, rows[i].detail, "phase-row-" + std::to_string(i));

  switch (page.local_job.state) {
    case LocalJobState::Idle: break;
    case LocalJobState::Running: progress_action_row(page); break;
    case LocalJobState::AwaitingSkipConfirmation: {
      // Escape counts as the negative answer. It leaves the case before the popup code, so the
      // question is not drawn again in this frame.
      if (escape_pressed()) {
        (void)local_job_skip_answer(page, false);
        page.pages.skip_question_focus_taken = false;
        break;
      }
      const std::string title_text = ui::widget_label(
          tr(l, "Continue without checksum verification?", "¿Continuar sin verificar la suma de comprobación?"),
          "skip-verification-question");
      // ImGui finds the popup by this string, so opening, asking and beginning must use the same
      // one. The check keeps it from being reopened on each frame.
      if (!ImGui::IsPopupOpen(title_text.c_str())) ImGui::OpenPopup(title_text.c_str());
      if (ImGui::BeginPopupModal(title_text.c_str(), nullptr,
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
        ui::record_item(ui::DrawnItem{"skip-verification-question", "modal", title_text, true, false,
                                      ImGui::GetWindowPos(), ImGui::GetWindowPos()});
        skip_verification_question_ui(page);
        // The answer given inside the body may already have changed the job state. Closing has to
        // happen between begin and end of the popup, as it acts on the current one.
        if (page.local_job.state != LocalJobState::AwaitingSkipConfirmation) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
      }
      break;
    }
    case LocalJobState::Cancelled:
      ui::label(tr(l, "Operation cancelled before completion.", "La operación se canceló antes de completarse."));
      break;
    case LocalJobState::Failed:
      if (page.local_job.failure_text) {
        // Scales the text to 20 pixels whatever the body font. GetFontSize already includes the
        // window scale, which is why that scale is multiplied back in: a 16 pixel font at scale 1
        // gives 20 / 16 = 1.25. The lower bound of 1 avoids a division by zero.
        ImGui::SetWindowFontScale(20.0f / std::max(1.0f, ImGui::GetFontSize()) *
                                  ImGui::GetCurrentWindow()->FontWindowScale);
        ui::coloured(
            std::string(tr(l, "Operation failed", "Error en la operación")) + ": " + *page.local_job.failure_text,
            ui::Rgb{255, 0, 0});
        // The scale belongs to the window and would otherwise enlarge the status and details drawn
        // below.
        ImGui::SetWindowFontScale(1.0f);
      }
      // The button call stands last in the condition, so short-circuiting keeps it undrawn unless
      // access was denied, a disk request was kept and no elevated process has taken over.
      if (page.local_job.failure_kind == static_cast<std::uint8_t>(ErrorKind::PermissionDenied) &&
          page.pages.kept_disk_request && !page.elevation_handed_off &&
          ui::button(
              tr(l, "Continue with Windows administrator access", "Continuar con acceso de administrador de Windows"),
              "failed-job-elevate"))
        local_failed_job_elevation_retry(page, failed_local_job(*page.pages.kept_disk_request));
      break;
    case LocalJobState::Completed: result_ui(page); break;
  }
  // Shown in any job state, and translated at drawing time so that it follows the current
  // language.
  if (const std::string* status = local_status_shown(page)) ui::wrapped(local_status_display(l, *status));
  if (!compact) {
    if (ImGui::CollapsingHeader(ui::widget_label(tr(l, "Details", "Detalles"), "progress-details").c_str()))
      sha256_details_ui(page.local_job.last_outcome, l, page.window.services.clipboard_set_text);
  }
  ImGui::PopItemWidth();
}

}  // namespace morva::local_pages
