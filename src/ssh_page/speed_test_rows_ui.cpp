#include "ssh_page/speed_test_rows_ui.hpp"

#include <imgui.h>

#include <string>

#include "ui/widgets.hpp"

namespace morva::ssh_page {
namespace {

const char* pick(ui::Language language, ssh::TextPair text) { return ui::tr(language, text.english, text.spanish); }

constexpr float kDurationComboWidth = 90.0f;

}  // namespace

void speed_test_status_row(std::optional<double> rate, ssh::SpeedTestPanelState state, ui::Language language) {
  ui::sized_label(ssh::speed_test_rate_bytes_text(rate), "speed-test-rate", ui::kLargeTextSize);
  ImGui::SameLine();
  ui::sized_label(ssh::kSpeedTestRateSeparator, "speed-test-rate-separator", ui::kBodyTextSize);
  ImGui::SameLine();
  ui::sized_label(ssh::speed_test_rate_bits_text(rate), "speed-test-rate-bits", ui::kBodyTextSize);
  ImGui::SameLine();
  ui::sized_label(pick(language, ssh::speed_test_status_word(state)), "speed-test-status", ui::kBodyTextSize);
}

SpeedTestControlAction speed_test_controls(bool running, bool start_enabled, uint8_t& duration_index,
                                           ui::Language language) {
  SpeedTestControlAction action = SpeedTestControlAction::None;
  if (running) {
    if (ui::cancel_button(pick(language, ssh::kSpeedTestStopText), "speed-test-stop"))
      action = SpeedTestControlAction::Stop;
  } else {
    ImGui::BeginDisabled(!start_enabled);
    if (ui::button(pick(language, ssh::kSpeedTestStartText), "speed-test-start") && start_enabled)
      action = SpeedTestControlAction::Start;
    ImGui::EndDisabled();
  }
  ImGui::SameLine();
  speed_test_duration_combo(duration_index);
  return action;
}

bool speed_test_duration_combo(uint8_t& duration_index) {
  if (duration_index >= ssh::kSpeedTestDurationCount) duration_index = 0;
  bool changed = false;
  if (ui::combo_begin("speed-test-duration", ssh::speed_test_duration_text(duration_index), kDurationComboWidth)) {
    for (uint8_t i = 0; i < ssh::kSpeedTestDurationCount; ++i) {
      std::string id = "speed-test-duration-" + std::to_string(ssh::speed_test_duration_seconds(i));
      if (ui::combo_entry(id, ssh::speed_test_duration_text(i), i == duration_index) && i != duration_index) {
        duration_index = i;
        changed = true;
      }
    }
    ImGui::EndCombo();
  }
  return changed;
}

}  // namespace morva::ssh_page
