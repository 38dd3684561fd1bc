/*
 * Draws through the toolkit and, while a record is set, notes what was drawn. The record pointer,
 * the fonts, the keys and the word-break flag are file-wide state shared by the wrappers. Order
 * matters throughout: a widget is drawn, then recorded at once, because its rectangle comes from
 * the toolkit's last item, and hover_text then amends the newest record. Texts set their wrap
 * position first, then choose their line, note word breaks, draw and restore the wrap.
 */
#include "ui/widgets.hpp"

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <utility>

namespace morva::ui {
namespace {

// Not owned: the record must outlive its use here, or be replaced through record_into; null turns
// recording off.
FrameRecord* g_record = nullptr;
Fonts g_fonts;
FrameKeys g_keys;
// Set by the text drawn last, for its record.
bool g_last_broken_in_word = false;

// Call directly after the widget and before its disabled block ends, since rectangle and enabled
// state are read from the toolkit at this moment.
void record_last(std::string_view id, std::string_view kind, std::string_view text, std::optional<Rgb> fill = {},
                 std::optional<Rgb> text_colour = {}, bool selected = false) {
  if (!g_record) return;
  DrawnItem item;
  item.id = std::string(id);
  item.kind = std::string(kind);
  item.text = std::string(text);
  item.enabled = item_enabled();
  item.min = ImGui::GetItemRectMin();
  item.max = ImGui::GetItemRectMax();
  item.fill = fill;
  item.text_colour = text_colour;
  item.selected = selected;
  // Reading the flag also clears it, so a broken text does not mark the button recorded after it.
  item.broken_in_word = std::exchange(g_last_broken_in_word, false);
  item.clip_min = ImGui::GetWindowDrawList()->GetClipRectMin();
  item.clip_max = ImGui::GetWindowDrawList()->GetClipRectMax();
  g_record->items.push_back(std::move(item));
}

// Remembers whether it pushed, so a null font leaves the toolkit's font in place and the
// destructor pops nothing.
struct FontScope {
  explicit FontScope(ImFont* f) : pushed(f != nullptr) {
    if (pushed) ImGui::PushFont(f);
  }
  ~FontScope() {
    if (pushed) ImGui::PopFont();
  }
  bool pushed;
};

// The window sizes itself to its content (dialogs, tooltips, drop-down
// lists): a text there widens the window rather than wrapping at its edge.
bool window_fits_content() {
  return (GImGui->CurrentWindow->Flags & (ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_Tooltip)) != 0;
}

// Wraps at the window's edge unless an enclosing group already set a wrap.
bool push_wrap() {
  // A negative position means no wrapping and 0 means the window's content edge. The caller must
  // pop the position only when this returns true.
  if (GImGui->CurrentWindow->DC.TextWrapPos >= 0.0f) return false;
  ImGui::PushTextWrapPos(0.0f);
  return true;
}

// The cursor follows another item on the current line.
bool mid_line() {
  const ImGuiWindow* w = GImGui->CurrentWindow;
  // BeginGroup moves the indent, so inside a group the line starts at the group's left edge. The
  // half point below absorbs rounding.
  const float line_start = IM_FLOOR(w->Pos.x + w->DC.Indent.x + w->DC.ColumnsOffset.x);
  return w->DC.CursorPos.x > line_start + 0.5f;
}

// A text that follows another item and does not fit in the rest of the line
// starts on the next one.
void break_before(std::string_view text) {
  if (!mid_line()) return;
  // Measured unwrapped: a text 180 wide with 120 left moves down and gets the whole line. Where
  // line_room is unlimited, the text stays on its line.
  if (ImGui::CalcTextSize(text.data(), text.data() + text.size()).x > line_room()) ImGui::NewLine();
}

bool blank(char c) { return c == ' ' || c == '\t'; }
// The toolkit also breaks a line after these.
bool break_after(char c) { return c == '.' || c == ',' || c == ';' || c == '!' || c == '?' || c == '"'; }

// Whether the toolkit, wrapping `text` at `wrap_width` (every line starts
// where the first did), breaks a line inside a word no wider than
// `full_width`, the width of a line of its own.
bool breaks_inside_word(std::string_view text, float wrap_width, float full_width) {
  // With no width left there is nothing useful to test, so no break is reported.
  if (wrap_width <= 0.0f) return false;
  ImFont* font = ImGui::GetFont();
  // The wrap function wants a scale relative to the font's own size, not a size in points.
  const float scale = ImGui::GetFontSize() / font->FontSize;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // Widens from `at` to the blanks or line ends on both sides and measures the whole word without
  // wrapping.
  auto word_width = [&](const char* at) {
    const char* b = at;
    while (b > begin && !blank(b[-1]) && b[-1] != '\n') --b;
    const char* e = at;
    while (e < end && !blank(*e) && *e != '\n') ++e;
    return font->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, 0.0f, b, e).x;
  };
  for (const char* line = begin; line < end;) {
    const char* line_end = std::find(line, end, '\n');
    for (const char* s = line; s < line_end;) {
      const char* eol = font->CalcWordWrapPositionA(scale, s, line_end, wrap_width);
      // Not even one character fitted; stepping over one keeps the loop moving.
      if (eol == s) ++eol;
      // A break counts only between two non-blank characters, not after punctuation, and only if
      // the word would fit on its own line. With 40 left of a 100 wide line, a word of 60 that
      // gets cut counts; one of 130 must break anyway and does not.
      if (eol < line_end && !blank(eol[-1]) && !blank(*eol) && !break_after(eol[-1]) &&
          word_width(eol) <= full_width)
        return true;
      // Blanks at the break are skipped, so the next line is measured from its first visible
      // character.
      s = eol;
      while (s < line_end && blank(*s)) ++s;
    }
    line = line_end < end ? line_end + 1 : end;
  }
  return false;
}

// Notes, for the record, whether `text` drawn now at the cursor breaks a word.
void note_word_breaks(std::string_view text) {
  // The measuring serves the record alone and is skipped when nothing records.
  if (!g_record) return;
  const ImGuiWindow* w = GImGui->CurrentWindow;
  const float wrap = w->DC.TextWrapPos;
  if (wrap < 0.0f) return;
  const float line_start = IM_FLOOR(w->Pos.x + w->DC.Indent.x + w->DC.ColumnsOffset.x);
  const float wrap_width = ImGui::CalcWrapWidthForPos(w->DC.CursorPos, wrap);
  // Adds what already stands on the line: a cursor 30 past the line start with 200 left gives a
  // full width of 230.
  const float full_width = wrap_width + (w->DC.CursorPos.x - line_start);
  g_last_broken_in_word = breaks_inside_word(text, wrap_width, full_width);
}

// A text flowing at words (see widgets.hpp).
void flow_text(std::string_view text) {
  // The wrap must be set first because break_before asks line_room, which reads it; the breaks are
  // noted last because they depend on where the cursor ends up.
  const bool pushed = !window_fits_content() && push_wrap();
  break_before(text);
  note_word_breaks(text);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (pushed) ImGui::PopTextWrapPos();
}

}  // namespace

