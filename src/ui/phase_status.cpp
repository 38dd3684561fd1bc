/*
 * Maps a phase's status to its wording and to its colour, two independent switches that must both
 * be extended when a status is added. The text is a view of a string literal, so it may be kept
 * without copying.
 */
#include "ui/phase_status.hpp"

namespace morva::ui {

std::string_view phase_status_text(Language l, PhaseStatus s) {
  switch (s) {
    case PhaseStatus::SkippedDirtyFilesystem:
      return tr(l, "Skipped \u00b7 dirty filesystem", "Omitido \u00b7 sistema de archivos sucio");
    case PhaseStatus::NeedsAttention: return tr(l, "Needs attention", "Requiere atención");
    case PhaseStatus::Pending: return tr(l, "Pending", "Pendiente");
    case PhaseStatus::InProgress: return tr(l, "In progress", "En curso");
    case PhaseStatus::Done: return tr(l, "Done", "Completado");
    case PhaseStatus::Skipped: return tr(l, "Skipped", "Omitido");
    case PhaseStatus::Failed: return tr(l, "Failed", "Error");
    case PhaseStatus::Cancelled: return tr(l, "Cancelled", "Cancelado");
    case PhaseStatus::NotRun: return tr(l, "Not run", "No ejecutado");
  }
  return "";
}

// Some statuses share a colour: NeedsAttention and Cancelled are both yellow, and Pending, Skipped
// and NotRun are the same grey. Only the text tells them apart.
StatusColour phase_status_colour(PhaseStatus s) {
  switch (s) {
    case PhaseStatus::SkippedDirtyFilesystem: return {245, 158, 65};
    case PhaseStatus::NeedsAttention: return {255, 255, 0};
    case PhaseStatus::InProgress: return {95, 180, 255};
    case PhaseStatus::Done: return {100, 210, 140};
    case PhaseStatus::Failed: return {255, 128, 128};
    case PhaseStatus::Cancelled: return {255, 255, 0};
    case PhaseStatus::Pending:
    case PhaseStatus::Skipped:
    case PhaseStatus::NotRun: return {160, 160, 160};
  }
  // Values outside the enumeration get the same grey as phases that did not run.
  return {160, 160, 160};
}

}  // namespace morva::ui
