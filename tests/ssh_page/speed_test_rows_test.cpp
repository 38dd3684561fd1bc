// labels: unit
// The speed-test panel rows drawn headless through the recording wrappers:
// the status row's texts, ids and sizes in both languages, the Start button
// enabled only when the gate allows and the Stop button while a test runs,
// clicks by id, the duration choice, and the stop's entry in the window's
// event log.
#include "ssh_page/speed_test_rows_ui.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

#include "helper_client/speed_test_worker.hpp"
#include "ui/widgets.hpp"
#include "window/event_log.hpp"

namespace morva::ssh_page {
namespace {

using ui::Language;

// Owns one ImGui context and the record of the last frame drawn in it. Draw with frame() before
// calling click() or item(), since both look widgets up in that record.
class Rows {
 public:
  Rows() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without this ImGui would read and write its settings file in the working directory, and one
    // run could affect the next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 400);
    io.DeltaTime = 1.0f / 60.0f;
    // Outside the display, so no widget is hovered until click() moves the mouse.
    io.MousePos = ImVec2(-1, -1);
    ui::style_apply(ImGui::GetStyle());
    ui::fonts_load(io);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Fetching the pixels builds the font atlas, which NewFrame needs when there is no renderer to
    // do it. The pixels themselves are not used, and the texture id is a dummy because nothing is
    // sent to a GPU.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  }
  ~Rows() {
    ui::record_into(nullptr);
    ImGui::DestroyContext(context_);
    // The context owned the font atlas and is gone by now, so the shared font table is emptied
    // before another test loads its own.
    ui::fonts() = ui::Fonts{};
  }

  void frame(const std::function<void()>& draw) {
    // The record holds one frame at a time, so a failed find() means the widget was not drawn in
    // the latest one. Clearing also ends the life of item pointers and references taken earlier.
    record.items.clear();
    ui::record_into(&record);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 400));
    ImGui::Begin("rows", nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
    ImGui::Render();
    ui::record_into(nullptr);
  }

  // Plays a click over four frames: hover, press, release, and one more that shows the result,
  // such as an opened list. The centre is worked out first because the first frame() clears the
  // record that item points into.
  void click(const std::string& id, const std::function<void()>& draw) {
    const ui::DrawnItem* item = record.find(id);
    ASSERT_TRUE(item) << id;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
    frame(draw);
  }

  const ui::DrawnItem& item(const std::string& id) {
    static const ui::DrawnItem none;
    const ui::DrawnItem* found = record.find(id);
    // ASSERT macros need a void function, so a missing widget is reported this way and an empty
    // item returned, letting the caller's checks go on.
    if (!found) ADD_FAILURE() << "no widget with id " << id;
    return found ? *found : none;
  }

  ui::FrameRecord record;

