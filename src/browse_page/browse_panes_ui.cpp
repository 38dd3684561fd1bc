// The two panes of the browse page: the partitions, and the files with the
// address bar, the toolbar, the painted rows and the row context menu.
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "browse_page/browse_ui.hpp"
#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_texts.hpp"
#include "disk_list/partition_layout_panel.hpp"

namespace morva::browse_page {
namespace {

using browse::EntryKind;
using Tag = browse::FilesystemKind::Tag;
using ui::Language;

// ImGui resolves a popup name within the current window and id stack. entry_row opens this one and
// browse_entry_context_menu begins it, so both must stay inside the same listing child window.
constexpr const char* kEntryMenu = "browse-entry-menu";
constexpr const char* kOverflowMenu = "browse_path_overflow_menu";

// This one test decides whether a partition gets a button, whether it is recorded as enabled and
// which hover text it shows.
bool browsable(const browse::FilesystemKind& kind) { return kind.tag != Tag::Unsupported; }

ImFont* font_or(ImFont* f) { return f ? f : ImGui::GetFont(); }

const char* kind_text(Language l, EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return tr(l, "File", "Archivo");
    case EntryKind::Folder: return tr(l, "Folder", "Carpeta");
    case EntryKind::Other: return tr(l, "Other", "Otro");
  }
  // Reached only by a value outside the enumeration, so callers get an empty text and not a null
  // pointer.
  return "";
}

// The entry's height is known only after its content has been laid out, yet the selection fill
// must lie beneath that content. The content is therefore drawn first into channel 1, the fill
// afterwards into channel 0, and the merge puts them in order.
void partition_frame(BrowsePage& page, const browse::BrowsePartition& p, float width) {
  const Language l = page.window.language;
  const bool selected = page.browse_partition == p.index;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(top.x + 7, top.y + 6));
  page_parts::browse_partition_entry(l, p, p.index);
  // Takes the bottom of the last item that browse_partition_entry laid out, plus the same 6 used
  // as inset at the top. A change to what that function draws last changes the frame's height.
  const float bottom = ImGui::GetItemRectMax().y + 6;
  draw->ChannelsSetCurrent(0);
  const ImVec2 max(top.x + width, bottom);
  if (selected) draw->AddRectFilled(top, max, kRowSelected.u32(), 6.0f);
  draw->ChannelsMerge();
  // Goes back to the top so that the button, or the Dummy, covers the whole drawn entry. Either
  // one then leaves the cursor below the frame, where the next partition starts.
  ImGui::SetCursorScreenPos(top);
  const std::string id = "partition-" + std::to_string(p.index);
  const bool idle = !page.browse_worker;
  bool clicked = false;
  if (browsable(p.filesystem)) {
    ImGui::BeginDisabled(!idle);
    clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(width, bottom - top.y)) && idle;
    ImGui::EndDisabled();
  } else {
    // An unsupported partition takes the same space but offers nothing to click.
    ImGui::Dummy(ImVec2(width, bottom - top.y));
  }
  ui::record_item(ui::DrawnItem{id,
                                "partition",
                                p.name,
                                browsable(p.filesystem) && idle,
                                selected,
                                top,
                                max,
                                selected ? std::optional<ui::Rgb>(kRowSelected) : std::nullopt,
                                {},
                                ""});
  if (!browsable(p.filesystem))
    ui::hover_text(tr(l, "This filesystem is not supported for browsing.",
                      "Este sistema de archivos no es compatible con la exploración."));
  else if (!idle && selected)
    ui::hover_text(tr(l, "Loading directory…", "Cargando directorio…"));
  // Handled last, so that the fill, the record and the hover text of this frame all describe the
  // selection as it was drawn.
  if (clicked) browse_partition_clicked(page, p.index);
}

