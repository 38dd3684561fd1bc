// Whether the texts of a recorded frame fit their places: no text reaches
// past the clip rectangle it was drawn under (the part beyond is cut off),
// and no wrapped text breaks a line inside a word that would fit on a line
// of its own.
#pragma once

#include <string>
#include <vector>

#include "ui/widgets.hpp"

namespace morva::test {

// One line per text that does not fit: its id or kind, its text and why.
inline std::vector<std::string> texts_not_fitting(const ui::FrameRecord& record) {
  std::vector<std::string> out;
  for (const ui::DrawnItem& item : record.items) {
    if (item.text.empty() || item.kind == "modal" || item.kind == "scroll" || item.kind == "layout") continue;
    const bool clipped = item.clip_max.x > item.clip_min.x;
    // Only items on the visible rows count; a scroll area cuts the others.
    const bool on_rows = item.max.y > item.clip_min.y && item.min.y < item.clip_max.y;
    std::string why;
    if (clipped && on_rows && item.max.x > item.clip_max.x + 1.0f)
      why = "cut at the right by " + std::to_string(item.max.x - item.clip_max.x) + " px";
    else if (clipped && on_rows && item.min.x < item.clip_min.x - 1.0f)
      why = "cut at the left";
    else if (item.broken_in_word)
      why = "broken inside a word";
    if (why.empty()) continue;
    out.push_back((item.id.empty() ? item.kind : item.id) + " \"" + item.text + "\": " + why);
  }
  return out;
}

}  // namespace morva::test
