// The thin layer through which the window draws: small wrappers over the
// toolkit's widgets that can record what they drew (id, text, enabled state,
// rectangle, colours) so headless tests find a widget by its id and click it.
//
// Widget ids are stable across languages: a widget's toolkit label is its text
// followed by "###" and its id, so a language switch keeps modals and combos.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::ui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
  ImU32 u32(std::uint8_t alpha = 255) const { return IM_COL32(r, g, b, alpha); }
  ImVec4 vec4(float alpha = 1.0f) const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, alpha); }
};

// The shared colours of every page.
namespace colour {
inline constexpr Rgb kCancelFill{156, 79, 18};
inline constexpr Rgb kCancelOutline{230, 151, 70};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kPrimaryFill{43, 104, 176};
inline constexpr Rgb kSelectedFill{35, 66, 99};
inline constexpr Rgb kUnselectedFill{28, 35, 47};
inline constexpr Rgb kAccent{118, 186, 246};
inline constexpr Rgb kMutedAccent{113, 128, 149};
inline constexpr Rgb kIconStroke{140, 193, 242};
inline constexpr Rgb kCardTitle{232, 239, 248};
inline constexpr Rgb kCardDescription{166, 180, 199};
inline constexpr Rgb kErrorText{255, 128, 128};
inline constexpr Rgb kWarningText{255, 255, 0};
}  // namespace colour

struct DrawnItem {
  std::string id;    // the stable id; empty for plain texts
  std::string kind;  // "button", "text", "heading", "checkbox", "card", "step", "selectable", "modal"
  std::string text;  // the visible text or accessible name
  bool enabled = true;
  bool selected = false;
  ImVec2 min{}, max{};
  std::optional<Rgb> fill;
  std::optional<Rgb> text_colour;
  std::string hover;
  float scroll_y = 0.0f, scroll_max_y = 0.0f;  // scroll areas
  float font_size = 0.0f;                      // labels drawn at a chosen size; 0: the default
  // The clip rectangle the item was drawn under: a part outside it is cut off.
  ImVec2 clip_min{}, clip_max{};
  // A text whose wrapping broke a line inside a word that would have fit on
  // a line of its own.
  bool broken_in_word = false;
};

struct FrameRecord {
  std::vector<DrawnItem> items;
  const DrawnItem* find(std::string_view id) const;
  // Texts of every item, in drawing order.
  std::vector<std::string> texts() const;
  bool has_text(std::string_view text) const;
};

// While set, every wrapper appends what it drew to `record`.
void record_into(FrameRecord* record);
FrameRecord* current_record();
void record_item(DrawnItem item);

// The fonts of the window (DejaVu Sans); null fonts mean the toolkit's default.
struct Fonts {
  ImFont* body = nullptr;        // 15
  ImFont* button = nullptr;      // 14.5
  ImFont* heading = nullptr;     // 23
  ImFont* small = nullptr;       // 12.5
  ImFont* card_title = nullptr;  // 14
  ImFont* card_text = nullptr;   // 12
  ImFont* large = nullptr;       // 20 (the measured network speed)
  ImFont* mono = nullptr;        // 14, DejaVu Sans Mono (fingerprints)
  ImFont* pane_title = nullptr;  // 17, a browsed source's title
  ImFont* list_name = nullptr;   // 14, the names of listed entries
};
Fonts& fonts();

// Loads DejaVu Sans at every size with Latin-1 and the signs the texts use
// (— … ≥ · → ›). Falls back to the toolkit's font when the file is missing.
void fonts_load(ImGuiIO& io);

// The visual style: spacing, text sizes, the dark theme with our colours.
void style_apply(ImGuiStyle& style);

// "text###id"
std::string widget_label(std::string_view text, std::string_view id);

bool item_enabled();

// --- widgets -----------------------------------------------------------------
bool button(std::string_view text, std::string_view id, ImVec2 size = ImVec2(0, 0));
// A button with its own fill, outline and text colour.
bool filled_button(std::string_view text, std::string_view id, Rgb fill, std::optional<Rgb> outline, Rgb text_colour,
                   ImVec2 size = ImVec2(0, 0));