// Built from plain shapes inside the row: a folder is a body with an overlapping tab, and every
// other kind is a sheet with two lines on it.
void entry_icon(ImDrawList* draw, ImVec2 at, EntryKind kind) {
  const float x = at.x, y = at.y;
  if (kind == EntryKind::Folder) {
    const ImU32 fill = IM_COL32(230, 184, 92, 255);
    draw->AddRectFilled(ImVec2(x + 9, y + 13), ImVec2(x + 26, y + 24), fill, 2.0f);
    draw->AddRectFilled(ImVec2(x + 9, y + 10), ImVec2(x + 17, y + 16), fill, 2.0f);
    return;
  }
  draw->AddRectFilled(ImVec2(x + 9, y + 10), ImVec2(x + 26, y + 24), IM_COL32(134, 164, 194, 255), 2.0f);
  for (float ly : {16.0f, 20.0f})
    draw->AddLine(ImVec2(x + 12, y + ly), ImVec2(x + 23, y + ly), IM_COL32(61, 81, 105, 255), 1.0f);
}

// Below this width the listing leaves out its Type column, so the names keep
// room to be read.
constexpr float kTypeColumnMinWidth = 320.0f;
// The least width of the address bar beside the partition's label.
constexpr float kAddressBarMinWidth = 160.0f;

// The row is a single invisible button, 29 high, with everything painted over it by hand. The
// texts are not widgets, so they take no part in layout or clicking.
void entry_row(BrowsePage& page, const browse::BrowseEntry& e, std::size_t row, float width) {
  const Language l = page.window.language;
  const bool idle = !page.browse_worker;
  const std::string id = "browse-entry-" + std::to_string(row);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + width, min.y + 29);
  ImGui::BeginDisabled(!idle);
  ImGui::InvisibleButton(id.c_str(), ImVec2(width, 29),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  ImGui::EndDisabled();
  // While a worker runs, idle turns off hover, both clicks and the double click together, so the
  // listing can stay visible without reacting.
  const bool hovered = idle && ImGui::IsItemHovered();
  // IsItemClicked reports the press and not the release, so the selection moves as soon as the
  // button goes down.
  const bool primary = idle && ImGui::IsItemClicked(ImGuiMouseButton_Left);
  const bool secondary = idle && ImGui::IsItemClicked(ImGuiMouseButton_Right);
  const bool double_click = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  // The selection is held as a name, not a row number, so it follows the entry if its row changes.
  const bool selected = page.browse_selected_entry == e.name;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  std::optional<ui::Rgb> fill;
  // The selected fill wins over the hovered one. The faint stripe on odd rows is used only when
  // neither applies, and it is not part of the recorded fill.
  if (selected)
    fill = kRowSelected;
  else if (hovered)
    fill = kRowHovered;
  if (fill)
    draw->AddRectFilled(min, max, fill->u32(), 4.0f);
  else if (row % 2 == 1)
    draw->AddRectFilled(min, max, IM_COL32(4, 4, 4, 4), 4.0f);
  entry_icon(draw, min, e.kind);
  ImFont* name_font = font_or(ui::fonts().list_name);
  ImFont* small_font = font_or(ui::fonts().card_text);
  const ImU32 name_colour = e.kind == EntryKind::Folder ? IM_COL32(207, 223, 241, 255) : IM_COL32(188, 198, 211, 255);
  const bool type_column = width >= kTypeColumnMinWidth;
  std::string size;
  float size_width = 0.0f;
  // The size is measured before the name is drawn, because in a narrow row the name has to stop
  // where the size begins.
  if (e.size_bytes) {
    size = page_parts::format_byte_size(*e.size_bytes);
    size_width = small_font->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, size.c_str()).x;
  }
  // Both cases leave 8 between the name and the next text. With the Type column the name ends at
  // 152 from the right and the type starts at 144. Without it, in a row 300 wide with a size 40
  // wide, the name ends at 242 and the size starts at 250.
  const float name_end = type_column ? max.x - 152 : max.x - 18 - size_width;
  // The right edge is kept from falling left of the left edge, so a very narrow row gives an empty
  // clip area and not an inverted one.
  const ImVec4 clip(min.x + 34, min.y + 1, std::max(min.x + 34, name_end), max.y - 1);
  // A long name is cut off at the clip edge, without an ellipsis. The vertical offset centres a 14
  // high text in the 29 high row and lifts it by 1.
  draw->AddText(name_font, 14.0f, ImVec2(min.x + 34, min.y + (29 - 14) * 0.5f - 1), name_colour, e.name.c_str(),
                nullptr, 0.0f, &clip);
  const char* kind = kind_text(l, e.kind);
  if (type_column)
    draw->AddText(small_font, 12.0f, ImVec2(max.x - 144, min.y + (29 - 12) * 0.5f - 1), IM_COL32(135, 150, 170, 255),
                  kind);
  if (e.size_bytes) {
    const float w = size_width;
    draw->AddText(small_font, 12.0f, ImVec2(max.x - 10 - w, min.y + (29 - 12) * 0.5f - 1), IM_COL32(157, 177, 201, 255),
                  size.c_str());
  }
  std::string hover(kind);
  if (!size.empty()) hover.append(" ").append(size);
  ui::record_item(ui::DrawnItem{id, "entry", e.name, idle, selected, min, max, fill, {}, hover});
  // A right click selects too, so the toolbar and the context menu refer to the same entry.
  if (primary || secondary) page.browse_selected_entry = e.name;
  if (secondary) {
    // The menu stays open over later frames, so the name it was opened for is stored on the page
    // and not taken from the row under the mouse.
    page.context_menu_entry = e.name;
    ImGui::OpenPopup(kEntryMenu);
  }
  // The second press of a double click also counts as a primary click, so the entry is already
  // selected when this runs.
  if (double_click) browse_entry_double_clicked(page, e);
}

