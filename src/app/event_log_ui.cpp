// The event-log side panel.
#include "app/app_ui.hpp"

namespace morva::app {

// Reads and writes three pieces of App state: the visibility flag, the follow flag and the log.
// Pressing the cross just clears the flag, so the rest of the panel is still drawn in that frame
// and the early return takes effect on the next one.
void event_log_panel_ui(App& app) {
  if (!app.event_log_visible) return;
  const ui::Language l = app.window.language;
  ui::heading(tr(l, "Event log", "Registro de eventos"));
  ImGui::SameLine();
  // Right-aligns the cross: with a content edge at 300 it starts at x = 270. In a narrow panel the
  // current cursor position wins, so the cross does not slide back over the heading.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - 30.0f));
  if (ui::button("\u00d7", "event-log-close")) app.event_log_visible = false;

  ui::label(tr(l, "Recent events (maximum 512)", "Eventos recientes (máximo 512)"));
  ui::checkbox(tr(l, "Follow", "Seguir"), "event-log-follow", &app.event_log_follow);
  ImGui::SameLine();
  if (ui::button(tr(l, "Copy log", "Copiar registro"), "event-log-copy")) {
    const std::string text = page_parts::event_log_copy_text(page_parts::event_log_snapshot(app.window.event_log));
    if (app.window.services.clipboard_set_text)
      app.window.services.clipboard_set_text(text);
    else
      ImGui::SetClipboardText(text.c_str());
  }
  ImGui::SameLine();
  if (ui::button(tr(l, "Clear", "Borrar"), "event-log-clear")) page_parts::event_log_clear(app.window.event_log);
  ImGui::Separator();

  // Taken after the Clear button, so a cleared log already shows without its old rows in this
  // frame.
  const std::vector<page_parts::EventLogEntry> entries = page_parts::event_log_snapshot(app.window.event_log);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // ImGui reads a child size of zero or less as relative to the space left, so the floor of 64
  // keeps a squeezed panel at a real size.
  ImGui::BeginChild("###event-log-rows", ImVec2(std::max(64.0f, avail.x), std::max(64.0f, avail.y)), false);
  ImGui::PushTextWrapPos(0.0f);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const page_parts::EventLogEntry& e = entries[i];
    // The same optional decides both the push and the pop of the text colour, which keeps ImGui's
    // style stack balanced. Other levels leave it unset and use the normal colour.
    std::optional<ui::Rgb> colour;
    if (e.level == page_parts::EventLevel::Warning) colour = ui::colour::kWarningText;
    if (e.level == page_parts::EventLevel::Error) colour = ui::colour::kErrorText;
    const std::string time = page_parts::event_time_of_day(e.filetime);
    ImGui::TextDisabled("%s", time.c_str());
    ImGui::SameLine();
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, colour->vec4());
    ImGui::TextUnformatted(e.category.c_str());
    ImGui::SameLine();
    ImGui::TextUnformatted(e.message.c_str());
    if (colour) ImGui::PopStyleColor();
    ui::record_item(ui::DrawnItem{"event-row-" + std::to_string(i), "event-row", e.message, true, false,
                                  ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), std::nullopt, colour,
                                  time + " " + e.category});
  }
  ImGui::PopTextWrapPos();
  // The cursor now stands below the last row, and ratio 1.0 puts that spot at the bottom edge.
  // While Follow is on this repeats each frame, so scrolling up does not hold.
  if (app.event_log_follow) ImGui::SetScrollHereY(1.0f);
  ui::DrawnItem area{
      "event-log-rows",
      "scroll",
      "",
      true,
      false,
      ImGui::GetWindowPos(),
      ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowWidth(), ImGui::GetWindowPos().y + ImGui::GetWindowHeight())};
  // These calls refer to the current window, so they must run before EndChild to describe the rows
  // and not the panel around them.
  area.scroll_y = ImGui::GetScrollY();
  area.scroll_max_y = ImGui::GetScrollMaxY();
  ui::record_item(std::move(area));
  ImGui::EndChild();
}

}  // namespace morva::app
