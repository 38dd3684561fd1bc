// A headless toolkit context for the benchmarks that draw a page: no ini
// file, the program's style and fonts with the font atlas built, 60 frames
// per second; and one frame drawing a body over the whole display.
#pragma once

#include <imgui.h>

#include "ui/widgets.hpp"

namespace morva::bench {

class HeadlessToolkit {
 public:
  HeadlessToolkit(float width, float height) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60.0f;
    ui::style_apply(ImGui::GetStyle());
    ui::fonts_load(io);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~HeadlessToolkit() { ImGui::DestroyContext(); }
  HeadlessToolkit(const HeadlessToolkit&) = delete;
  HeadlessToolkit& operator=(const HeadlessToolkit&) = delete;
};

// One frame with `body` drawn in a window over the whole display.
template <typename Body>
void headless_frame(Body body) {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
  body();
  ImGui::End();
  ImGui::Render();
}

}  // namespace morva::bench
