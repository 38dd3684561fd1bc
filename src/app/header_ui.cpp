// The header row: title, version, the language button with its menu and the
// event-log toggle.
#include <imgui_internal.h>

#include "app/app_ui.hpp"

namespace morva::app {
namespace {

constexpr const char* kVersion = "v2.9.1-ssh-retry5-test";
constexpr const char* kLanguageMenuId = "language-menu";

}  // namespace

// Paints straight into the draw list in screen coordinates, so it takes no layout space and the
// caller must reserve the room. The white base stays visible as the white stripes or the middle
// band. A language other than English takes the second branch.
void language_flag_icon(ImDrawList* draw, ImVec2 min, ImVec2 max, ui::Language language) {
  const float w = max.x - min.x, h = max.y - min.y;
  draw->AddRectFilled(min, max, IM_COL32(255, 255, 255, 255));
  if (language == ui::Language::English) {
    const float stripe = h / 13.0f;
    // Stepping by two paints seven red stripes and leaves six white. At a height of 16 each stripe
    // is about 1.23 pixels, so the bounds stay fractional.
    for (int i = 0; i < 13; i += 2)
      draw->AddRectFilled(ImVec2(min.x, min.y + stripe * i), ImVec2(max.x, min.y + stripe * (i + 1)),
                          IM_COL32(178, 34, 52, 255));
    const ImVec2 canton_max(min.x + w * 0.42f, min.y + stripe * 7);
    draw->AddRectFilled(min, canton_max, IM_COL32(60, 59, 110, 255));
    const float cw = canton_max.x - min.x, ch = canton_max.y - min.y;
    for (int row = 0; row < 9; ++row) {
      // Five rows of six dots and four rows of five make 50. Odd rows shift by half a step: in a
      // canton 10.08 wide the step is 1.68, so even rows start at 0.84 and odd rows at 1.68.
      const int dots = row % 2 == 0 ? 6 : 5;
      const float step = cw / 6.0f;
      const float y = min.y + ch * (row + 0.5f) / 9.0f;
      for (int d = 0; d < dots; ++d) {
        const float x = min.x + step * (d + 0.5f) + (row % 2 == 0 ? 0.0f : step * 0.5f);
        draw->AddCircleFilled(ImVec2(x, y), 0.34f, IM_COL32(255, 255, 255, 255), 6);
      }
    }
  } else {
    const float third = w / 3.0f;
    draw->AddRectFilled(min, ImVec2(min.x + third, max.y), IM_COL32(0, 104, 71, 255));
    draw->AddRectFilled(ImVec2(min.x + 2 * third, min.y), max, IM_COL32(206, 17, 38, 255));
    const ImVec2 c(min.x + w * 0.5f, min.y + h * 0.5f);
    // The emblem uses fixed pixel sizes that do not scale with the flag. They suit the 24 by 16
    // flags drawn by the menu and the button below.
    draw->AddCircle(ImVec2(c.x, c.y + 0.6f), 2.1f, IM_COL32(0, 104, 71, 255), 12, 0.7f);
    draw->AddCircleFilled(c, 1.2f, IM_COL32(139, 93, 45, 255), 10);
    draw->AddLine(ImVec2(c.x - 1.5f, c.y), ImVec2(c.x + 1.5f, c.y - 1.3f), IM_COL32(139, 93, 45, 255), 0.8f);
  }
}

// Returns true when the menu should close, after a choice or Cancel, and writes `language` just
// when an option is clicked. The copy in `l` keeps the wording of this frame in one language even
// after that write.
bool language_menu_ui(ui::Language& language, ui::Language system_default) {
  const ui::Language l = language;
  bool close = false;
  ui::heading(tr(l, "Select language", "Seleccionar idioma"));
  ui::label(std::string(tr(l, "System default", "Predeterminado del sistema")) + ": " +
            language_own_name(system_default));
  ImGui::Dummy(ImVec2(0, 8));
  for (ui::Language option : {ui::Language::English, ui::Language::Spanish}) {
    std::string name = language_own_name(option);
    if (option == system_default) name += std::string(" \u00b7 ") + tr(l, "System default", "Predeterminado");
    const char* id = option == ui::Language::English ? "language-english" : "language-spanish";
    // Read before the Selectable, which moves the cursor. The row itself has an empty visible
    // label; flag and name are painted over it afterwards, centred on its height of 40, so the
    // flag spans 12 to 28.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool selected = option == language;
    const bool clicked = ImGui::Selectable(ui::widget_label("", id).c_str(), selected, 0, ImVec2(280, 40));
    ui::DrawnItem item{
        id, "selectable", name, ui::item_enabled(), selected, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    ui::record_item(item);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float cy = pos.y + 20.0f;
    language_flag_icon(draw, ImVec2(pos.x + 8, cy - 8), ImVec2(pos.x + 32, cy + 8), option);
    ImFont* font = ui::fonts().body ? ui::fonts().body : ImGui::GetFont();
    const float size = 14.0f;
    draw->AddText(font, size, ImVec2(pos.x + 42, cy - size * 0.5f), ImGui::GetColorU32(ImGuiCol_Text), name.c_str());
    if (clicked) {
      language = option;
      close = true;
    }
  }
  ImGui::Dummy(ImVec2(0, 6));
  if (ui::cancel_button(tr(l, "Cancel", "Cancelar"), "language-cancel")) close = true;
  return close;
}

// The open state lives in the ImGui window's own storage, so it lasts between frames without a
// field in App. It is read at the top, changed by the button and the popup, and written back at
// the end.
void language_button(ui::Language& language, ui::Language system_default) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID flag_id = ImGui::GetID("language-menu-open");
  bool open = storage->GetBool(flag_id, false);

  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::Button(ui::widget_label("", "language-button").c_str(), ImVec2(44, 30));
  ui::DrawnItem item{"language-button",      "button", tr(language, "Select language", "Seleccionar idioma"),
                     ui::item_enabled(),     false,    ImGui::GetItemRectMin(),
                     ImGui::GetItemRectMax()};
  ui::record_item(item);
  ui::hover_text(tr(language, "Select language", "Seleccionar idioma"));
  // The 24 by 16 flag is centred in the 44 by 30 button: 10 + 24 + 10 across and 7 + 16 + 7 down.
  // The insets must change with the button size.
  language_flag_icon(ImGui::GetWindowDrawList(), ImVec2(pos.x + 10, pos.y + 7), ImVec2(pos.x + 34, pos.y + 23),
                     language);
  if (clicked) open = true;

  const std::string popup = ui::widget_label(tr(language, "Language", "Idioma"), kLanguageMenuId);
  // Asks for the popup once, not on each frame while it is already open.
  if (open && !ImGui::IsPopupOpen(popup.c_str())) ImGui::OpenPopup(popup.c_str());
  if (ImGui::BeginPopupModal(
          popup.c_str(), nullptr,
          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings)) {
    ui::record_item(ui::DrawnItem{kLanguageMenuId, "modal", "", true, false, ImGui::GetWindowPos(),
                                  ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                                         ImGui::GetWindowPos().y + ImGui::GetWindowSize().y)});
    bool close = language_menu_ui(language, system_default);
    // Escape counts just when this menu is the last entry on the popup stack, so a popup opened
    // above it does not take the menu down with it.
    const bool topmost =
        GImGui->OpenPopupStack.Size > 0 && GImGui->OpenPopupStack.back().Window == ImGui::GetCurrentWindow();
    if (topmost && (ui::frame_keys().escape || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)))) close = true;
    // The click on the language button itself lies outside the modal. Without this test the menu
    // could close in the frame that opened it.
    if (!clicked && ui::modal_clicked_outside()) close = true;
    if (close) {
      open = false;
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  } else if (!clicked) {
    // Reached when the popup is not showing although the flag may still be set. Clearing it stops
    // the next frame from opening the popup again; a click made in this frame keeps its request.
    open = false;
  }
  storage->SetBool(flag_id, open);
}