// Returns the first match in drawing order. The pointer goes stale once `items` grows or is
// cleared.
const DrawnItem* FrameRecord::find(std::string_view id) const {
  for (const DrawnItem& item : items)
    if (item.id == id) return &item;
  return nullptr;
}

std::vector<std::string> FrameRecord::texts() const {
  std::vector<std::string> out;
  for (const DrawnItem& item : items) {
    if (!item.text.empty()) out.push_back(item.text);
    if (!item.hover.empty()) out.push_back(item.hover);
  }
  return out;
}

// Compares whole texts, not parts of them, and does not look at hover texts.
bool FrameRecord::has_text(std::string_view text) const {
  for (const DrawnItem& item : items)
    if (item.text == text) return true;
  return false;
}

void record_into(FrameRecord* record) { g_record = record; }
FrameRecord* current_record() { return g_record; }
void record_item(DrawnItem item) {
  if (!g_record) return;
  // An all-zero clip rectangle means the caller left it unset, so the current one is filled in.
  if (item.clip_min.x == 0 && item.clip_min.y == 0 && item.clip_max.x == 0 && item.clip_max.y == 0 &&
      GImGui->CurrentWindow) {
    item.clip_min = ImGui::GetWindowDrawList()->GetClipRectMin();
    item.clip_max = ImGui::GetWindowDrawList()->GetClipRectMax();
  }
  g_record->items.push_back(std::move(item));
}

