// labels: unit
// The rule by which texts fit their places, drawn headless through the
// recording wrappers: a text that follows another item where it does not fit
// starts on the next line, a text wraps at words at the edge of its window or
// frame, a phase row wraps between words beside its icon, and a disabled
// widget tells why on hover.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

#include "support/headless_ui.hpp"
#include "support/text_fit.hpp"
#include "ui/phase_status.hpp"
#include "ui/widgets.hpp"

namespace morva::ui {
namespace {

class Frames {
 public:
  Frames() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = app::test::test_frames_prepare(800, 600);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  }
  ~Frames() {
    record_into(nullptr);
    ImGui::DestroyContext(context_);
    fonts() = Fonts{};
  }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  // Draws `draw` in a window `width` wide, twice (the toolkit settles sizes
  // over the first frame); the record is that of the second.
  void frame(float width, const std::function<void()>& draw) {
    for (int i = 0; i < 2; ++i) {
      record.items.clear();
      record_into(&record);
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(width, 600));
      ImGui::Begin("texts", nullptr, ImGuiWindowFlags_NoDecoration);
      draw();
      ImGui::End();
      ImGui::Render();
      record_into(nullptr);
    }
  }

  const DrawnItem& text(const std::string& text) {
    static const DrawnItem none;
    for (const DrawnItem& item : record.items)
      if (item.text == text) return item;
    ADD_FAILURE() << "no text " << text;
    return none;
  }

  FrameRecord record;

 private:
  ImGuiContext* context_;
};

float line_height() { return ImGui::GetTextLineHeight(); }

TEST(TextFlow, ATextThatDoesNotFitAfterAnItemStartsOnTheNextLine) {
  Frames f;
  const std::string failure = "Connection failed: Connection refused by the remote host";
  f.frame(320, [&] {
    button("Connect", "connect");
    ImGui::SameLine();
    label("Disconnected");
    ImGui::SameLine();
    error_text(failure);
    ImGui::SameLine();
    dimmed("No se encontraron particiones");
  });
  const DrawnItem& connect = *f.record.find("connect");
  EXPECT_NEAR(f.text("Disconnected").min.x, connect.max.x + ImGui::GetStyle().ItemSpacing.x, 1.0f)
      << "a text that fits stays on the line";
  const DrawnItem& error = f.text(failure);
  EXPECT_NEAR(error.min.x, connect.min.x, 1.0f) << "the failure starts a line of its own";
  EXPECT_GT(error.min.y, connect.max.y - 1.0f);
  EXPECT_GT(error.max.y - error.min.y, 1.5f * line_height()) << "and wraps there";
  EXPECT_NEAR(f.text("No se encontraron particiones").min.x, connect.min.x, 1.0f);
  EXPECT_EQ(morva::test::texts_not_fitting(f.record), std::vector<std::string>{});
}

TEST(TextFlow, TextsWrapAtWordsInANarrowPaneAndGrowInASelfSizingWindow) {
  Frames f;
  const std::string hint = "No se encontraron particiones en este disco";
  f.frame(160, [&] {
    heading("Particiones");
    dimmed(hint);
    label("Recent events (maximum 512)");
  });
  EXPECT_LE(f.text(hint).max.x, 160.0f);
  EXPECT_GT(f.text(hint).max.y - f.text(hint).min.y, 1.5f * line_height());
  EXPECT_EQ(morva::test::texts_not_fitting(f.record), std::vector<std::string>{});

  // A dialog that sizes itself to its content widens instead of wrapping.
  f.frame(400, [&] {
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::Begin("dialog", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoDecoration);
    label(hint);
    ImGui::End();
  });
  EXPECT_LT(f.text(hint).max.y - f.text(hint).min.y, 1.5f * line_height());
}

TEST(TextFlow, APhaseRowBreaksBetweenWordsBesideItsIcon) {
  Frames f;
  for (Language l : {Language::English, Language::Spanish}) {
    // A column so narrow that a title and its status need two lines.
    f.frame(190, [&] {
      ImGui::PushTextWrapPos(170);
      phase_status_label(l, "Write metadata, index and partition reference", PhaseStatus::Done, "detail", "row");
      ImGui::PopTextWrapPos();
    });
    const DrawnItem& row = *f.record.find("row");
    EXPECT_EQ(row.kind, "phase-row");
    EXPECT_EQ(row.text, std::string("Write metadata, index and partition reference \u00b7 ") +
                            std::string(phase_status_text(l, PhaseStatus::Done)));
    EXPECT_EQ(row.hover, "detail");
    EXPECT_GT(row.max.y - row.min.y, 1.5f * line_height());
    EXPECT_FALSE(row.broken_in_word);
    EXPECT_EQ(morva::test::texts_not_fitting(f.record), std::vector<std::string>{});
  }
}

TEST(TextFlow, TheFitCheckSeesACutAndABrokenWord) {
  Frames f;
  f.frame(200, [&] {
    // The toolkit's own text, neither wrapped nor moved: cut at the edge.
    ImGui::TextUnformatted("Connection failed: Connection refused");
    record_item(DrawnItem{"raw", "text", "Connection failed: Connection refused", true, false, ImGui::GetItemRectMin(),
                          ImGui::GetItemRectMax()});
    // A text wrapped in the few pixels left after a button.
    button("Partition 1", "p");
    ImGui::SameLine();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 30);
    text_beside("· Done", colour::kWhite);
    ImGui::PopTextWrapPos();
  });
  const std::vector<std::string> found = morva::test::texts_not_fitting(f.record);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(found[0].find("raw"), std::string::npos);
  EXPECT_NE(found[0].find("cut at the right"), std::string::npos);
  EXPECT_NE(found[1].find("broken inside a word"), std::string::npos);
}

TEST(TextFlow, SameLineIfFitsAndDisabledReasons) {
  Frames f;
  auto layout = [&] {
    button("Usuario del sistema", "a");
    same_line_if_fits(60);
    button("Clave", "b");
    same_line_if_fits(400);
    button("Clave privada", "c");
    ImGui::BeginDisabled();
    button("Delete\u2026", "delete");
    ImGui::EndDisabled();
    disabled_reason(false, "An image is browsed read only.");
    button("Open", "open");
    disabled_reason(true, "never shown");
  };
  f.frame(300, layout);
  const DrawnItem& a = *f.record.find("a");
  EXPECT_NEAR(f.record.find("b")->min.y, a.min.y, 1.0f);
  EXPECT_GT(f.record.find("c")->min.y, a.max.y - 1.0f);
  EXPECT_FALSE(f.record.find("delete")->enabled);
  EXPECT_EQ(f.record.find("delete")->hover, "An image is browsed read only.");
  EXPECT_EQ(f.record.find("open")->hover, "");
  // The reason shows while the pointer rests on the disabled button.
  const DrawnItem del = *f.record.find("delete");
  ImGui::GetIO().MousePos = ImVec2((del.min.x + del.max.x) / 2, (del.min.y + del.max.y) / 2);
  f.frame(300, layout);
  const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_TRUE(tooltip);
  EXPECT_TRUE(tooltip->Active);
}

}  // namespace
}  // namespace morva::ui
