// The browse page's drawing parts, shared by its *_ui files: the spinner, the
// two panes, the address bar, the toolbar, the row context menu and the
// recovery modal.
#pragma once

#include <imgui.h>

#include <string_view>

#include "browse_page/browse_page.hpp"
#include "browse_page/browse_rules.hpp"
#include "ui/widgets.hpp"

namespace morva::browse_page {

inline constexpr ui::Rgb kPaneFill{24, 30, 41};
inline constexpr ui::Rgb kRowSelected{42, 77, 116};
inline constexpr ui::Rgb kRowHovered{39, 49, 64};
inline constexpr ui::Rgb kReadOnlyBadge{130, 184, 224};
inline constexpr ui::Rgb kAsIsWarning{255, 190, 105};
inline constexpr ui::Rgb kDeleteWarning{255, 190, 90};
// GLFW's key code of L, as the window's key map leaves it in KeysDown.
inline constexpr int kGlfwKeyL = 76;

// A small turning arc, recorded as kind "spinner".
void spinner(std::string_view id);

void browse_partitions_pane(BrowsePage& page, float width, float height);
void browse_files_pane(BrowsePage& page, float width, float height, bool disk_eligible);
void browse_address_bar(BrowsePage& page, float width);
void browse_files_toolbar(BrowsePage& page, bool disk_eligible);
void browse_entry_context_menu(BrowsePage& page);
// The recovery modal while it is due; its outcome is applied at once.
void ext4_recovery_prompt_ui(BrowsePage& page, bool disk_eligible, BrowseShellRequests& requests);

}  // namespace morva::browse_page