Fonts& fonts() { return g_fonts; }

void fonts_load(ImGuiIO& io) {
  // Pairs of first and last character, ended by 0. Static because the font atlas keeps the pointer
  // and reads it when it is built, after this function has returned.
  static const ImWchar ranges[] = {
      0x0020, 0x00FF,  // Basic Latin and Latin-1
      0x2013, 0x2014,  // – —
      0x2022, 0x2022,  // •
      0x2026, 0x2026,  // …
      0x203A, 0x203A,  // › (the breadcrumb's separator)
      0x2190, 0x2193,  // arrows
      0x2265, 0x2265,  // ≥
      0x2713, 0x2713,  // ✓
      0,
  };
  const char* path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const char* bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  // The error_code overload keeps a failed file check from throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    // Clears the sizes to null, so each FontScope over them pushes nothing and the default font
    // serves all texts.
    g_fonts = Fonts{};
    g_fonts.body = io.Fonts->AddFontDefault();
    return;
  }
  const bool have_bold = std::filesystem::is_regular_file(bold, ec);
  ImFontConfig config;
  config.OversampleH = 1;
  config.OversampleV = 1;
  auto add = [&](const char* file, float size) { return io.Fonts->AddFontFromFileTTF(file, size, &config, ranges); };
  g_fonts.body = add(path, 15.0f);
  g_fonts.button = add(path, 14.5f);
  // Without the bold file the heading and card title use the regular face at the same size.
  g_fonts.heading = add(have_bold ? bold : path, 23.0f);
  g_fonts.small = add(path, 12.5f);
  g_fonts.card_title = add(have_bold ? bold : path, 14.0f);
  g_fonts.card_text = add(path, 12.0f);
  g_fonts.large = add(path, kLargeTextSize);
  const char* mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  g_fonts.mono = add(std::filesystem::is_regular_file(mono, ec) ? mono : path, 14.0f);
  g_fonts.pane_title = add(path, 17.0f);
  g_fonts.list_name = add(path, 14.0f);
  // Texts drawn without a FontScope use this font.
  io.FontDefault = g_fonts.body;
  // Must be set before the atlas is built; adding fonts above only queues them.
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  io.Fonts->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
}

void style_apply(ImGuiStyle& style) {
  // Sets every colour, so it has to come before the overrides below.
  ImGui::StyleColorsDark(&style);
  style.ItemSpacing = ImVec2(8, 5);
  style.FramePadding = ImVec2(10, 5);
  style.WindowPadding = ImVec2(12, 10);
  style.FrameRounding = 3.0f;
  style.WindowRounding = 0.0f;
  style.WindowBorderSize = 0.0f;
  style.PopupRounding = 4.0f;
  style.FrameBorderSize = 1.0f;
  style.ScrollbarSize = 12.0f;
  auto c = [](int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); };
  ImVec4* col = style.Colors;
  col[ImGuiCol_WindowBg] = c(20, 25, 34);  // panel fill
  col[ImGuiCol_ChildBg] = c(20, 25, 34);
  col[ImGuiCol_PopupBg] = c(25, 31, 42);    // window fill
  col[ImGuiCol_MenuBarBg] = c(29, 36, 48);  // faint background
  col[ImGuiCol_TableRowBgAlt] = c(29, 36, 48);
  col[ImGuiCol_FrameBg] = c(14, 18, 25);  // extreme background (text fields)
  col[ImGuiCol_FrameBgHovered] = c(35, 78, 132);
  col[ImGuiCol_FrameBgActive] = c(28, 65, 113);
  col[ImGuiCol_TextSelectedBg] = ImVec4(43 / 255.0f, 104 / 255.0f, 176 / 255.0f, 0.6f);
  col[ImGuiCol_Header] = c(43, 104, 176);  // selection fill
  col[ImGuiCol_HeaderHovered] = c(53, 68, 88);
  col[ImGuiCol_HeaderActive] = c(43, 104, 176);
  col[ImGuiCol_NavHighlight] = c(190, 218, 248);  // selection stroke
  col[ImGuiCol_Button] = c(39, 48, 62);           // inactive widget fill
  col[ImGuiCol_ButtonHovered] = c(53, 68, 88);    // hovered widget fill
  col[ImGuiCol_ButtonActive] = c(43, 104, 176);   // active widget fill
  col[ImGuiCol_Border] = c(77, 132, 195);         // inactive widget border
  col[ImGuiCol_CheckMark] = c(190, 218, 248);
  col[ImGuiCol_SliderGrab] = c(77, 132, 195);
  col[ImGuiCol_SliderGrabActive] = c(133, 190, 250);
  col[ImGuiCol_Separator] = c(39, 48, 62);
  col[ImGuiCol_SeparatorHovered] = c(133, 190, 250);
  col[ImGuiCol_ResizeGrip] = c(39, 48, 62);
  col[ImGuiCol_ResizeGripHovered] = c(133, 190, 250);
  col[ImGuiCol_ResizeGripActive] = c(43, 104, 176);
  col[ImGuiCol_TitleBg] = c(25, 31, 42);
  col[ImGuiCol_TitleBgActive] = c(29, 36, 48);
  col[ImGuiCol_ScrollbarBg] = c(20, 25, 34);
  col[ImGuiCol_Text] = c(255, 255, 255);
  col[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.45f);
}