void listing(BrowsePage& page, float width) {
  const Language l = page.window.language;
  // Only a worker that reads a listing replaces the rows by a spinner. During other work the rows
  // stay on view, and entry_row disables them.
  if (page.browse_worker && page.browse_worker->reads_listing) {
    spinner("browse-listing-spinner");
    ImGui::SameLine();
    ui::label(tr(l, "Loading folder…", "Cargando carpeta…"));
    return;
  }
  if (!page.browse_entries.empty()) {
    // Without spacing the rows touch, so the stripes form an unbroken list. The value is popped
    // before the context menu is drawn, which keeps its normal spacing.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    for (std::size_t i = 0; i < page.browse_entries.size(); ++i) entry_row(page, page.browse_entries[i], i, width);
    ImGui::PopStyleVar();
  } else if (!page.browse_error) {
    // Left out when there is an error, since an empty list then does not show that the folder is
    // empty.
    ui::dimmed(tr(l, "This folder is empty.", "Esta carpeta está vacía."));
  }
  // Called once after all rows, at the same id level at which a row opened the popup.
  browse_entry_context_menu(page);
}

// The headings are placed by screen position, counted from the right edge. At a width of 500, Type
// starts 286 from the left and Size 430. Type obeys the same minimum width that entry_row tests
// for its column.
void column_headings(Language l, float width) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(27, 0));
  ImGui::SameLine(0, 0);
  ui::dimmed(tr(l, "Name", "Nombre"));
  const float right = start.x + width;
  ImGui::SameLine();
  if (width >= kTypeColumnMinWidth) {
    ImGui::SetCursorScreenPos(ImVec2(right - 70 - 74 - 70, start.y));
    ui::dimmed(tr(l, "Type", "Tipo"));
    ImGui::SameLine();
  }
  ImGui::SetCursorScreenPos(ImVec2(right - 70, start.y));
  ui::dimmed(tr(l, "Size", "Tamaño"));
}

}  // namespace

