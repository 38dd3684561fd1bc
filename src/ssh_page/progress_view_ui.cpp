// The drawing of the progress area: the full view of the transfer view and
// the compact block of a transfer running behind the new-transfer setup.
#include <imgui.h>

#include "ssh_page/page_ui.hpp"
#include "ssh_page/progress_view.hpp"
#include "ssh_page/progress_view_ui.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

// Names the newest recorded item, so the id must be set right after the label, before anything
// else is drawn. Without a recorder the row is only drawn.
void row(std::string_view label, const std::string& value, const std::string& id) {
  ui::label(std::string(label) + ": " + value);
  if (auto* rec = ui::current_record(); rec && !rec->items.empty()) rec->items.back().id = id;
}

// The same naming for items drawn by other calls; it must directly follow the item it names.
void id_last(const std::string& id) {
  if (auto* rec = ui::current_record(); rec && !rec->items.empty()) rec->items.back().id = id;
}

// Without a fraction the title stands in for the bar under the same id, so a lookup by that id
// works in either form.
void bar(const SshProgressViewModel& m) {
  if (m.fraction) {
    // A width of -1 fills up to the right edge and a height of 0 takes the default. The rectangle
    // recorded next is that of the last ImGui item, so nothing may be drawn in between.
    ImGui::ProgressBar(*m.fraction, ImVec2(-1, 0), m.bar_text.c_str());
    ui::record_item(ui::DrawnItem{"ssh-progress-bar", "progress", m.bar_text, true, false, ImGui::GetItemRectMin(),
                                  ImGui::GetItemRectMax()});
  } else {
    ui::label(m.title);
    id_last("ssh-progress-bar");
  }
}

// Builds a fresh model on each call and keeps nothing between frames. The wall clock of the page's
// services is optional and falls back to the system time.
SshProgressViewModel model_now(const SshPage& page, ui::Language l, bool transfer_view) {
  return ssh_progress_view_model(page, ssh_last_started_job(page), l, page.window.services.now(),
                                 page.window.services.wall_now ? page.window.services.wall_now() : std::time(nullptr),
                                 transfer_view);
}

}  // namespace

void ssh_progress_view(SshPage& page, ui::Language l) {
  // Taken once, so all rows of the frame describe the same instant. The sections below depend on
  // the model's flags and optionals alone, not on the page.
  const SshProgressViewModel m = model_now(page, l, page.transfer_view);
  if (m.resume_heading) {
    strong_label(*m.resume_heading);
    id_last("ssh-resume-stage");
  }
  if (m.snapshot_block) {
    ui::heading(tr(l, "Progress", "Progreso"));
    if (m.source) row(tr(l, "Source", "Origen"), *m.source, "ssh-progress-source");
    if (m.destination) row(tr(l, "Destination", "Destino"), *m.destination, "ssh-progress-destination");
    ui::label(m.bytes_line);
    id_last("ssh-progress-bytes");
    bar(m);
    if (m.timing) {
      row(m.written_label, m.written, "ssh-progress-written");
      row(tr(l, "Speed", "Velocidad"), m.speed, "ssh-progress-speed");
      if (m.compression) {
        ui::label(*m.compression);
        id_last("ssh-progress-compression");
      }
      row(tr(l, "Elapsed this step", "Transcurrido este paso"), m.elapsed_step, "ssh-progress-elapsed");
      row(tr(l, "Total active", "Tiempo activo total"), m.total_active, "ssh-progress-active");
      row(tr(l, "Remaining", "Restante"), m.remaining, "ssh-progress-remaining");
      row(tr(l, "Estimated finish", "Fin estimado"), m.finish, "ssh-progress-finish");
    }
    ui::label(m.payload_line);
    id_last("ssh-progress-payload");
  }
  if (m.phase_table) {
    ImGui::Dummy(ImVec2(0, 4));
    strong_label(tr(l, "All phases", "Todas las fases"));
    // Ids carry the phase number and not the position, such as "ssh-phase-7", so they stay the
    // same for image and disk jobs although the rows differ.
    for (const ProgressPhaseRow& r : m.phases)
      ui::phase_status_label(
          l, r.title, r.status, std::nullopt,
          r.phase == 255 ? std::string("ssh-phase-complete") : "ssh-phase-" + std::to_string(r.phase));
    small_text(m.cipher_line);
    id_last("ssh-progress-cipher");
    if (m.note) ui::wrapped(*m.note);
  }
  if (m.worker_line) {
    ui::label(*m.worker_line);
    id_last("ssh-worker-line");
  }
}

// Passes true whatever the page's flag says, since the snapshot block is filled only for the
// transfer view. Its ids repeat those of the full view, which leaves that block out while the flag
// is off.
void ssh_compact_progress_block(SshPage& page, ui::Language l) {
  // The same figures as the transfer view, without its tables.
  const SshProgressViewModel m = model_now(page, l, true);
  ui::framed_group(ImGui::GetContentRegionAvail().x, [&] {
    strong_label(tr(l, "Transfer running", "Transferencia en curso"));
    id_last("ssh-compact-progress");
    // Before the first sample only the heading appears.
    if (m.snapshot_block) {
      bar(m);
      ui::label(m.bytes_line);
      id_last("ssh-progress-bytes");
      if (m.timing) {
        row(tr(l, "Speed", "Velocidad"), m.speed, "ssh-progress-speed");
        row(tr(l, "Remaining", "Restante"), m.remaining, "ssh-progress-remaining");
      }
    }
  });
}

}  // namespace morva::ssh_page
