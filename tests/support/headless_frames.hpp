// Frames of the real window code without a window or GL, for any drawing: the
// toolkit builds its frames headless, the widgets record what they drew, and
// the tests click by widget id.
//
// Holds: the toolkit settings of the test frames, a click over a few frames,
// `HeadlessFrames` (the toolkit context and the last frame's record) and
// `PageFrames`, one page polled and drawn alone over the window context the
// test gives it, without the shell.
// Not here: the shell's frames (support/headless_ui.hpp), a real window
// (support/driven_window.hpp).
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string>
#include <utility>

#include "ui/widgets.hpp"

namespace morva::test {

// The toolkit settings of the test frames: a fixed size and frame time, no
// settings file, the keys the dialogs answer to, the window's style and fonts.
inline ImGuiIO& test_frames_prepare(float width, float height) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60.0f;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.KeyMap[ImGuiKey_Escape] = 256;
  io.KeyMap[ImGuiKey_Enter] = 257;
  io.KeyMap[ImGuiKey_Space] = 32;
  io.KeyMap[ImGuiKey_Tab] = 258;
  io.MousePos = ImVec2(-1, -1);
  ui::style_apply(ImGui::GetStyle());
  ui::fonts_load(io);
  return io;
}

// A left click at `pos`, over the frames `frame` draws.
template <typename Frame>
void mouse_click(ImVec2 pos, Frame&& frame) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = pos;
  frame();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  frame();  // a popup opened by the click settles its size and place
}

class HeadlessFrames {
 public:
  explicit HeadlessFrames(float width = 780, float height = 620) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = test_frames_prepare(width, height);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  }
  ~HeadlessFrames() {
    ui::record_into(nullptr);
    ImGui::DestroyContext(context_);
    ui::fonts() = ui::Fonts{};
  }
  HeadlessFrames(const HeadlessFrames&) = delete;
  HeadlessFrames& operator=(const HeadlessFrames&) = delete;

  void resize(float width, float height) { ImGui::GetIO().DisplaySize = ImVec2(width, height); }

  // One frame of what `draw` draws between the toolkit's NewFrame and Render,
  // recorded; what `draw` returns.
  template <typename Draw>
  auto frame_of(Draw&& draw) {
    record.items.clear();
    ui::record_into(&record);
    ImGui::NewFrame();
    struct Close {
      ~Close() {
        ImGui::Render();
        ui::record_into(nullptr);
      }
    } close;
    return draw();
  }

  const ui::DrawnItem& item(const std::string& id) {
    const ui::DrawnItem* found = record.find(id);
    if (!found) {
      ADD_FAILURE() << "no widget with id " << id;
      static ui::DrawnItem none;
      return none;
    }
    return *found;
  }

  bool has(const std::string& id) const { return record.find(id) != nullptr; }

  static ImVec2 centre(const ui::DrawnItem& i) { return ImVec2((i.min.x + i.max.x) / 2, (i.min.y + i.max.y) / 2); }

  // A double click on the widget `id` of the last frame, over the frames `frame` draws.
  template <typename Frame>
  void double_click_with(const std::string& id, Frame&& frame) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = centre(item(id));
    frame();
    for (int i = 0; i < 2; ++i) {
      io.MouseDown[0] = true;
      frame();
      io.MouseDown[0] = false;
      frame();
    }
  }

  ui::FrameRecord record;

 private:
  ImGuiContext* context_;
};

// One page alone: each frame polls it (`poll`), then draws it (`draw`, given
// the width) in a window that fills the display, as the shell's central panel
// does, and ends the frame's keys.
class PageFrames : public HeadlessFrames {
 public:
  PageFrames(std::function<void()> poll, std::function<void(float)> draw, float width = 780, float height = 620)
      : HeadlessFrames(width, height), poll_(std::move(poll)), draw_(std::move(draw)) {}

  void frame() {
    frame_of([&] {
      if (poll_) poll_();
      const ImVec2 display = ImGui::GetIO().DisplaySize;
      ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
      ImGui::SetNextWindowSize(display, ImGuiCond_Always);
      const ImGuiWindowFlags fixed = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoResize;
      if (ImGui::Begin("###page", nullptr, fixed)) draw_(ImGui::GetContentRegionAvail().x);
      ImGui::End();
      ui::frame_keys() = ui::FrameKeys{};
    });
  }
  // Draws `n` frames (the toolkit settles sizes over the first frames).
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  void click_at(ImVec2 pos) {
    mouse_click(pos, [&] { frame(); });
  }
  void click(const std::string& id) { click_at(centre(item(id))); }
  void double_click(const std::string& id) {
    double_click_with(id, [&] { frame(); });
  }
  void press_escape() {
    ui::frame_keys().escape = true;
    frame();
    frame();
  }

 private:
  std::function<void()> poll_;
  std::function<void(float)> draw_;
};

}  // namespace morva::test
