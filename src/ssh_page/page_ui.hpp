// The drawing pieces of the SSH page that its *_ui.cpp files share: the
// cards, the prompt windows, the small text styles.
#pragma once

#include <imgui.h>

#include <string_view>

#include "ssh_page/ssh_page.hpp"
#include "ui/widgets.hpp"

namespace morva::ssh_page {

// The numbered headings of the page's sections (bold).
void strong_label(std::string_view text);
using ui::escape_pressed;
using ui::small_text;

// The eye button beside a masked field; flips `shown` on a click.
void secret_visibility_toggle(std::string_view id, ui::Language language, bool* shown);

// "1  Remote connection": the form, its status row and the speed panel.
void ssh_connection_card(SshPage& page, ui::Language language, bool enabled, float width);
// "2  Remote source disk".
void remote_source_panel(SshPage& page, ui::Language language, bool busy, float width);
// "Network speed", `width` wide.
void speed_test_panel(SshPage& page, ui::Language language, bool busy, float width);
// The helper file and the cipher of the advanced settings.
void ssh_advanced_connection_settings(SshPage& page, ui::Language language);
// The whole body of "Advanced settings"; the connections are those of the
// selected remote disk and the selected local destination.
void ssh_advanced_settings_ui(SshPage& page, ui::Language language, const std::optional<ConnectionInfo>& source,
                              const std::optional<ConnectionInfo>& destination);
// The connection facts of the selected remote disk and local destination.
std::optional<ConnectionInfo> ssh_source_connection(const SshPage& page);
std::optional<ConnectionInfo> ssh_destination_connection(const SshPage& page);
// Card 3: the local destination disk or the local image destination.
void ssh_destination_card_ui(SshPage& page, ui::Language language, float width);
// The window of the current prompt, when there is one.
void ssh_prompt_windows(SshPage& page, ui::Language language);
// The page's windows (the prompts, "Confirm transfer", the removal): centred
// in the main window when they open, their text wrapped at a fixed width so
// that their size is known from the first frame, and kept inside the main
// window whatever their size. `place_next` goes before the window's Begin,
// `keep_inside` right after it.
inline constexpr float kDialogTextWidth = 520.0f;
void ssh_dialog_place_next();
void ssh_dialog_keep_inside();
// The position that puts a window of `size` inside the area (its top-left
// corner first when it is larger).
ImVec2 ssh_dialog_position_inside(ImVec2 pos, ImVec2 size, ImVec2 area_min, ImVec2 area_max);

// "Remote connection:" and the stage or the countdown.
void ssh_stage_line(ui::Language language, const std::optional<std::string>& countdown, const std::string& stage);

}  // namespace morva::ssh_page
