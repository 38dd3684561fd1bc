// The window's event loop on GLFW and OpenGL 3 with the toolkit's back ends.
//
// The loop waits for input with glfwWaitEventsTimeout and the shortest repaint
// delay the frame asked for (without one it waits for input only); SIGTERM and
// SIGINT become a close request; another thread wakes it with window_wake().
#pragma once

#include <functional>
#include <memory>

#include "app/app.hpp"
#include "core/error.hpp"

namespace morva::app {

struct WindowOptions {
  int width = 780;
  int height = 620;
  int min_width = 620;
  int min_height = 520;
  const char* title = "Morva Clone";
};

// Opens the window, creates the App through `create` (after the toolkit
// exists) and runs frames until the window closes. Fails when the window, the
// graphics context or the event loop cannot be created; the text is the
// toolkit's own.
Status gui_run(const WindowOptions& options, const std::function<std::unique_ptr<App>()>& create);

}  // namespace morva::app
