#include "platform/message_box.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/shell_process.hpp"

namespace morva::platform {

void message_box_error(std::string_view title, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool display = (x11 && *x11) || (wayland && *wayland);
  if (!display || process_find_on_path("zenity").empty()) return;
  (void)process_run_capture({"zenity", "--error", "--no-markup", "--title=" + std::string(title),
                             "--text=" + std::string(text)});
}

}  // namespace morva::platform