std::string widget_label(std::string_view text, std::string_view id) {
  std::string out(text);
  out += "###";
  out += id;
  return out;
}

// Reads the state of the block open now, not of the last item, so it must be asked before
// EndDisabled.
bool item_enabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

bool button(std::string_view text, std::string_view id, ImVec2 size) {
  FontScope font(g_fonts.button);
  const bool clicked = ImGui::Button(widget_label(text, id).c_str(), size);
  record_last(id, "button", text);
  return clicked && item_enabled();
}

bool filled_button(std::string_view text, std::string_view id, Rgb fill, std::optional<Rgb> outline, Rgb text_colour,
                   ImVec2 size) {
  FontScope font(g_fonts.button);
  auto shade = [](Rgb c, int d) {
    // Clamped before narrowing, so a channel cannot wrap around. The cancel fill (156, 79, 18)
    // becomes (174, 97, 36) when hovered and (142, 65, 4) when pressed.
    auto f = [d](int v) { return static_cast<std::uint8_t>(std::clamp(v + d, 0, 255)); };
    return Rgb{f(c.r), f(c.g), f(c.b)};
  };
  ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, shade(fill, 18).vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, shade(fill, -14).vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, text_colour.vec4());
  ImGui::PushStyleColor(ImGuiCol_Border, (outline ? *outline : fill).vec4());
  // The general style gives frames a 1-point border, so a button without an outline has to set it
  // to 0.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, outline ? 1.0f : 0.0f);
  const bool clicked = ImGui::Button(widget_label(text, id).c_str(), size);
  ImGui::PopStyleVar();
  // The count must match the colours pushed above.
  ImGui::PopStyleColor(5);
  record_last(id, "button", text, fill, text_colour);
  return clicked && item_enabled();
}

bool cancel_button(std::string_view text, std::string_view id, ImVec2 size) {
  return filled_button(text, id, colour::kCancelFill, colour::kCancelOutline, colour::kWhite, size);
}

bool start_action_button(std::string_view text, std::string_view id, bool enabled) {
  constexpr Rgb fill{39, 105, 178};
  constexpr Rgb stroke{98, 160, 226};
  ImGui::PushID("start-action");
  // At least 1, because the toolkit takes a width of 0 as fit to the text and a negative one as
  // measured from the right edge.
  const float width = std::min(224.0f, std::max(1.0f, ImGui::GetContentRegionAvail().x));
  ImGui::BeginDisabled(!enabled);
  bool clicked = false;
  {
    // The inner block ends the font scope before the disabled block and the ID are closed.
    FontScope strong(g_fonts.card_title ? g_fonts.card_title : g_fonts.button);
    ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Rgb{57, 123, 196}.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Rgb{25, 91, 164}.vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, colour::kWhite.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, stroke.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    clicked = ImGui::Button(widget_label(text, id).c_str(), ImVec2(width, 40.0f));
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(5);
    // Still inside the disabled block, so the record shows whether the button was usable.
    record_last(id, "button", text, fill, colour::kWhite);
  }
  ImGui::EndDisabled();
  ImGui::PopID();
  return clicked && enabled;
}

