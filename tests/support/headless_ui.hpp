// Frames of the real window code without a window or GL: the toolkit builds
// its frames headless, the widgets record what they drew, and the tests click
// by widget id.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

#include "app/app_ui.hpp"

namespace morva::app::test {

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

class Headless {
 public:
  explicit Headless(float width = 780, float height = 620) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = test_frames_prepare(width, height);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  }
  ~Headless() {
    ui::record_into(nullptr);
    ImGui::DestroyContext(context_);
    ui::fonts() = ui::Fonts{};
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  void resize(float width, float height) { ImGui::GetIO().DisplaySize = ImVec2(width, height); }

  FrameDecision frame(App& app, FrameInput input = {}) {
    record.items.clear();
    ui::record_into(&record);
    ImGui::NewFrame();
    FrameDecision d = app_update(app, input);
    ImGui::Render();
    ui::record_into(nullptr);
    return d;
  }

  // Draws `n` frames (the toolkit settles sizes over the first frames).
  void frames(App& app, int n) {
    for (int i = 0; i < n; ++i) frame(app);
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

  void click_at(App& app, ImVec2 pos) { mouse_click(pos, [&] { frame(app); }); }

  void click(App& app, const std::string& id) { click_at(app, centre(item(id))); }

  void double_click(App& app, const std::string& id) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = centre(item(id));
    frame(app);
    for (int i = 0; i < 2; ++i) {
      io.MouseDown[0] = true;
      frame(app);
      io.MouseDown[0] = false;
      frame(app);
    }
  }

  void press_escape(App& app) {
    ui::frame_keys().escape = true;
    frame(app);
    frame(app);
  }

  ui::FrameRecord record;

 private:
  ImGuiContext* context_;
};

}  // namespace morva::app::test
