// A real window on Xvfb whose frames the test drives: a GLFW window with the
// toolkit's OpenGL 3 renderer, input simulated through the toolkit's IO, every
// frame's widgets recorded so the test clicks by id, and chosen frames saved
// as PNG screenshots under the build folder for a person to look at. Only the
// frames that are saved are rendered.
//
// A window draws either the whole App (the calls that take an `App&` run the
// shell's frame) or a draw function of its own (a dialog host, say).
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

#include "app/app_ui.hpp"
#include "support/headless_ui.hpp"

namespace morva::app::test {

class DrivenWindow {
 public:
  // A window for the App's frames.
  explicit DrivenWindow(int width = 900, int height = 760) : width_(width), height_(height) {}
  // A window for the frames `draw` draws between the toolkit's NewFrame and Render.
  explicit DrivenWindow(std::function<void()> draw, int width = 780, int height = 620)
      : draw_(std::move(draw)), width_(width), height_(height) {}
  DrivenWindow(const DrivenWindow&) = delete;
  DrivenWindow& operator=(const DrivenWindow&) = delete;

  bool open(std::string* why) {
    if (!glfwInit()) {
      *why = "GLFW could not be initialised";
      return false;
    }
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    window_ = glfwCreateWindow(width_, height_, "Morva Clone", nullptr, nullptr);
    if (!window_) {
      *why = "the window could not be created";
      return false;
    }
    glfwMakeContextCurrent(window_);
    context_ = ImGui::CreateContext();
    test_frames_prepare(width_, height_);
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

  void frame(bool render = false) {
    record.items.clear();
    ui::record_into(&record);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    draw_();
    ImGui::Render();
    ui::record_into(nullptr);
    if (!render) return;
    glViewport(0, 0, width_, height_);
    glClearColor(0.08f, 0.1f, 0.13f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
  }

  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }

  static std::filesystem::path shots_folder() { return std::filesystem::path(MORVA_BINARY_DIR) / "screenshots"; }

  int width() const { return width_; }
  int height() const { return height_; }

  // Draws a few frames and returns the last one's RGB pixels, top row first.
  std::vector<unsigned char> pixels() {
    ImGui::GetIO().MousePos = ImVec2(-1, -1);  // no hover highlight in the picture
    frames(2);
    frame(true);
    std::vector<unsigned char> raw(static_cast<std::size_t>(width_) * height_ * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGB, GL_UNSIGNED_BYTE, raw.data());
    std::vector<unsigned char> flipped(raw.size());
    const std::size_t row = static_cast<std::size_t>(width_) * 3;
    for (int y = 0; y < height_; ++y)
      std::copy_n(raw.data() + static_cast<std::size_t>(height_ - 1 - y) * row, row, flipped.data() + y * row);
    return flipped;
  }

  // Saves the frame `pixels` draws as "{prefix}{name}.png" under the screenshot folder.
  void shoot(const std::string& name) {
    const std::vector<unsigned char> image = pixels();
    std::filesystem::create_directories(shots_folder());
    const std::filesystem::path png = shots_folder() / (prefix + name + ".png");
    EXPECT_NE(stbi_write_png(png.c_str(), width_, height_, 3, image.data(), width_ * 3), 0) << png;
  }

  const ui::DrawnItem* find(const std::string& id) const { return record.find(id); }

  // Scrolls the central panel until the widget is inside the window.
  void reveal(const std::string& id) {
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < 40; ++i) {
      const ui::DrawnItem* item = find(id);
      if (!item) return;
      const float top = 60.0f, bottom = static_cast<float>(height_) - 10.0f;
      if (item->min.y >= top && item->max.y <= bottom) return;
      io.MousePos = ImVec2(static_cast<float>(width_) / 2.0f, static_cast<float>(height_) / 2.0f);
      io.MouseWheel = item->max.y > bottom ? -1.0f : 1.0f;
      frame();
      io.MouseWheel = 0;
      frame();
    }
  }

  // Clicks the widget `id` of the last frame; false when it was not drawn.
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

  // Clicks the text field `id` and types `text` into it.
  void type(const std::string& id, const std::string& text) {
    ASSERT_TRUE(click(id));
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    frames(2);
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

  // The same calls over the App's frames.
  FrameDecision frame(App& app, bool render = false, FrameInput input = {}) {
    bind(app, input);
    frame(render);
    return decision_;
  }
  void frames(App& app, int n) {
    bind(app);
    frames(n);
  }
  void shoot(App& app, const std::string& name) {
    bind(app);
    shoot(name);
  }
  void reveal(App& app, const std::string& id) {
    bind(app);
    reveal(id);
  }
  bool click(App& app, const std::string& id) {
    bind(app);
    return click(id);
  }
  std::vector<unsigned char> pixels(App& app) {
    bind(app);
    return pixels();
  }
  void type(App& app, const std::string& id, const std::string& text) {
    bind(app);
    type(id, text);
  }
  template <typename Pred>
  bool until(App& app, Pred done, std::chrono::seconds limit = std::chrono::seconds(180)) {
    bind(app);
    return until(done, limit);
  }

  ui::FrameRecord record;
  // Put before every screenshot's name.
  std::string prefix;

 private:
  void bind(App& app, FrameInput input = {}) {
    draw_ = [this, &app, input] { decision_ = app_update(app, input); };
  }

  std::function<void()> draw_;
  FrameDecision decision_;
  int width_;
  int height_;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  bool renderer_ = false;
};

}  // namespace morva::app::test
