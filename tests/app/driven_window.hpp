// A real window on Xvfb whose frames the test drives: a GLFW window with the
// toolkit's OpenGL 3 renderer, input simulated through the toolkit's IO, every
// frame's widgets recorded so the test clicks by id, and chosen frames saved
// as PNG screenshots under the build folder for a person to look at.
#pragma once

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "headless_ui.hpp"

namespace morva::app::test {

class DrivenWindow {
 public:
  static constexpr int kWidth = 780;
  static constexpr int kHeight = 620;

  // `draw` draws one frame between the toolkit's NewFrame and Render.
  explicit DrivenWindow(std::function<void()> draw) : draw_(std::move(draw)) {}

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
  DrivenWindow(const DrivenWindow&) = delete;
  DrivenWindow& operator=(const DrivenWindow&) = delete;

  void frame(bool render = false) {
    record.items.clear();
    ui::record_into(&record);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    draw_();
    ImGui::Render();
    ui::record_into(nullptr);
    if (!render) return;
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0.08f, 0.1f, 0.13f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
  }

  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }

  static std::filesystem::path shots_folder() { return std::filesystem::path(MORVA_BINARY_DIR) / "screenshots"; }

  // Draws one frame and saves it as "{name}.png" under the screenshot folder.
  void shoot(const std::string& name) {
    ImGui::GetIO().MousePos = ImVec2(-1, -1);  // no hover highlight in the picture
    frames(2);
    frame(true);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    std::vector<unsigned char> flipped(pixels.size());
    const std::size_t row = static_cast<std::size_t>(kWidth) * 3;
    for (int y = 0; y < kHeight; ++y)
      std::copy_n(pixels.data() + static_cast<std::size_t>(kHeight - 1 - y) * row, row, flipped.data() + y * row);
    std::filesystem::create_directories(shots_folder());
    const std::filesystem::path png = shots_folder() / (name + ".png");
    EXPECT_NE(stbi_write_png(png.c_str(), kWidth, kHeight, 3, flipped.data(), static_cast<int>(row)), 0) << png;
  }

  const ui::DrawnItem* find(const std::string& id) const { return record.find(id); }

  // Scrolls the central panel until the widget is inside the window.
  void reveal(const std::string& id) {
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < 40; ++i) {
      const ui::DrawnItem* item = find(id);
      if (!item) return;
      const float top = 60.0f, bottom = kHeight - 10.0f;
      if (item->min.y >= top && item->max.y <= bottom) return;
      io.MousePos = ImVec2(kWidth / 2.0f, kHeight / 2.0f);
      io.MouseWheel = item->max.y > bottom ? -1.0f : 1.0f;
      frame();
      io.MouseWheel = 0;
      frame();
    }
  }

  // Clicks the widget `id`; false when it was not drawn.
  bool click(const std::string& id) {
    if (!find(id)) frame();
    if (!find(id)) {
      ADD_FAILURE() << "no widget with id " << id;
      return false;
    }
    reveal(id);
    const ui::DrawnItem* item = find(id);
    if (!item) {
      ADD_FAILURE() << "widget " << id << " went away while scrolling";
      return false;
    }
    mouse_click(Headless::centre(*item), [&] { frame(); });
    return true;
  }

  void press_escape() {
    ui::frame_keys().escape = true;
    frame();
    ui::frame_keys().escape = false;
    frame();
  }

  // Draws frames until `done` holds, at most about `limit` (workers run on
  // real threads; the limit only ends a hung run).
  template <typename Pred>
  bool until(Pred done, std::chrono::seconds limit = std::chrono::seconds(180)) {
    const long rounds = static_cast<long>(limit.count()) * 100;
    for (long i = 0; i < rounds; ++i) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  ui::FrameRecord record;

 private:
  std::function<void()> draw_;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  bool renderer_ = false;
};

}  // namespace morva::app::test