void browse_partitions_pane(BrowsePage& page, float width, float height) {
  (void)height;
  const Language l = page.window.language;
  // A scroll bar takes its width from the pane.
  width = std::min(std::max(width, 170.0f), ImGui::GetContentRegionAvail().x);
  ui::heading(tr(l, "Partitions", "Particiones"));
  ImGui::Dummy(ImVec2(0, 5));
  if (page.browse_partitions.empty()) ui::dimmed(tr(l, "No partitions found", "No se encontraron particiones"));
  for (const auto& p : page.browse_partitions) partition_frame(page, p, width);
  // No details are shown when no partition is listed. The header's open state is left to ImGui,
  // which starts it open.
  if (const browse::BrowsePartition* p = browse_listed_partition(page)) {
    const char* details = tr(l, "Partition details", "Detalles de partición");
    const bool open = ImGui::CollapsingHeader(ui::widget_label(details, "browse-partition-details").c_str(),
                                              ImGuiTreeNodeFlags_DefaultOpen);
    ui::record_item(ui::DrawnItem{"browse-partition-details", "section", details, true, open, ImGui::GetItemRectMin(),
                                  ImGui::GetItemRectMax()});
    if (open) {
      // The wrap position is measured from the window's left edge, hence the cursor's position is
      // added to the width.
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
      ui::label(std::string(tr(l, "Type", "Tipo")) + ": " + p->description);
      // The start and the length are counts of sectors, while the offset further down is converted
      // from bytes.
      ui::label(std::string(tr(l, "Start LBA", "LBA inicial")) + ": " + std::to_string(p->start_sector));
      ui::label(std::string(tr(l, "Sectors", "Sectores")) + ": " + std::to_string(p->sector_count));
      ui::label(std::string(tr(l, "Offset", "Desplazamiento")) + ": " + page_parts::format_byte_size(p->offset_bytes));
      ImGui::PopTextWrapPos();
    }
  }
}

void browse_files_pane(BrowsePage& page, float width, float height, bool disk_eligible) {
  const Language l = page.window.language;
  // The width passed in is only an upper bound, because a scroll bar in the pane reduces what is
  // available.
  width = std::min(width, ImGui::GetContentRegionAvail().x);
  // Everything below needs a chosen partition, and the dereference in the consent test depends on
  // this early return.
  if (!page.browse_partition) {
    ImGui::Dummy(ImVec2(0, 80));
    ui::heading(tr(l, "Select a partition", "Selecciona una partición"));
    ui::dimmed(tr(l, "Its files will appear here.", "Sus archivos aparecerán aquí."));
    return;
  }
  const browse::BrowsePartition* listed = browse_listed_partition(page);
  // A partition can be chosen without being found as a listed one, so the label needs a
  // substitute.
  const std::string label = listed ? listed->name : std::string("Partition");
  if (browse_as_is_consent_applies(page, *page.browse_partition))
    ui::coloured(tr(l, "Unrecovered ext4 \u00b7 browsing on-disk state as-is; recent changes may be missing.",
                    "ext4 sin recuperar \u00b7 explorando el estado tal cual está en disco; pueden faltar cambios "
                    "recientes."),
                 kAsIsWarning);
  ui::label(page_parts::text_ellipsize_middle(label, 24));
  ui::same_line_if_fits(kAddressBarMinWidth);
  // Keeps 24 free to the right of the address bar for the spinner, whose own box is 16 wide, so
  // that it fits on the same line while a worker runs.
  const float spinner_room = page.browse_worker ? 24.0f : 0.0f;
  browse_address_bar(page, std::max(60.0f, ImGui::GetContentRegionAvail().x - spinner_room));
  if (page.browse_worker) {
    ImGui::SameLine();
    spinner("browse-address-spinner");
  }
  ImGui::Dummy(ImVec2(0, 8));
  browse_files_toolbar(page, disk_eligible);
  // The notice concerns disks only; an open image does not bring it up, whatever the flag says.
  if (page.browse_disk && !disk_eligible)
    ui::coloured(tr(l, "Delete is disabled because this disk is not proven safe as a destination.",
                    "La eliminación está deshabilitada porque no se ha demostrado que este disco sea seguro como "
                    "destino."),
                 kDeleteWarning);
  column_headings(l, width);
  ImGui::Separator();
  // Subtracts what has been used so far from the pane's inner height. pane_frame's padding of 10
  // is still the style value here, so with a height of 420 and the cursor at 150 the listing gets
  // 280. The floor of 180 keeps a few rows in view.
  const float rest = std::max(180.0f, height - (ImGui::GetCursorPosY() - ImGui::GetStyle().WindowPadding.y));
  ImGui::BeginChild("browse-listing", ImVec2(width, std::min(rest, std::max(180.0f, ImGui::GetContentRegionAvail().y))),
                    false);
  // Asked again inside the child window, because the listing's own scroll bar narrows the rows.
  listing(page, ImGui::GetContentRegionAvail().x);
  ImGui::EndChild();
}

