// Frames of the whole window without a window or GL: the App polled and drawn
// by the shell's own frame over the headless frames of
// support/headless_frames.hpp, clicked by widget id.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

#include "app/app_ui.hpp"
#include "support/headless_frames.hpp"

namespace morva::app::test {

using morva::test::mouse_click;
using morva::test::test_frames_prepare;

// The shell's frames: the whole App polled and drawn as the program does.
class Headless : public morva::test::HeadlessFrames {
 public:
  explicit Headless(float width = 780, float height = 620) : HeadlessFrames(width, height) {}

  FrameDecision frame(App& app, FrameInput input = {}) {
    return frame_of([&] { return app_update(app, input); });
  }

  // Draws `n` frames (the toolkit settles sizes over the first frames).
  void frames(App& app, int n) {
    for (int i = 0; i < n; ++i) frame(app);
  }

  void click_at(App& app, ImVec2 pos) { mouse_click(pos, [&] { frame(app); }); }

  void click(App& app, const std::string& id) { click_at(app, centre(item(id))); }

  void double_click(App& app, const std::string& id) {
    double_click_with(id, [&] { frame(app); });
  }

  void press_escape(App& app) {
    ui::frame_keys().escape = true;
    frame(app);
    frame(app);
  }
};

}  // namespace morva::app::test