bool combo_begin(std::string_view id, std::string_view preview, float width) {
  ImGui::SetNextItemWidth(width);
  // The copy gives the toolkit a zero-terminated string, which a string_view does not promise.
  const std::string shown(preview);
  const bool open = ImGui::BeginCombo(widget_label("", id).c_str(), shown.c_str());
  record_item(DrawnItem{std::string(id), "combo", shown, item_enabled(), false, ImGui::GetItemRectMin(),
                        ImGui::GetItemRectMax()});
  return open;
}

bool combo_entry(std::string_view id, std::string_view text, bool selected, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Selectable(widget_label(text, id).c_str(), selected);
  ImGui::EndDisabled();
  // The disabled block is already closed, so the record takes `enabled` from the parameter;
  // item_enabled would only tell about the surroundings.
  record_item(DrawnItem{std::string(id), "selectable", std::string(text), enabled, selected, ImGui::GetItemRectMin(),
                        ImGui::GetItemRectMax()});
  return clicked && enabled;
}

bool checkbox(std::string_view text, std::string_view id, bool* value) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float box = ImGui::GetFrameHeight();
  const float label_width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  // After another item, a box that does not fit together with its whole label starts a new line.
  if (mid_line() && box + style.ItemInnerSpacing.x + label_width > line_room()) ImGui::NewLine();
  const float room = line_room();
  // Also taken when fewer than five box widths are left, too little for a wrapped label. With a
  // 15-point font and 5 points of padding the box is 25, so that limit is 125.
  if (box + style.ItemInnerSpacing.x + label_width <= room || room < box + 4 * box) {
    const bool changed = ImGui::Checkbox(widget_label(text, id).c_str(), value);
    record_last(id, "checkbox", text, {}, {}, *value);
    return changed;
  }
  // The label does not fit beside the box: it wraps at words beside it, and a
  // click on it toggles the box as the toolkit's own label does.
  bool changed = ImGui::Checkbox(widget_label("", id).c_str(), value);
  // Saved now because the label's group becomes the last item; the record later joins this corner
  // with the group's far corner to cover box and label.
  const ImVec2 min = ImGui::GetItemRectMin();
  ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
  // The group makes the wrapped lines one item, so a single click test covers them all.
  ImGui::BeginGroup();
  const bool pushed = push_wrap();
  ImGui::AlignTextToFramePadding();
  note_word_breaks(text);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (pushed) ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // The label is plain text and toggles nothing by itself, so both the click and the enabled state
  // are checked here.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left) && item_enabled()) {
    *value = !*value;
    changed = true;
  }
  if (g_record) {
    record_last(id, "checkbox", text, {}, {}, *value);
    g_record->items.back().min = min;
  }
  return changed;
}

void heading(std::string_view text) {
  FontScope font(g_fonts.heading);
  flow_text(text);
  record_last("", "heading", text);
}

void label(std::string_view text) {
  flow_text(text);
  record_last("", "text", text);
}

void sized_label(std::string_view text, std::string_view id, float size) {
  // Only two sizes exist: anything below 20, such as 18, is drawn in the body font and recorded as
  // 15.
  FontScope font(size >= kLargeTextSize ? g_fonts.large : g_fonts.body);
  flow_text(text);
  record_last(id, "text", text);
  if (g_record) g_record->items.back().font_size = size >= kLargeTextSize ? kLargeTextSize : kBodyTextSize;
}