// The bar has two forms, a text field while editing and a row of folder buttons otherwise. Both
// place their widgets freely inside a painted frame and finish by returning to its corner and
// reserving the full 32, so the layout below is the same for either.
void browse_address_bar(BrowsePage& page, float width) {
  const Language l = page.window.language;
  (void)l;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + width, min.y + 32);
  draw->AddRectFilled(min, max, ImGui::GetColorU32(ImGuiCol_FrameBg), 4.0f);
  draw->AddRect(min, max, ImGui::GetColorU32(ImGuiCol_Border), 4.0f);
  // The inset of 5 and 4 leaves a content height of 24 within the 32 high frame.
  const ImVec2 content_min(min.x + 5, min.y + 4);
  const float content_w = std::max(10.0f, width - 10);
  const float content_h = 24;
  ui::record_item(
      ui::DrawnItem{"browse-address-bar", "address", page.browse_folder, true, page.browse_address_editing, min, max});
  const bool idle = !page.browse_worker;
  if (page.browse_address_editing) {
    ImGui::SetCursorScreenPos(content_min);
    ImGui::SetNextItemWidth(content_w);
    // Asks for focus on the item that follows, so it has to come directly before the field. The
    // request is repeated each frame until the field is active.
    if (page.browse_address_focus) ImGui::SetKeyboardFocusHere();
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    const bool enter = ImGui::InputText("###browse-address-field", &page.browse_address_text,
                                        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    ImGui::PopStyleVar();
    const bool active = ImGui::IsItemActive();
    ui::record_item(ui::DrawnItem{"browse-address-field", "input", page.browse_address_text, idle, active,
                                  ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
    // Once the field has focus the request is dropped, and the cursor goes to the end with nothing
    // selected. This undoes the select-all that came with the activation. If it were repeated on
    // later frames, the user could not move the cursor.
    if (active && page.browse_address_focus) {
      page.browse_address_focus = false;
      if (ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetItemID())) {
        state->Stb.cursor = state->Stb.select_start = state->Stb.select_end = state->CurLenW;
      }
    }
    const bool escape = ui::frame_keys().escape || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // Measured against the whole bar and not the field, so a click on the frame around the text
    // does not count as outside.
    const bool outside = ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
                         (mouse.x < min.x || mouse.y < min.y || mouse.x > max.x || mouse.y > max.y);
    // An Enter while a worker runs is not committed, and the tests for leaving the field are
    // skipped in that frame.
    if (enter || (ui::frame_keys().enter && active)) {
      if (idle) browse_address_commit(page);
    } else if (escape || outside || (!active && !page.browse_address_focus)) {
      // Reached by Escape, by a click outside, or when the field has lost focus. An inactive field
      // whose focus request is still pending is spared; otherwise editing would end in the very
      // frame it began.
      browse_address_abandon(page);
    }
    ImGui::SetCursorScreenPos(min);
    ImGui::Dummy(ImVec2(width, 32));
    return;
  }
  const ImGuiStyle& style = ImGui::GetStyle();
  BreadcrumbMetrics metrics;
  metrics.available = content_w;
  metrics.item_spacing = style.ItemSpacing.x;
  metrics.button_padding = style.FramePadding.x;
  // The layout measures its labels through this function, which uses the same font as the buttons
  // drawn below. Spacing and padding come from the same style for that reason too: if they
  // differed, the buttons would not fill the space the layout planned.
  metrics.text_width = [](std::string_view t) {
    const std::string s(t);
    return ImGui::CalcTextSize(s.c_str()).x;
  };
  const BreadcrumbLayout layout = browse_breadcrumb_layout(page.browse_folder, metrics);
  ImGui::SetCursorScreenPos(content_min);
  // Clicks are only noted while the bar is being drawn, and the navigation happens once at the
  // end, after the layout's last use.
  std::optional<std::string> target;
  // Numbers the blank areas, so that each gets an id of its own within the frame.
  int gap = 0;
  bool any_button_hovered = false;
  // An empty stretch of the bar that starts editing when clicked. Widths under 1 are skipped, as
  // ImGui asserts on an invisible button of zero size. Editing begins after the test above has
  // been passed, so the field first appears in the next frame.
  auto blank = [&](float w) {
    if (w < 1.0f) return;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const std::string id = "browse-address-blank-click-" + std::to_string(gap++);
    if (ImGui::InvisibleButton(id.c_str(), ImVec2(w, content_h))) browse_address_edit_begin(page);
    ui::record_item(ui::DrawnItem{id, "blank", "", true, false, at, ImVec2(at.x + w, at.y + content_h)});
  };
  // The gaps on both sides of the arrow are blanks of one item spacing each, so clicking between
  // two folders also starts editing.
  auto separator = [&] {
    ImGui::SameLine(0, 0);
    blank(style.ItemSpacing.x);
    ImGui::SameLine(0, 0);
    ImGui::TextUnformatted("\u203a");
    ImGui::SameLine(0, 0);
    blank(style.ItemSpacing.x);
    ImGui::SameLine(0, 0);
  };
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  // Leading folders that do not fit are reached through this button. It stands before the disabled
  // block, so the popup can be opened while a worker runs.
  if (layout.first_visible > 0) {
    if (ui::button("\u2026", "browse-address-overflow", ImVec2(0, content_h))) ImGui::OpenPopup(kOverflowMenu);
    any_button_hovered = any_button_hovered || ImGui::IsItemHovered();
    separator();
  }
  ImGui::BeginDisabled(!idle);
  for (std::size_t i = layout.first_visible; i < layout.segments.size(); ++i) {
    const bool last = i + 1 == layout.segments.size();
    // The last folder uses the label the layout made for it, which may differ from the segment's
    // own; its target still comes from the segment.
    const std::string& text = last ? layout.last_label : layout.segments[i].label;
    if (ui::button(text, "browse-address-segment-" + std::to_string(i), ImVec2(0, content_h)))
      target = layout.segments[i].target;
    any_button_hovered = any_button_hovered || ImGui::IsItemHovered();
    if (!last) separator();
  }
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  ImGui::SameLine(0, 0);
  // Fills what is left up to the right inset. In a bar from 100 to 500 with the cursor at 300, the
  // blank is 195 wide. When the folders take up all the room the result is below 1, and blank does
  // nothing.
  blank(max.x - 5 - ImGui::GetCursorScreenPos().x);
  if (ImGui::BeginPopup(kOverflowMenu)) {
    // The hidden folders are shown by their full target, not by the short label used in the bar.
    for (std::size_t i = 0; i < layout.hidden_targets.size(); ++i)
      if (ui::button(layout.hidden_targets[i], "browse-address-hidden-" + std::to_string(i))) {
        target = layout.hidden_targets[i];
        ImGui::CloseCurrentPopup();
      }
    ImGui::EndPopup();
  }
  (void)any_button_hovered;
  // Runs after the popup has been ended, so every Begin and push of this function is already
  // closed.
  if (target) browse_address_navigate(page, *target);
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(ImVec2(width, 32));
}

// The enabled flags and the reasons come from the page's state at the start of the call, and the
// buttons are built from them as a table. The delete and ext4 edit buttons call their handlers
// directly, while the other three store an action that is run after the panes.
void browse_files_toolbar(BrowsePage& page, bool disk_eligible) {
  const Language l = page.window.language;
  ui::heading(tr(l, "Files", "Archivos"));
  const browse::BrowseEntry* selected = browse_selected(page);
  if (selected) {
    ImGui::SameLine();
    ui::label(page_parts::text_ellipsize_middle(selected->name, 32));
  }
  const ToolbarEnabled on = browse_toolbar_enabled(page, disk_eligible);
  const ToolbarReasons why = browse_toolbar_disabled_reasons(page, disk_eligible);
  struct Button {
    const char* text;
    const char* id;
    bool enabled;
    // A reference into the reasons above, which must therefore live as long as the table.
    const std::string& reason;
  };
  // The order matters: the switch below picks the action by position, so a button that is moved or
  // inserted here needs its case changed as well.
  const Button buttons[] = {
      {tr(l, "Open", "Abrir"), "browse-open", on.open, why.open},
      {tr(l, "Open with…", "Abrir con…"), "browse-open-with", on.open_with, why.open_with},
      {tr(l, "Delete…", "Eliminar…"), "browse-delete", on.delete_file, why.delete_file},
      {tr(l, "Edit ext4…", "Editar ext4…"), "browse-edit-ext4", on.edit_ext4, why.edit_ext4},
      {tr(l, "Extract…", "Extraer…"), "browse-extract", on.extract, why.extract},
  };
  // Right-aligned on the heading's line where the row fits there, else on
  // lines of their own, each button following the last where it fits.
  float total = 0;
  for (const auto& b : buttons) total += ui::button_width(b.text);
  // Five buttons have four gaps between them.
  total += 4 * ImGui::GetStyle().ItemSpacing.x;
  ImGui::SameLine();
  if (total > ui::line_room()) {
    ImGui::NewLine();
  } else {
    const float avail = ImGui::GetContentRegionAvail().x;
    // Moves the first button so that the row ends at the right edge: with 600 free and a total of
    // 420 the cursor moves by 180.
    if (avail > total) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - total);
  }
  for (std::size_t i = 0; i < std::size(buttons); ++i) {
    if (i > 0) ui::same_line_if_fits(ui::button_width(buttons[i].text));
    ImGui::BeginDisabled(!buttons[i].enabled);
    const bool clicked = ui::button(buttons[i].text, buttons[i].id);
    ImGui::EndDisabled();
    // Comes straight after its button, while that is still the last item.
    ui::disabled_reason(buttons[i].enabled, buttons[i].reason);
    // The worker is tested again at the click, because an earlier button in this loop may have
    // changed the page since the flags were computed.
    if (!clicked || !buttons[i].enabled || page.browse_worker) continue;
    using Kind = BrowseEntryAction::Kind;
    switch (i) {
      case 0: page.entry_action = BrowseEntryAction{Kind::OpenEntry, selected->name}; break;
      case 1: page.entry_action = BrowseEntryAction{Kind::OpenEntryWith, selected->name}; break;
      case 2: browse_delete_clicked(page); break;
      case 3: browse_edit_ext4_clicked(page); break;
      case 4: page.entry_action = BrowseEntryAction{Kind::ExtractEntry, selected->name}; break;
    }
  }
}

