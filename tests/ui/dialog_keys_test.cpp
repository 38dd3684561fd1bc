// labels: unit
// The shared dialog helpers: the negative button takes the focus on the first
// frame, Enter then answers it, and a click outside a modal is seen.
#include <gtest/gtest.h>

#include "support/headless_frames.hpp"

namespace morva::ui {
namespace {

// Draws one confirm dialog by hand, a frame per call, so a test can change keys or the mouse
// between two frames and look at what the helpers returned. The two flags are only ever set, never
// cleared, so an answer given in one frame is still visible after later ones.
struct DialogKeys : ::testing::Test {
  morva::test::HeadlessFrames ui;
  bool answered_no = false;
  bool clicked_outside = false;

  void frame(bool first) {
    ui.record.items.clear();
    ui::record_into(&ui.record);
    ImGui::NewFrame();
    // Opened on the first frame only; the toolkit keeps the popup open on the frames after it.
    if (first) ImGui::OpenPopup("###confirm");
    if (ImGui::BeginPopupModal("Confirm###confirm", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
      ui::label("Write to the disk?");
      ui::button("Yes", "confirm-yes");
      ImGui::SameLine();
      if (ui::cancel_button("No", "confirm-no")) answered_no = true;
      // Enter on the focused button and a click on it are separate paths to the same answer.
      if (ui::negative_button_focus(first)) answered_no = true;
      if (ui::modal_clicked_outside()) clicked_outside = true;
      ImGui::EndPopup();
    }
    ImGui::Render();
    ui::record_into(nullptr);
    // Keys last for one frame: a test sets them after one call and the next call uses them up.
    ui::frame_keys() = ui::FrameKeys{};
  }
};

TEST_F(DialogKeys, EnterAnswersTheFocusedNegativeButton) {
  frame(true);
  frame(false);
  frame(false);
  // Three frames with the focus but no key must not answer.
  EXPECT_FALSE(answered_no);
  ui::frame_keys().enter = true;  // pressed and released between two frames
  frame(false);
  EXPECT_TRUE(answered_no);
}

TEST_F(DialogKeys, ClickOutsideTheModalIsSeen) {
  frame(true);
  frame(false);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(2, 2);
  // One frame with the pointer already outside and no button down, so the press in the next frame
  // is a fresh click there.
  frame(false);
  io.MouseDown[0] = true;
  frame(false);
  io.MouseDown[0] = false;
  EXPECT_TRUE(clicked_outside);
  EXPECT_FALSE(answered_no);
  EXPECT_EQ(ui.item("confirm-no").fill, ui::colour::kCancelFill);
}

TEST_F(DialogKeys, EmptyCancelButtonKeepsItsLook) {
  frame(true);
  ui.record.items.clear();
  ui::record_into(&ui.record);
  ImGui::NewFrame();
  ImGui::Begin("###plain");
  ImGui::BeginDisabled();
  ui::cancel_button("", "empty-cancel");
  ImGui::EndDisabled();
  ImGui::End();
  ImGui::Render();
  ui::record_into(nullptr);
  EXPECT_EQ(ui.item("empty-cancel").fill, ui::colour::kCancelFill);
  EXPECT_FALSE(ui.item("empty-cancel").enabled);
}

}  // namespace
}  // namespace morva::ui
