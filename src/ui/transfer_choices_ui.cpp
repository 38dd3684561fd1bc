// The USB transport row, the compression combo and level field, and the
// clamped drag field.
#include <imgui.h>

#include <algorithm>
#include <string>

#include "ui/transfer_choices.hpp"
#include "ui/widgets.hpp"

namespace morva::ui {
namespace {

// Push and pop test the same pointer, so they stay paired when no small font is loaded.
void small_note(std::string_view text) {
  if (fonts().small) ImGui::PushFont(fonts().small);
  wrapped(text);
  if (fonts().small) ImGui::PopFont();
}

// The toolkit's format string: '%' of the texts doubled around the number.
std::string number_format(std::string_view prefix, const char* number, std::string_view suffix) {
  // The toolkit reads the result as a printf format, where a lone '%' in a text would start a
  // conversion. Suffix " %" after "%u" gives "%u %%", drawn as "80 %".
  std::string out;
  for (char c : prefix) out += c == '%' ? std::string("%%") : std::string(1, c);
  out += number;
  for (char c : suffix) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

}  // namespace

bool usb_transport_selector(Language l, bool* force_bulk, const std::optional<ConnectionInfo>& connection,
                            std::string_view id, bool force_bulk_possible) {
  const bool supported = usb_force_bulk_supported(force_bulk_possible, connection);
  // Kept so the return value reports a real change; clicking the entry already chosen returns
  // false.
  const bool before = *force_bulk;
  ImGui::AlignTextToFramePadding();
  label(tr(l, "USB transport", "Transporte USB"));
  ImGui::SameLine();
  // In a very narrow window the combo keeps 120 points and may reach past the content edge.
  const float width = std::max(120.0f, ImGui::GetContentRegionAvail().x);
  if (combo_begin(id, usb_transport_closed_text(*force_bulk, supported), width)) {
    if (combo_entry(std::string(id) + "-auto", "Auto", !*force_bulk)) *force_bulk = false;
    // An unsupported entry is disabled and cannot return true, so a stored Force Bulk can then
    // only be left by choosing Auto.
    if (combo_entry(std::string(id) + "-force-bulk", "Force Bulk", *force_bulk, supported)) *force_bulk = true;
    ImGui::EndCombo();
  }
  if (!supported)
    small_note(tr(l, "Force Bulk unsupported for this platform or unverified USB device.",
                  "Force Bulk no es compatible con esta plataforma o dispositivo USB no verificado."));
  return *force_bulk != before;
}

bool transfer_compression_selector(Language, CompressionChoice* choice, std::string_view id) {
  // Only the index is compared; the level set along with it needs no separate report.
  const std::uint8_t before = choice->index;
  if (combo_begin(id, compression_choice_name(choice->index), 130.0f)) {
    for (std::uint8_t i = 0; i < kCompressionChoiceCount; ++i)
      if (combo_entry(std::string(id) + "-" + std::to_string(i), compression_choice_name(i), choice->index == i))
        compression_choice_set(*choice, i);
    // EndCombo belongs inside the branch: the toolkit allows it only after a combo that reported
    // itself open.
    ImGui::EndCombo();
  }
  return choice->index != before;
}

bool compression_level_field(Language l, CompressionChoice* choice, std::string_view id) {
  const CompressionLevelRange r = compression_level_range(choice->index);
  // Clamping comes before `before` is taken, so pulling a stored level into range is not reported
  // as a change. clamped_drag_u32 takes its old value first and does report it.
  compression_level_clamp(*choice);
  const std::int32_t before = choice->level;
  // True for None and LZ4, whose range is 0 to 0.
  ImGui::BeginDisabled(r.minimum == r.maximum);
  ImGui::SetNextItemWidth(110.0f);
  const std::string format = number_format(tr(l, "Level ", "Nivel "), "%d", "");
  std::int32_t value = choice->level;
  // At 0.25 per pixel, four pixels of mouse travel move the level by one. The drag edits a local
  // copy that is written back below.
  ImGui::DragScalar(widget_label("", id).c_str(), ImGuiDataType_S32, &value, 0.25f, &r.minimum, &r.maximum,
                    format.c_str(), ImGuiSliderFlags_AlwaysClamp);
  // Recorded before EndDisabled, because item_enabled reads the disabled block still open around
  // the field.
  record_item(DrawnItem{std::string(id), "drag", std::string(tr(l, "Level ", "Nivel ")) + std::to_string(value),
                        item_enabled(), false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  ImGui::EndDisabled();
  choice->level = clamp_to(value, r.minimum, r.maximum);
  return choice->level != before;
}

bool clamped_drag_u32(std::string_view id, std::uint32_t* value, std::uint32_t minimum, std::uint32_t maximum,
                      float speed, std::string_view suffix, float width, std::string_view prefix) {
  // Taken before clamping, so a stored value outside the range returns true even when nobody
  // touched the field.
  const std::uint32_t before = *value;
  // The toolkit gets value and limits as untyped pointers, so all three must stay 32-bit unsigned
  // to match ImGuiDataType_U32.
  std::uint32_t v = clamp_to(*value, minimum, maximum);
  ImGui::SetNextItemWidth(width);
  const std::string format = number_format(prefix, "%u", suffix);
  ImGui::DragScalar(widget_label("", id).c_str(), ImGuiDataType_U32, &v, speed, &minimum, &maximum, format.c_str(),
                    ImGuiSliderFlags_AlwaysClamp);
  // The record joins the plain prefix and suffix, not the format with its doubled percent signs.
  record_item(DrawnItem{std::string(id), "drag", std::string(prefix) + std::to_string(v) + std::string(suffix),
                        item_enabled(), false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  *value = clamp_to(v, minimum, maximum);
  return *value != before;
}

}  // namespace morva::ui
