#include "app/gui_loop.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app_ui.hpp"
#include "core/named_thread.hpp"

namespace morva::app {
namespace {

std::string g_glfw_error;
std::atomic<bool> g_input_seen{false};
std::atomic<bool> g_signal_close{false};

void on_glfw_error(int code, const char* description) {
  g_glfw_error = "GLFW error " + std::to_string(code) + ": " + (description ? description : "unknown");
}

// Installed before the toolkit's back end, which chains to these: key presses
// are recorded so a press and release between two frames still counts.
void on_key(GLFWwindow*, int key, int, int action, int) {
  g_input_seen.store(true);
  if (action != GLFW_PRESS) return;
  ui::FrameKeys& keys = ui::frame_keys();
  if (key == GLFW_KEY_ESCAPE) keys.escape = true;
  if (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER) keys.enter = true;
  if (key == GLFW_KEY_SPACE) keys.space = true;
}
void on_mouse_button(GLFWwindow*, int, int, int) { g_input_seen.store(true); }
void on_scroll(GLFWwindow*, double, double) { g_input_seen.store(true); }
void on_char(GLFWwindow*, unsigned int) { g_input_seen.store(true); }
void on_cursor(GLFWwindow*, double, double) { g_input_seen.store(true); }
void on_size(GLFWwindow*, int, int) { g_input_seen.store(true); }
void on_focus(GLFWwindow*, int) { g_input_seen.store(true); }
void on_enter(GLFWwindow*, int) { g_input_seen.store(true); }

void post_empty_event() { glfwPostEmptyEvent(); }

// "$XDG_STATE_HOME/morva-clone/imgui.ini" (default ~/.local/state), or "" when
// there is no home or the folder cannot be made.
std::string toolkit_memory_path() {
  std::filesystem::path base;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state && *state == '/')
    base = state;
  else if (home && *home == '/')
    base = std::filesystem::path(home) / ".local/state";
  else
    return "";
  const std::filesystem::path folder = base / "morva-clone";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) return "";
  return (folder / "imgui.ini").string();
}

// Turns SIGTERM and SIGINT into a close request. The signals are blocked in
// every thread and taken here with sigtimedwait.
class SignalWatcher {
 public:
  SignalWatcher() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    auto started = spawn_named("morva-signals", [this] { run(); });
    if (started)
      thread_.emplace(std::move(*started));
    else
      pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }
  ~SignalWatcher() {
    stop_.store(true);
    if (thread_) (void)thread_->join();
    // A close request already taken: later copies of it are dropped, then the
    // signals act normally again (for example during a message box).
    const timespec now{0, 0};
    while (sigtimedwait(&set_, nullptr, &now) > 0) {}
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }

 private:
  void run() {
    const timespec tick{0, 100'000'000};
    while (!stop_.load()) {
      const int sig = sigtimedwait(&set_, nullptr, &tick);
      if (sig == SIGTERM || sig == SIGINT) {
        g_signal_close.store(true);
        glfwPostEmptyEvent();
      }
    }
  }
  sigset_t set_{};
  std::atomic<bool> stop_{false};
  std::optional<WorkerHandle<Status>> thread_;
};

}  // namespace

Status gui_run(const WindowOptions& options, const std::function<std::unique_ptr<App>()>& create) {
  SignalWatcher signals;
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) return fail(ErrorKind::Other, g_glfw_error.empty() ? "GLFW could not be initialised" : g_glfw_error);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.title);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.title);
  GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title, nullptr, nullptr);
  if (!window) {
    const std::string text = g_glfw_error.empty() ? "the window could not be created" : g_glfw_error;
    glfwTerminate();
    return fail(ErrorKind::Other, text);
  }
  glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // The toolkit's own window memory lives in the user's state folder (as a
  // native toolkit keeps it in the user's application data), saved every 30 s.
  static const std::string ini_path = toolkit_memory_path();
  io.IniFilename = ini_path.empty() ? nullptr : ini_path.c_str();
  io.IniSavingRate = 30.0f;
  // The window repaints only on input or when work is busy, so a blinking text
  // cursor would stop half-way; it stays on.
  io.ConfigInputTextCursorBlink = false;
  ui::style_apply(ImGui::GetStyle());
  ui::fonts_load(io);

  glfwSetKeyCallback(window, on_key);
  glfwSetMouseButtonCallback(window, on_mouse_button);
  glfwSetScrollCallback(window, on_scroll);
  glfwSetCharCallback(window, on_char);
  glfwSetCursorPosCallback(window, on_cursor);
  glfwSetWindowSizeCallback(window, on_size);
  glfwSetWindowFocusCallback(window, on_focus);
  glfwSetCursorEnterCallback(window, on_enter);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  window_wake_set_handler(post_empty_event);

  std::unique_ptr<App> app = create();
  if (!app->window.services.clipboard_set_text)
    app->window.services.clipboard_set_text = [](const std::string& text) { ImGui::SetClipboardText(text.c_str()); };

  int extra_frames = 2;
  std::optional<std::chrono::milliseconds> delay;
  for (;;) {
    if (extra_frames > 0) {
      glfwPollEvents();
      --extra_frames;
    } else if (delay) {
      glfwWaitEventsTimeout(static_cast<double>(delay->count()) / 1000.0);
    } else {
      glfwWaitEvents();
    }
    if (g_input_seen.exchange(false)) extra_frames = 2;
    const bool close_requested = glfwWindowShouldClose(window) || g_signal_close.exchange(false);

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const FrameDecision decision = app_update(*app, FrameInput{close_requested});
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.08f, 0.1f, 0.13f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);

    delay = decision.repaint_after;
    // The toolkit fades a modal's dimmed backdrop in and out over a few frames.
    const float dim = GImGui->DimBgRatio;
    if ((dim > 0.0f && dim < 1.0f) || (dim > 0.0f && ImGui::GetTopMostPopupModal() == nullptr))
      extra_frames = std::max(extra_frames, 1);
    if (close_requested) {
      if (decision.close == CloseAction::CancelClose) {
        glfwSetWindowShouldClose(window, GLFW_FALSE);
        continue;
      }
      break;
    }
    if (decision.close == CloseAction::CloseWindow) break;
  }

  window_wake_set_handler(nullptr);
  app.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace morva::app
