// The window's real frames in an OpenGL context (Xvfb in tests), driven by
// simulated mouse input and recorded so tests click by widget id; chosen
// frames are rendered and saved as PNG screenshots.
#pragma once

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_ui.hpp"
#include "headless_ui.hpp"

namespace morva::app::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr int kWidth = 900;
inline constexpr int kHeight = 760;

// The window's frames in a GLFW window with the toolkit's OpenGL 3 renderer;
// input is simulated through the toolkit's IO and every frame's widgets are
// recorded, so the test clicks by id. Only the frames that are saved as
// screenshots are rendered.
class DrivenWindow {
 public:
  bool open(std::string* why) {
    if (!glfwInit()) {
      *why = "GLFW could not be initialised";
      return false;
    }
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    window_ = glfwCreateWindow(kWidth, kHeight, "Morva Clone", nullptr, nullptr);
    if (!window_) {
      *why = "the window could not be created";
      return false;
    }
    glfwMakeContextCurrent(window_);
    context_ = ImGui::CreateContext();
    test_frames_prepare(kWidth, kHeight);
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
      *why = "the OpenGL 3 renderer could not start";
      return false;
    }
    renderer_ = true;
    return true;
  }

  ~DrivenWindow() {
    ui::record_into(nullptr);
    if (renderer_) ImGui_ImplOpenGL3_Shutdown();
    if (context_) ImGui::DestroyContext(context_);
    ui::fonts() = ui::Fonts{};
    if (window_) glfwDestroyWindow(window_);
    glfwTerminate();
  }

  FrameDecision frame(App& app, bool render = false, FrameInput input = {}) {
    record.items.clear();
    ui::record_into(&record);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    const FrameDecision decision = app_update(app, input);
    ImGui::Render();
    ui::record_into(nullptr);
    if (!render) return decision;
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0.08f, 0.1f, 0.13f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
    return decision;
  }

  void frames(App& app, int n) {
    for (int i = 0; i < n; ++i) frame(app);
  }

  // Draws one frame and saves it as a PNG under the screenshot folder.
  void shoot(App& app, const std::string& name) {
    ImGui::GetIO().MousePos = ImVec2(-1, -1);  // no hover highlight in the picture
    frame(app);
    frame(app, true);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    std::vector<unsigned char> flipped(pixels.size());
    const std::size_t row = static_cast<std::size_t>(kWidth) * 3;
    for (int y = 0; y < kHeight; ++y)
      std::copy_n(pixels.data() + static_cast<std::size_t>(kHeight - 1 - y) * row, row, flipped.data() + y * row);
    const fs::path png = shots_folder() / (prefix + name + ".png");
    EXPECT_NE(stbi_write_png(png.c_str(), kWidth, kHeight, 3, flipped.data(), static_cast<int>(row)), 0) << png;
  }

  static fs::path shots_folder() { return fs::path(MORVA_BINARY_DIR) / "screenshots"; }

  const ui::DrawnItem* find(const std::string& id) const { return record.find(id); }

  // Scrolls the central panel until the widget is inside the window.
  void reveal(App& app, const std::string& id) {
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < 40; ++i) {
      const ui::DrawnItem* item = find(id);
      if (!item) return;
      const float top = 60.0f, bottom = kHeight - 10.0f;
      if (item->min.y >= top && item->max.y <= bottom) return;
      io.MousePos = ImVec2(kWidth / 2.0f, kHeight / 2.0f);
      io.MouseWheel = item->max.y > bottom ? -1.0f : 1.0f;
      frame(app);
      io.MouseWheel = 0;
      frame(app);
    }
  }

  // Clicks the widget `id` of the last frame; false when it was not drawn.
  bool click(App& app, const std::string& id) {
    if (!find(id)) frame(app);
    if (!find(id)) {
      ADD_FAILURE() << "no widget with id " << id;
      return false;
    }
    reveal(app, id);
    const ui::DrawnItem* item = find(id);
    if (!item) {
      ADD_FAILURE() << "widget " << id << " went away while scrolling";
      return false;
    }
    mouse_click(Headless::centre(*item), [&] { frame(app); });
    return true;
  }

  // Draws frames until `done` holds, at most about `limit` (workers run on
  // real threads; the limit only ends a hung run).
  template <typename Pred>
  bool until(App& app, Pred done, std::chrono::seconds limit = 180s) {
    const int rounds = static_cast<int>(limit.count()) * 100;
    for (int i = 0; i < rounds; ++i) {
      frame(app);
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  ui::FrameRecord record;
  std::string prefix = "e2e_";

 private:
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  bool renderer_ = false;
};

}  // namespace morva::app::test