void event_log_toggle_button(ui::Language language, bool& visible) {
  if (ui::button(tr(language, "Log", "Registro"), "event-log-toggle", ImVec2(0, 30))) visible = !visible;
  ui::hover_text(tr(language, "Show event log", "Mostrar registro de eventos"));
}

void header_buttons_ui(ui::Language& language, bool& event_log_visible, ui::Language system_default) {
  language_button(language, system_default);
  ImGui::SameLine();
  event_log_toggle_button(language, event_log_visible);
}

// With `narrow` set it stops after title and version, and the caller has to draw the buttons on a
// row of their own, as central_panel_ui does.
void app_header_ui(App& app, bool narrow) {
  ImGui::AlignTextToFramePadding();
  ui::heading("Morva Clone");
  ImGui::SameLine();
  {
    const float heading_h = ImGui::GetItemRectSize().y;
    const float y = ImGui::GetCursorPosY();
    // Lowers the smaller version text so that its bottom edge sits 3 pixels above that of the
    // heading: with heights 24 and 13 it moves down by 8. The heading's height must be read before
    // another item is drawn.
    ImGui::SetCursorPosY(y + heading_h - ImGui::GetTextLineHeight() - 3.0f);
    ui::dimmed(kVersion);
  }
  if (narrow) return;
  ImGui::SameLine();
  const ImGuiStyle& style = ImGui::GetStyle();
  // CalcTextSize measures with the current font, so the button font has to be active here or the
  // right alignment drifts.
  ImGui::PushFont(ui::fonts().button ? ui::fonts().button : ImGui::GetFont());
  const float log_w = ImGui::CalcTextSize(tr(app.window.language, "Log", "Registro")).x + style.FramePadding.x * 2;
  ImGui::PopFont();
  // The 44 repeats the width set in language_button. With a 22 pixel label, padding 8 and spacing
  // 8, the log button takes 38 and the pair 90, so a right edge at 700 puts them at x = 610.
  const float buttons_w = 44 + style.ItemSpacing.x + log_w;
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - buttons_w));
  ImGui::BeginGroup();
  header_buttons_ui(app.window.language, app.event_log_visible,
                    ui::system_default_language(app.window.services.environment));
  ImGui::EndGroup();
}

}  // namespace morva::app
