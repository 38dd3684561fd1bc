// Message boxes. Windows shows MessageBoxW with an error icon and no owner.
// Here the text always goes to standard error; with a display (DISPLAY or
// WAYLAND_DISPLAY set) and zenity installed, a small error window with the
// title is shown as well, and the call returns when the user dismisses it.
#pragma once

#include <string_view>

namespace morva::platform {

void message_box_error(std::string_view title, std::string_view text);

}  // namespace morva::platform