// The one button that cancels, stops, declines or disconnects.
bool cancel_button(std::string_view text, std::string_view id, ImVec2 size = ImVec2(0, 0));
// The primary start button of a setup page: strong text, blue fill with a
// lighter outline, 40 points high, the available width but at most 224
// points. A click counts only while `enabled`.
bool start_action_button(std::string_view text, std::string_view id, bool enabled);
bool checkbox(std::string_view text, std::string_view id, bool* value);
// A drop-down recorded by its id ("combo", showing `preview`), `width` wide.
// While it is open (true), its entries are drawn with combo_entry and it is
// closed with ImGui::EndCombo.
bool combo_begin(std::string_view id, std::string_view preview, float width);
// One selectable entry of an open drop-down; true when an enabled entry was clicked.
bool combo_entry(std::string_view id, std::string_view text, bool selected, bool enabled = true);

// Texts flow at words: a text wraps at the enclosing wrap position, or at the
// edge of the window's content where none is set (a window that sizes itself
// to its content grows instead). A text that would start after another item
// on a line where it does not fit starts on the next line, so no text is cut
// at the edge or broken inside a word for want of room.
void heading(std::string_view text);
void label(std::string_view text);
// A label with a stable id at one of the loaded sizes (20: the large font,
// otherwise the body font of 15); the toolkit cannot size text per call.
inline constexpr float kLargeTextSize = 20.0f;
inline constexpr float kBodyTextSize = 15.0f;
void sized_label(std::string_view text, std::string_view id, float size);
void wrapped(std::string_view text);
void dimmed(std::string_view text);
void coloured(std::string_view text, Rgb colour, bool wrap = true);
// A text in `colour` that wraps beside the item before it on its line: its
// later lines start under its first one (a status row beside its icon).
void text_beside(std::string_view text, Rgb colour);
void error_text(std::string_view text);
void warning_text(std::string_view text);
// Sets the hover text of the last widget, shown also while it is disabled.
void hover_text(std::string_view text);
// The hover text of a disabled widget: why it cannot be used (nothing while
// it is enabled or no reason is given).
void disabled_reason(bool enabled, std::string_view reason);

// The width `button` gives a text (its font and frame padding).
float button_width(std::string_view text);
// The width left on the current line before the edge texts wrap at.
float line_room();
// Keeps the next item, `width` wide, on the current line after the last one
// when it fits there; otherwise the next item starts a line of its own.
void same_line_if_fits(float width);

// Keys pressed since the last frame, recorded by the window's key callback so
// that a press and release between two frames is not lost.
struct FrameKeys {
  bool escape = false;
  bool enter = false;
  bool space = false;
};
FrameKeys& frame_keys();

// For dialogs that can lead to a write: the negative button holds the keyboard
// focus on the first frame the dialog is shown, and Enter or Space while it is
// focused answers it. Call right after drawing the negative button; returns
// true when a key answered it.
bool negative_button_focus(bool first_frame);

// Wrapped text in the small font (12.5 points).
inline void small_text(std::string_view text) {
  if (fonts().small) ImGui::PushFont(fonts().small);
  wrapped(text);
  if (fonts().small) ImGui::PopFont();
}

// Escape pressed since the last frame (the key callback's record) or in this one.
inline bool escape_pressed() {
  return frame_keys().escape || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

// A filled frame `width` wide around `content`, as tall as it, with an inner
// margin of `pad` points; `content` gets the inner width.
template <typename F>
void filled_frame(float width, float pad, ImU32 fill, ImU32 border, F content) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(top.x + pad, top.y + pad));
  ImGui::BeginGroup();
  content(std::max(40.0f, width - 2 * pad));
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + pad;
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(top, ImVec2(top.x + width, bottom), fill, 4.0f);
  draw->AddRect(top, ImVec2(top.x + width, bottom), border, 4.0f);
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
  ImGui::Dummy(ImVec2(width, 0));
}

// A group of widgets inside a thin frame, `width` wide, as tall as its
// content, with an inner margin of `pad` points; text wraps at the margin.
template <typename F>
void framed_group(float width, F content, float pad = 8.0f) {
  filled_frame(width, pad, IM_COL32(25, 31, 42, 255), IM_COL32(39, 48, 62, 255), [&](float inner) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
    content();
    ImGui::PopTextWrapPos();
  });
}

// Closes the current modal on a click outside it (the toolkit's modals do not).
bool modal_clicked_outside();

}  // namespace morva::ui
