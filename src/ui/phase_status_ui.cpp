/*
 * Draws one phase row: a small line icon painted straight onto the window's draw list, then title
 * and status word as a single text on the same line. Icon and text both ask phase_status_colour,
 * so they always agree. Drawing the text appends a plain record, which the row then relabels as
 * its own, so nothing else may be recorded between those two steps.
 */
#include <imgui.h>

#include "ui/phase_status.hpp"
#include "ui/widgets.hpp"

namespace morva::ui {
namespace {

ImU32 colour_of(PhaseStatus s) {
  const StatusColour c = phase_status_colour(s);
  return IM_COL32(c.r, c.g, c.b, 255);
}

// The Dummy reserves 16 by 18 points for the layout; the strokes are placed around its centre (8,
// 9) in screen coordinates and do not move the cursor themselves.
void status_icon(PhaseStatus s) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16, 18));
  ImDrawList* d = ImGui::GetWindowDrawList();
  const ImVec2 c(min.x + 8, min.y + 9);
  const ImU32 col = colour_of(s);
  if (s == PhaseStatus::InProgress) {
    // The angle is in radians, so 6 per second is nearly one turn a second. The arc spans 4.2 of
    // about 6.28, and its gap makes the turning visible.
    const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    d->PathArcTo(c, 7.0f, t, t + 4.2f, 16);
    d->PathStroke(col, 0, 1.5f);
    return;
  }
  // The ring is shared by the remaining statuses; Pending reaches the default case and stays an
  // empty ring.
  d->AddCircle(c, 6.0f, col, 20, 1.5f);
  switch (s) {
    case PhaseStatus::NeedsAttention:
      d->AddLine(ImVec2(c.x, c.y - 3), ImVec2(c.x, c.y + 1), col, 1.5f);
      d->AddCircleFilled(ImVec2(c.x, c.y + 3.5f), 0.8f, col);
      break;
    case PhaseStatus::Done:
      d->AddLine(ImVec2(c.x - 3, c.y), ImVec2(c.x - 0.5f, c.y + 2.5f), col, 1.5f);
      d->AddLine(ImVec2(c.x - 0.5f, c.y + 2.5f), ImVec2(c.x + 3.5f, c.y - 2.5f), col, 1.5f);
      break;
    case PhaseStatus::SkippedDirtyFilesystem:
    case PhaseStatus::Skipped:
    case PhaseStatus::NotRun: d->AddLine(ImVec2(c.x - 3, c.y), ImVec2(c.x + 3, c.y), col, 1.5f); break;
    case PhaseStatus::Failed:
    case PhaseStatus::Cancelled:
      d->AddLine(ImVec2(c.x - 3, c.y - 3), ImVec2(c.x + 3, c.y + 3), col, 1.5f);
      d->AddLine(ImVec2(c.x - 3, c.y + 3), ImVec2(c.x + 3, c.y - 3), col, 1.5f);
      break;
    default: break;
  }
}

}  // namespace

void phase_status_label(Language l, std::string_view title, PhaseStatus status,
                        const std::optional<std::string>& detail, const std::string& id) {
  status_icon(status);
  ImGui::SameLine();
  const StatusColour c = phase_status_colour(status);
  const Rgb rgb{c.r, c.g, c.b};
  // Title and status are one text in one colour that wraps beside the icon,
  // so a narrow row breaks between words and never inside the status word.
  text_beside(std::string(title) + " \u00b7 " + std::string(phase_status_text(l, status)), rgb);
  // The last record is the text just drawn. Without an active record there is nothing to relabel.
  if (FrameRecord* record = current_record(); record && !record->items.empty()) {
    record->items.back().id = id;
    record->items.back().kind = "phase-row";
  }
  // Must stay last: it attaches to the item drawn last, so the text reacts to the mouse and the
  // icon does not.
  if (detail) hover_text(*detail);
}

}  // namespace morva::ui
