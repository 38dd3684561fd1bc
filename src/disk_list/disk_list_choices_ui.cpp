#include <imgui.h>

#include "disk_list/disk_list_choices.hpp"
#include "ui/widgets.hpp"

namespace morva::page_parts {

std::string image_format_local_text(ImageFormat format, ui::Language language) {
  return image_format_local_label(format, language);
}
std::string image_format_remote_text(ImageFormat format, ui::Language) { return image_format_remote_label(format); }

std::optional<std::size_t> disk_list_choices(std::string_view id, std::string_view closed_text,
                                             const DiskListRows& rows, std::optional<std::size_t> selection,
                                             float width, float row_height, std::string_view hover_closed) {
  std::optional<std::size_t> clicked;
  const bool open = ui::combo_begin(id, closed_text, width);
  if (!hover_closed.empty()) ui::hover_text(hover_closed);
  if (!open) return clicked;
  for (const DiskListRow& row : rows()) {
    const std::string row_id = std::string(id) + "-" + std::to_string(row.index);
    const bool selected = selection == row.index;
    if (row_height > 0.0f) {
      ImGui::BeginDisabled(!row.enabled);
      const bool hit =
          ImGui::Selectable(ui::widget_label(row.text, row_id).c_str(), selected, 0, ImVec2(0.0f, row_height));
      ImGui::EndDisabled();
      ui::record_item(ui::DrawnItem{row_id, "selectable", row.text, row.enabled, selected, ImGui::GetItemRectMin(),
                                    ImGui::GetItemRectMax()});
      if (hit && row.enabled) clicked = row.index;
    } else if (ui::combo_entry(row_id, row.text, selected, row.enabled)) {
      clicked = row.index;
    }
    if (!row.hover.empty()) ui::hover_text(row.hover);
  }
  ImGui::EndCombo();
  return clicked;
}

std::optional<ImageFormat> image_format_choices(std::string_view id, ImageFormat current, ImageFormatLabel label,
                                                ui::Language language, float width) {
  std::optional<ImageFormat> chosen;
  if (ui::combo_begin(id, label(current, language), width)) {
    for (ImageFormat f : kImageFormats) {
      const std::string entry = std::string(id) + "-" + image_format_filter_pattern(f);
      if (ui::combo_entry(entry, label(f, language), f == current) && f != current) chosen = f;
    }
    ImGui::EndCombo();
  }
  return chosen;
}

}  // namespace morva::page_parts
