// One frame of the window: the worker polling and decisions, then the side
// panel and the central panel.
#include "app/app_ui.hpp"

namespace morva::app {

// Polls before drawing, so both panels show the state the poll left, and the returned decision was
// settled before any widget ran this frame.
FrameDecision app_update(App& app, const FrameInput& input) {
  FrameDecision decision = app_frame_poll(app, input);
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 display = io.DisplaySize;
  const ImGuiWindowFlags fixed = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  float side = 0.0f;
  if (app.event_log_visible) {
    const float width = std::clamp(app.event_log_width, 220.0f, 640.0f);
    ImGui::SetNextWindowPos(ImVec2(display.x - width, 0), ImGuiCond_Always);
    // Size is imposed only when the panel appears, so a later drag of its edge is kept; position
    // is set every frame to hold the right edge.
    ImGui::SetNextWindowSize(ImVec2(width, display.y), ImGuiCond_Appearing);
    ImGui::SetNextWindowSizeConstraints(ImVec2(220, display.y), ImVec2(640, display.y));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(25 / 255.0f, 31 / 255.0f, 42 / 255.0f, 1.0f));
    if (ImGui::Begin("###event-log-panel", nullptr, fixed & ~ImGuiWindowFlags_NoBringToFrontOnFocus)) {
      event_log_panel_ui(app);
    }
    // Read back after drawing, so a drag reaches the layout next frame; this frame keeps the old
    // width: 1280 minus 340 leaves 940 for the centre.
    app.event_log_width = std::clamp(ImGui::GetWindowWidth(), 220.0f, 640.0f);
    ImGui::End();
    ImGui::PopStyleColor();
    side = width;
  }
  ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(std::max(1.0f, display.x - side), display.y), ImGuiCond_Always);
  if (ImGui::Begin("###central-panel", nullptr, fixed | ImGuiWindowFlags_NoResize)) central_panel_ui(app);
  ImGui::End();
  // Cleared after both panels have drawn, so no key carries into the next frame.
  ui::frame_keys() = ui::FrameKeys{};
  return decision;
}

}  // namespace morva::app
