// Drawing of the main window: the per-frame entry that the toolkit loop calls,
// the header with the language menu, the wizard with its step indicator and
// operation cards, the event-log panel and the image destination section.
#pragma once

#include <imgui.h>

#include <optional>

#include "app/app.hpp"
#include "ui/widgets.hpp"

namespace morva::app {

// One frame of the window, between the toolkit's NewFrame and Render: polls the
// workers (app_frame_poll), then draws the event-log side panel and the central
// panel. Returns what the loop must do about closing and repainting.
FrameDecision app_update(App& app, const FrameInput& input);

// The panel is narrow below 700 points.
constexpr bool panel_is_narrow(float width) { return width < 700.0f; }

void central_panel_ui(App& app);

void app_header_ui(App& app, bool narrow);
void header_buttons_ui(ui::Language& language, bool& event_log_visible, ui::Language system_default);
void language_button(ui::Language& language, ui::Language system_default);
// Returns true when the menu should close.
bool language_menu_ui(ui::Language& language, ui::Language system_default);
void language_flag_icon(ImDrawList* draw, ImVec2 min, ImVec2 max, ui::Language language);
void event_log_toggle_button(ui::Language language, bool& visible);

std::optional<ui::WizardStep> wizard_step_indicator(ui::Language language, ui::WizardStep current, bool may_navigate,
                                                    float width);

struct CardClick {
  std::optional<ui::OperationKind> clicked;
  bool go_next = false;
};
void operation_cards_row(const ui::OperationKind* kinds, int count, ui::Language language, ui::OperationKind selected,
                         float width, CardClick& out);
void operation_card_icon(ImDrawList* draw, float left, float centre_y, ImU32 stroke, ui::CardIcon icon);

void event_log_panel_ui(App& app);

}  // namespace morva::app