void browse_entry_context_menu(BrowsePage& page) {
  const Language l = page.window.language;
  // EndPopup may be called only when BeginPopup returned true, so a closed menu leaves at once.
  if (!ImGui::BeginPopup(kEntryMenu)) return;
  // Copied, so the actions below keep the name of the entry the menu was opened for. The path is
  // built from the folder currently shown.
  const std::string name = page.context_menu_entry;
  const std::string path = browse_entry_full_path(page.browse_folder, name);
  using Kind = BrowseEntryAction::Kind;
  // Without a clipboard service the two copy entries simply close the menu.
  auto copy_text = [&](const std::string& text) {
    if (page.window.services.clipboard_set_text) page.window.services.clipboard_set_text(text);
  };
  if (ui::combo_entry("browse-menu-copy-name", tr(l, "Copy name", "Copiar nombre"), false)) {
    copy_text(name);
    ImGui::CloseCurrentPopup();
  }
  if (ui::combo_entry("browse-menu-copy-path", tr(l, "Copy full image path", "Copiar ruta completa de la imagen"),
                      false)) {
    copy_text(path);
    ImGui::CloseCurrentPopup();
  }
  if (ui::combo_entry("browse-menu-copy-clipboard",
                      tr(l, "Copy file/folder to clipboard", "Copiar archivo/carpeta al portapapeles"), false)) {
    // Only stored here; it runs later in the frame, when the menu and the listing are finished.
    page.entry_action = BrowseEntryAction{Kind::CopyEntryToClipboard, name};
    ImGui::CloseCurrentPopup();
  }
  if (ui::combo_entry("browse-menu-extract", tr(l, "Extract…", "Extraer…"), false)) {
    page.entry_action = BrowseEntryAction{Kind::ExtractEntry, name};
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// The page's state decides whether the prompt is up, and the popup is made to follow it in both
// directions: opened while the prompt is due, closed when it no longer is.
void ext4_recovery_prompt_ui(BrowsePage& page, bool disk_eligible, BrowseShellRequests& requests) {
  constexpr const char* kId = "ext4-recovery-consent";
  const std::string label = ui::widget_label("", kId);
  if (!browse_recovery_prompt_due(page)) {
    if (ImGui::IsPopupOpen(label.c_str())) {
      // CloseCurrentPopup works only on the popup being built, so a leftover prompt has to be
      // begun once more in order to be closed.
      if (ImGui::BeginPopupModal(label.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
      }
    }
    return;
  }
  const Language l = page.window.language;
  // Tested every frame, so the prompt returns for as long as it remains due and has not been
  // answered.
  if (!ImGui::IsPopupOpen(label.c_str())) ImGui::OpenPopup(label.c_str());
  // Centred only when it appears, with the pivot at the middle of the window, so that its size
  // does not shift it off centre.
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(label.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar))
    return;
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  const char* heading = tr(l, "ext4 journal recovery required", "Se requiere recuperar el journal ext4");
  ui::record_item(ui::DrawnItem{kId, "modal", heading, true, false, pos, ImVec2(pos.x + size.x, pos.y + size.y)});
  ui::heading(heading);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460.0f);
  ui::wrapped(tr(l,
                 "Browsing as-is may omit recent changes. Journal recovery is a separate, explicitly confirmed "
                 "operation.",
                 "Explorar tal cual puede omitir cambios recientes. La recuperación del journal es una operación "
                 "independiente con confirmación."));
  ImGui::PopTextWrapPos();
  // The second button depends on this mode: it repairs a copy, recovers the journal, or is
  // disabled with the recover text when neither is offered.
  const RecoveryMode mode = browse_recovery_mode(page, disk_eligible);
  std::optional<RecoveryOutcome> outcome;
  if (ui::button(tr(l, "Browse as-is", "Explorar tal cual"), "recovery-as-is")) outcome = RecoveryOutcome::AsIs;
  ImGui::SameLine();
  ImGui::BeginDisabled(mode == RecoveryMode::NotOffered);
  const char* second = mode == RecoveryMode::RepairCopy ? tr(l, "Repair a copy…", "Reparar una copia…")
                                                        : tr(l, "Recover journal…", "Recuperar journal…");
  if (ui::button(second, "recovery-recover") && mode != RecoveryMode::NotOffered) outcome = RecoveryOutcome::Recover;
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (ui::cancel_button(tr(l, "Cancel", "Cancelar"), "recovery-cancel")) outcome = RecoveryOutcome::Cancel;
  // Escape and a click outside count as Cancel, but only if no button was used in the same frame,
  // so a button's answer is not overwritten.
  if (!outcome && (ui::frame_keys().escape || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) ||
                   ui::modal_clicked_outside()))
    outcome = RecoveryOutcome::Cancel;
  // Has to come before EndPopup, while the prompt is still the current popup.
  if (outcome) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  // Applied after EndPopup, so that whatever the outcome opens or changes does not happen inside
  // the closing prompt.
  if (outcome) browse_recovery_outcome_apply(page, *outcome, disk_eligible, requests);
}

}  // namespace morva::browse_page