 private:
  ImGuiContext* context_;
};

// Units are decimal: 12,345,678 bytes/s reads 12.3 MB/s, and eight times that, 98,765,424 bits/s,
// reads 98.8 Mbps.
TEST(SpeedTestRows, TheStatusRowShowsTheRateAtTwoSizesAndTheStatusWord) {
  Rows rows;
  rows.frame([] { speed_test_status_row(12'345'678.0, ssh::SpeedTestPanelState::Running, Language::English); });
  EXPECT_EQ(rows.item("speed-test-rate").text, "12.3 MB/s");
  EXPECT_EQ(rows.item("speed-test-rate").font_size, 20.0f);
  EXPECT_EQ(rows.item("speed-test-rate-separator").text, "·");
  EXPECT_EQ(rows.item("speed-test-rate-separator").font_size, 15.0f);
  EXPECT_EQ(rows.item("speed-test-rate-bits").text, "98.8 Mbps");
  EXPECT_EQ(rows.item("speed-test-rate-bits").font_size, 15.0f);
  EXPECT_EQ(rows.item("speed-test-status").text, "Running");
  // The large label is drawn taller than the small ones.
  const auto& large = rows.item("speed-test-rate");
  const auto& small = rows.item("speed-test-rate-bits");
  EXPECT_GT(large.max.y - large.min.y, small.max.y - small.min.y);

  rows.frame(
      [] { speed_test_status_row(std::nullopt, ssh::SpeedTestPanelState::PreviousEndpoint, Language::Spanish); });
  EXPECT_EQ(rows.item("speed-test-rate").text, "— MB/s");
  EXPECT_EQ(rows.item("speed-test-rate-bits").text, "— Mbps");
  EXPECT_EQ(rows.item("speed-test-status").text, "Conexión anterior");
  // A negative rate is treated like a missing one and shows the dash.
  rows.frame([] { speed_test_status_row(-3.0, ssh::SpeedTestPanelState::Done, Language::Spanish); });
  EXPECT_EQ(rows.item("speed-test-rate").text, "— MB/s");
  EXPECT_EQ(rows.item("speed-test-status").text, "Finalizada");
}

TEST(SpeedTestRows, StartIsEnabledOnlyByTheGateAndStopShowsWhileRunning) {
  Rows rows;
  uint8_t index = 0;
  SpeedTestControlAction action = SpeedTestControlAction::None;
  bool running = false, enabled = false;
  Language language = Language::English;
  // The action comes back in a single frame, while click() draws four. Keeping the last one that
  // is not None stops later frames from wiping it. The captures are references, so changed flags
  // count from the next frame.
  auto draw = [&] {
    auto a = speed_test_controls(running, enabled, index, language);
    if (a != SpeedTestControlAction::None) action = a;
  };
  rows.frame(draw);
  EXPECT_EQ(rows.item("speed-test-start").text, "Start");
  EXPECT_FALSE(rows.item("speed-test-start").enabled);
  EXPECT_FALSE(rows.record.find("speed-test-stop"));
  // A disabled button still has its place in the record, so the click really lands on it and must
  // yield no action.
  rows.click("speed-test-start", draw);
  EXPECT_EQ(action, SpeedTestControlAction::None);

  enabled = true;
  language = Language::Spanish;
  rows.frame(draw);
  EXPECT_EQ(rows.item("speed-test-start").text, "Iniciar");
  EXPECT_TRUE(rows.item("speed-test-start").enabled);
  rows.click("speed-test-start", draw);
  EXPECT_EQ(action, SpeedTestControlAction::Start);

  running = true;
  // Cleared, or the Start from the previous click would still be held here.
  action = SpeedTestControlAction::None;
  rows.frame(draw);
  EXPECT_FALSE(rows.record.find("speed-test-start"));
  EXPECT_EQ(rows.item("speed-test-stop").text, "Detener");
  EXPECT_EQ(rows.item("speed-test-stop").fill, ui::colour::kCancelFill);
  rows.click("speed-test-stop", draw);
  EXPECT_EQ(action, SpeedTestControlAction::Stop);
}

TEST(SpeedTestRows, TheDurationChoiceOffersFiveTenAndThirtySeconds) {
  Rows rows;
  uint8_t index = 0;
  auto draw = [&] { speed_test_duration_combo(index); };
  rows.frame(draw);
  EXPECT_EQ(rows.item("speed-test-duration").kind, "combo");
  EXPECT_EQ(rows.item("speed-test-duration").text, "5 s");
  // This click just opens the list; its entries are in the record because the last of the click's
  // frames draws them.
  rows.click("speed-test-duration", draw);
  EXPECT_EQ(rows.item("speed-test-duration-5").text, "5 s");
  EXPECT_TRUE(rows.item("speed-test-duration-5").selected);
  EXPECT_EQ(rows.item("speed-test-duration-10").text, "10 s");
  EXPECT_EQ(rows.item("speed-test-duration-30").text, "30 s");
  rows.click("speed-test-duration-30", draw);
  // The index counts table entries, not seconds: 0, 1 and 2 stand for 5, 10 and 30 s.
  EXPECT_EQ(index, 2);
  EXPECT_EQ(rows.item("speed-test-duration").text, "30 s");

  uint8_t outside = 9;  // an index outside the table shows the first entry
  rows.frame([&] { speed_test_duration_combo(outside); });
  // The combo writes the corrected index back to the caller, so 9 becomes 0 and does not linger.
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(rows.item("speed-test-duration").text, "5 s");
}

TEST(SpeedTestRows, TheStopGoesIntoTheEventLog) {
  auto log = page_parts::event_log_create();
  ssh::SpeedTestPanel panel;
  panel.state = ssh::SpeedTestPanelState::Running;
  panel.rate = 2'000'000.0;
  // The panel reports through a callback and knows nothing of the log; the lambda joins the two.
  ssh::speed_test_stop(panel, [&](std::string_view category, std::string_view message) {
    page_parts::event_log_push(log, page_parts::EventLevel::Info, category, message);
  });
  auto entries = page_parts::event_log_snapshot(log);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].category, "Network speed");
  EXPECT_EQ(entries[0].message, "Network speed test stopped.");
  // Stopping changes the state but leaves the last measured rate to be shown.
  EXPECT_EQ(panel.rate, 2'000'000.0);
  EXPECT_EQ(panel.state, ssh::SpeedTestPanelState::Stopped);
}

}  // namespace
}  // namespace morva::ssh_page