void wrapped(std::string_view text) {
  // Unlike flow_text, this wraps at the edge even in a window that sizes itself to its content.
  const bool pushed = push_wrap();
  break_before(text);
  note_word_breaks(text);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (pushed) ImGui::PopTextWrapPos();
  record_last("", "text", text);
}

void dimmed(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  flow_text(text);
  ImGui::PopStyleColor();
  record_last("", "text", text);
}

void coloured(std::string_view text, Rgb colour, bool wrap) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  // With `wrap` false the text still wraps in ordinary windows; only a self-sizing window without
  // a wrap position leaves it on one line.
  if (wrap) {
    const bool pushed = push_wrap();
    break_before(text);
    note_word_breaks(text);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (pushed) ImGui::PopTextWrapPos();
  } else {
    flow_text(text);
  }
  ImGui::PopStyleColor();
  record_last("", "text", text, {}, colour);
}

void text_beside(std::string_view text, Rgb colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  // There is no break_before here: the first line has to stay beside the preceding item, however
  // little room is left.
  const bool pushed = !window_fits_content() && push_wrap();
  note_word_breaks(text);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (pushed) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  record_last("", "text", text, {}, colour);
}

void error_text(std::string_view text) { coloured(text, colour::kErrorText); }
void warning_text(std::string_view text) { coloured(text, colour::kWarningText); }

void hover_text(std::string_view text) {
  // Stored whether or not the mouse is over the widget, so a record holds the text without any
  // hovering. It goes to the newest record, so call this right after the widget it describes.
  if (g_record && !g_record->items.empty()) g_record->items.back().hover = std::string(text);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    // Wraps at 30 times the font size, 450 points for the 15-point body font.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
}

void disabled_reason(bool enabled, std::string_view reason) {
  if (!enabled && !reason.empty()) hover_text(reason);
}

float button_width(std::string_view text) {
  // Needs the font `button` draws with, or the measured width would not match the drawn one.
  FontScope font(g_fonts.button);
  return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + 2 * ImGui::GetStyle().FramePadding.x;
}

float line_room() {
  const ImGuiWindow* w = GImGui->CurrentWindow;
  const float wrap = w->DC.TextWrapPos;
  // A self-sizing window grows with its content, so its line has no end.
  if (wrap < 0.0f && window_fits_content()) return FLT_MAX;
  // A wrap position counts from the window's unscrolled left side and is turned into a screen
  // position here: window at 100, wrap at 300, no scroll gives an edge of 400, and a cursor at 250
  // has 150 left. The result is negative once the cursor is past the edge.
  const float edge = wrap > 0.0f ? wrap + w->Pos.x - w->Scroll.x : w->WorkRect.Max.x;
  return edge - w->DC.CursorPos.x;
}

void same_line_if_fits(float width) {
  // The cursor has to return to the previous line before the room there can be measured; NewLine
  // undoes that when the item does not fit.
  ImGui::SameLine();
  if (width > line_room()) ImGui::NewLine();
}

FrameKeys& frame_keys() { return g_keys; }

bool negative_button_focus(bool first_frame) {
  // Returns false on this frame whatever is pressed, so the key that opened the dialog cannot also
  // answer it.
  if (first_frame) {
    ImGui::SetItemDefaultFocus();
    // Takes the last item's ID, so a widget drawn between the negative button and this call would
    // get the focus instead.
    ImGui::SetFocusID(GImGui->LastItemData.ID, GImGui->CurrentWindow);
    GImGui->NavDisableHighlight = false;
    GImGui->NavDisableMouseHover = false;
    return false;
  }
  // Once the focus moves to another widget, Enter and Space no longer give the negative answer.
  if (!ImGui::IsItemFocused()) return false;
  const FrameKeys& k = g_keys;
  return k.enter || k.space || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
}

// Only reports the click; closing is left to the caller. It reads the current window's rectangle,
// so call it between the modal's begin and end. A click exactly on the border counts as inside.
bool modal_clicked_outside() {
  if (!ImGui::IsMouseClicked(ImGuiMouseButton_Left)) return false;
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  return mouse.x < pos.x || mouse.y < pos.y || mouse.x > pos.x + size.x || mouse.y > pos.y + size.y;
}

}  // namespace morva::ui
