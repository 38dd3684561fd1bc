// The central panel: header, step indicator, the page of the current step
// (operation cards, setup, progress) and the navigation row.
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/app_ui.hpp"
#include "browse_page/browse_rules.hpp"
#include "disk_edit/disk_change_runners.hpp"
#include "ssh_page/actions_row.hpp"

namespace morva::app {
namespace {

using ui::colour::kAccent;
using ui::colour::kMutedAccent;
using ui::colour::kSelectedFill;
using ui::colour::kUnselectedFill;

ImFont* font_or_default(ImFont* f) { return f ? f : ImGui::GetFont(); }

// These ids do not depend on the language, unlike the visible labels. The return after the switch
// covers a value outside the enumerators.
const char* step_id(ui::WizardStep step) {
  switch (step) {
    case ui::WizardStep::Operation: return "step-operation";
    case ui::WizardStep::Setup: return "step-setup";
    case ui::WizardStep::Progress: return "step-progress";
  }
  return "step";
}

// Built from the enumerator's number, so reordering OperationKind changes the ids of the cards.
std::string card_id(ui::OperationKind kind) { return "card-" + std::to_string(static_cast<int>(kind)); }

// The view holds pointers into app.local, so it is valid just for this call. The page hands its
// wishes back as a return value, and they are applied before the disk dialogs are drawn, so a
// dialog they open can appear in the same frame.
void browse_page_ui(App& app, float width) {
  browse_page::BrowseShellView view;
  view.local_disks = &app.local.local_disks;
  view.inventory_running = app.local.local_inventory_worker.running();
  view.inventory_error = &app.local.local_inventory_error;
  view.app_busy = app_is_busy(app);
  app_browse_requests_apply(app, browse_page::browse_page_setup_ui(app.browse, view, width));
  app_disk_dialogs_ui(app);
}

void setup_page(App& app, float width) {
  const ui::Language l = app.window.language;
  ui::heading(operation_kind_title(app.window.operation, l));
  ImGui::Dummy(ImVec2(0, 4));
  // The workspace and SSH pages use the same entry function here and in progress_page; the local
  // and browse pages have a separate one for setup.
  switch (app_page_of(app.window.operation)) {
    case PageId::Local: local_pages::local_pages_setup_ui(app.local, width); break;
    case PageId::Browse: browse_page_ui(app, width); break;
    case PageId::Workspace: workspace_page::workspace_page_ui(app.workspace, width); break;
    case PageId::Ssh: ssh_page::ssh_page_ui(app.ssh, width); break;
  }
}

void progress_page(App& app, float width) {
  const ui::Language l = app.window.language;
  switch (app_page_of(app.window.operation)) {
    // Operations 0 to 4 show the local job's progress; browsing itself stays on Setup.
    case PageId::Local:
    case PageId::Browse: local_pages::local_pages_progress_ui(app.local, width); break;
    case PageId::Workspace: workspace_page::workspace_page_ui(app.workspace, width); break;
    case PageId::Ssh: ssh_page::ssh_page_ui(app.ssh, width); break;
  }
  // The navigation row appears once nothing is running and the window is not closing, so a busy
  // job cannot be left through these buttons. SSH draws its own row and returns, which keeps the
  // general pair from appearing as well.
  if (app_is_busy(app) || app.window.closing) return;
  if (app_page_of(app.window.operation) == PageId::Ssh) {
    ssh_page::ssh_transfer_actions_row(l, app.window.step, app.ssh, app.local.local_status_message);
    return;
  }
  {
    ImGui::Dummy(ImVec2(0, 6));
    if (ui::button(tr(l, "Back \u00b7 Setup", "Atrás \u00b7 Configuración"), "progress-back"))
      progress_back_to_setup(app);
    ImGui::SameLine();
    if (ui::button(tr(l, "New transfer", "Nueva transferencia"), "progress-new")) progress_new_transfer(app);
  }
}

void operation_page(App& app, float width) {
  const ui::Language l = app.window.language;
  ui::heading(tr(l, "Choose an operation", "Elija una operación"));
  ui::wrapped(tr(l, "Select what you want to do. Source and destination details come next.",
                 "Seleccione lo que desea hacer. Después configurará el origen y el destino."));
  ImGui::Dummy(ImVec2(0, 8));
  CardClick click;
  // Hands over a pointer to two neighbouring entries at a time, so kOperationCardOrder needs an
  // even number of entries. One CardClick gathers the result of all rows.
  for (std::size_t row = 0; row < ui::kOperationCardOrder.size(); row += 2) {
    operation_cards_row(&ui::kOperationCardOrder[row], 2, l, app.window.operation, width, click);
    ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
  }
  const bool next = ui::filled_button(tr(l, "Next \u00b7 Set up", "Siguiente \u00b7 Configurar"), "next-setup",
                                      ui::colour::kPrimaryFill, std::nullopt, ui::colour::kWhite, ImVec2(150, 34));
  // Clicks are acted on after the whole page is drawn, so the cards and the button show one
  // consistent state. Selection comes before wizard_enter_setup, so a double click sets up the
  // card that was hit and not the one selected before.
  if (click.clicked) {
    wizard_select_operation(app, *click.clicked);
    if (click.go_next) wizard_enter_setup(app);
  }
  if (next) wizard_enter_setup(app);
}

}  // namespace

// Reports the clicked step and leaves the navigation to the caller. Just the steps before the
// current one react, and those only with `may_navigate`; the user cannot jump ahead here.
std::optional<ui::WizardStep> wizard_step_indicator(ui::Language language, ui::WizardStep current, bool may_navigate,
                                                    float width) {
  std::optional<ui::WizardStep> result;
  // Two gaps of 8 are taken off before dividing: a width of 616 gives boxes of 200 at offsets 0,
  // 208 and 416. The floor of 1 keeps the size positive, as an ImGui invisible button must not
  // have a zero size.
  const float box_w = std::max(1.0f, (width - 16.0f) / 3.0f);
  const float box_h = 48.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  for (int i = 0; i < 3; ++i) {
    const auto step = static_cast<ui::WizardStep>(i);
    const bool is_current = step == current;
    const bool earlier = i < static_cast<int>(current);
    const bool reactive = earlier && may_navigate;
    const ImVec2 min(origin.x + i * (box_w + 8.0f), origin.y);
    const ImVec2 max(min.x + box_w, min.y + box_h);
    // Each box is placed from the saved origin, because the item before it has moved the cursor to
    // a new line.
    ImGui::SetCursorScreenPos(min);
    bool clicked = false;
    const char* label = wizard_step_label(step, language);
    if (reactive) {
      clicked = ImGui::InvisibleButton(ui::widget_label(label, step_id(step)).c_str(), ImVec2(box_w, box_h));
    } else {
      // Takes up the same area as the button would, but cannot be clicked or focused.
      ImGui::Dummy(ImVec2(box_w, box_h));
    }
    const ui::Rgb fill = is_current ? kSelectedFill : kUnselectedFill;
    const ui::Rgb accent = (is_current || earlier) ? kAccent : kMutedAccent;
    ui::record_item(ui::DrawnItem{step_id(step), "step", label, reactive, is_current, min, max, fill,
                                  is_current ? ui::colour::kWhite : accent, ""});
    // Refers to the last item, the button placed above, so no other ImGui item may be put between
    // them.
    const bool hovered = reactive && ImGui::IsItemHovered();
    draw->AddRectFilled(min, max, hovered ? IM_COL32(40, 52, 70, 255) : fill.u32(), 4.0f);
    const ImVec2 centre(min.x + 25.0f, min.y + box_h * 0.5f);
    draw->AddCircle(centre, 13.0f, accent.u32(), 24, 1.5f);
    ImFont* number_font = font_or_default(ui::fonts().card_title);
    const std::string number = std::to_string(i + 1);
    // Measured so that the digit can be centred on the circle whatever its width.
    const ImVec2 ns = number_font->CalcTextSizeA(14.0f, FLT_MAX, 0.0f, number.c_str());
    draw->AddText(number_font, 14.0f, ImVec2(centre.x - ns.x * 0.5f, centre.y - ns.y * 0.5f), accent.u32(),
                  number.c_str());
    ImFont* label_font = font_or_default(ui::fonts().body);
    const float ls = label_font->FontSize;
    draw->AddText(label_font, ls, ImVec2(centre.x + 23.0f, centre.y - ls * 0.5f),
                  is_current ? IM_COL32(255, 255, 255, 255) : accent.u32(), label);
    if (is_current)
      draw->AddLine(ImVec2(min.x + 10.0f, max.y - 2.0f), ImVec2(max.x - 10.0f, max.y - 2.0f), accent.u32(), 2.0f);
    if (clicked) result = step;
  }
  // Puts the cursor back under the row. ImGui adds the item spacing after the Dummy, so it is
  // subtracted first: with a spacing of 4 the Dummy is 6 high and the gap comes to 10.
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + box_h));
  ImGui::Dummy(ImVec2(0, 10.0f - ImGui::GetStyle().ItemSpacing.y));
  return result;
}

// `x` is the left edge and `cy` the vertical middle of a frame 20 wide and 24 high. The details
// are fixed pixel offsets from these two, so the icon does not scale.
void operation_card_icon(ImDrawList* draw, float x, float cy, ImU32 stroke, ui::CardIcon icon) {
  const float t = 1.6f;
  const ImVec2 min(x, cy - 12.0f), max(x + 20.0f, cy + 12.0f);
  draw->AddRect(min, max, stroke, 3.0f, 0, t);
  const float mx = x + 10.0f;
  switch (icon) {
    case ui::CardIcon::Disk:
      draw->AddCircle(ImVec2(mx, cy - 2.0f), 6.0f, stroke, 16, 1.3f);
      draw->AddCircleFilled(ImVec2(mx, cy - 2.0f), 1.2f, stroke, 8);
      draw->AddCircle(ImVec2(mx + 5.0f, cy + 7.0f), 1.3f, stroke, 8, 1.0f);
      draw->AddLine(ImVec2(mx + 4.0f, cy + 6.0f), ImVec2(mx + 1.0f, cy), stroke, 1.0f);
      draw->AddCircleFilled(ImVec2(x + 3.5f, cy - 8.5f), 0.9f, stroke, 6);
      draw->AddCircleFilled(ImVec2(x + 16.5f, cy - 8.5f), 0.9f, stroke, 6);
      draw->AddCircleFilled(ImVec2(x + 3.5f, cy + 8.5f), 0.9f, stroke, 6);
      break;
    case ui::CardIcon::ImageFile:
      for (float dy : {-3.0f, 2.0f, 7.0f})
        draw->AddLine(ImVec2(mx - 5.0f, cy + dy), ImVec2(mx + 5.0f, cy + dy), stroke, t);
      break;
    case ui::CardIcon::RemoteMachine:
      for (float dy : {-6.0f, 1.0f, 8.0f})
        draw->AddLine(ImVec2(mx - 6.0f, cy + dy), ImVec2(mx + 6.0f, cy + dy), stroke, t);
      break;
  }
}

// Writes to `out` just when a card is hit and never resets it, so the caller must start with a
// fresh CardClick and can share it between rows.
void operation_cards_row(const ui::OperationKind* kinds, int count, ui::Language language, ui::OperationKind selected,
                         float width, CardClick& out) {
  // The width is for two columns whatever `count` is: 808 gives two cards of 400, and a single
  // card would still fill half the row. The 8 taken off matches the gap passed to SameLine.
  const float card_w = std::max(1.0f, (width - 8.0f) / 2.0f);
  const float card_h = 86.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 stroke = ui::colour::kIconStroke.u32();
  for (int i = 0; i < count; ++i) {
    const ui::OperationKind kind = kinds[i];
    if (i > 0) ImGui::SameLine(0.0f, 8.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const char* title = operation_kind_title(kind, language);
    const bool clicked = ImGui::InvisibleButton(ui::widget_label(title, card_id(kind)).c_str(), ImVec2(card_w, card_h));
    // ImGui reports the double click when the button goes down the second time, whereas
    // InvisibleButton reports its click on release. `clicked` is therefore normally false in that
    // frame, which is why the end of the loop tests both.
    const bool double_clicked = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
    const ImVec2 max(min.x + card_w, min.y + card_h);
    const bool is_selected = kind == selected;
    const ui::Rgb fill = is_selected ? ui::colour::kSelectedFill : ui::colour::kUnselectedFill;
    ui::record_item(ui::DrawnItem{card_id(kind), "card", title, ui::item_enabled(), is_selected, min, max, fill,
                                  ui::colour::kCardTitle, operation_card_description(kind, language)});
    const bool hovered = ImGui::IsItemHovered();
    // The hover tint is left off the selected card, so its selected fill stays recognisable under
    // the mouse.
    draw->AddRectFilled(min, max, hovered && !is_selected ? IM_COL32(34, 44, 60, 255) : fill.u32(), 6.0f);
    // The card is painted by hand, so its keyboard focus frame is too. It comes after the fill,
    // which would cover it, and respects ImGui's switch that hides the highlight.
    if (ImGui::IsItemFocused() && !GImGui->NavDisableHighlight)
      draw->AddRect(min, max, IM_COL32(190, 218, 248, 255), 6.0f, 0, 1.0f);
    const float cy = min.y + card_h * 0.5f;
    const float x = min.x + 13.0f;
    // Browsing has no destination, so it gets one folder with a magnifier instead of the source,
    // arrow and destination drawing.
    if (operation_is_browse(kind)) {
      const float fx = x + 10.0f;
      draw->AddRect(ImVec2(fx, cy - 10.0f), ImVec2(fx + 35.0f, cy + 14.0f), stroke, 3.0f, 0, 1.6f);
      draw->AddLine(ImVec2(fx, cy - 5.0f), ImVec2(fx + 14.0f, cy - 5.0f), stroke, 1.6f);
      draw->AddLine(ImVec2(fx + 14.0f, cy - 5.0f), ImVec2(fx + 17.0f, cy - 10.0f), stroke, 1.6f);
      const ImVec2 lens(x + 42.0f, cy + 2.0f);
      // Filled first so that the folder's outline does not show through the lens.
      draw->AddCircleFilled(lens, 7.0f, fill.u32(), 16);
      draw->AddCircle(lens, 7.0f, stroke, 16, 1.6f);
      draw->AddLine(ImVec2(lens.x + 5.0f, lens.y + 5.0f), ImVec2(x + 53.0f, cy + 13.0f), stroke, 1.6f);
    } else {
      // The source icon spans 0 to 20 from `x`, the arrow 25 to 34 and the destination icon 39 to
      // 59, with 5 pixels free on both sides of the arrow. The text then starts at 73.
      operation_card_icon(draw, x, cy, stroke, operation_source_icon(kind));
      draw->AddLine(ImVec2(x + 25.0f, cy), ImVec2(x + 34.0f, cy), stroke, 1.6f);
      draw->AddLine(ImVec2(x + 34.0f, cy), ImVec2(x + 30.0f, cy - 4.0f), stroke, 1.6f);
      draw->AddLine(ImVec2(x + 34.0f, cy), ImVec2(x + 30.0f, cy + 4.0f), stroke, 1.6f);
      operation_card_icon(draw, x + 39.0f, cy, stroke, operation_destination_icon(kind));
    }
    ImFont* title_font = font_or_default(ui::fonts().card_title);
    ImFont* text_font = font_or_default(ui::fonts().card_text);
    const float text_x = x + 73.0f;
    // In a card 400 wide the text starts at 86 and leaves 12 on the right, so it wraps at 302. The
    // floor matters because ImGui takes a wrap width of 0 as no wrapping.
    const float wrap = std::max(40.0f, max.x - 12.0f - text_x);
    const char* description = operation_card_description(kind, language);
    const ImVec2 ts = title_font->CalcTextSizeA(14.0f, FLT_MAX, wrap, title);
    const ImVec2 ds = text_font->CalcTextSizeA(12.0f, FLT_MAX, wrap, description);
    // Centres title, gap and description as one block: heights 14 and 24 with the gap of 5 make
    // 43, so the title starts 21.5 above the middle. Both heights are measured with the wrap width
    // used for drawing.
    const float top = cy - (ts.y + 5.0f + ds.y) * 0.5f;
    draw->AddText(title_font, 14.0f, ImVec2(text_x, top), ui::colour::kCardTitle.u32(), title, nullptr, wrap);
    draw->AddText(text_font, 12.0f, ImVec2(text_x, top + ts.y + 5.0f), ui::colour::kCardDescription.u32(), description,
                  nullptr, wrap);
    if (clicked || double_clicked) out.clicked = kind;
    if (double_clicked) out.go_next = true;
  }
}

// Runs from top to bottom: header, step indicator, then the page of the step. The step is read
// again after the indicator, so a click there already shows the new page in this frame.
void central_panel_ui(App& app) {
  const float width = ImGui::GetContentRegionAvail().x;
  const bool narrow = panel_is_narrow(width);
  app_header_ui(app, narrow);
  if (narrow)
    header_buttons_ui(app.window.language, app.event_log_visible,
                      ui::system_default_language(app.window.services.environment));
  ImGui::Dummy(ImVec2(0, 2));
  // wizard_step_clicked may move back to the operation step after the indicator was drawn. The
  // flag stops the switch below from drawing a second one, with the same ids, in that frame.
  bool indicator_drawn = false;
  if (app.window.step != ui::WizardStep::Operation) {
    indicator_drawn = true;
    if (auto clicked = wizard_step_indicator(app.window.language, app.window.step, !app_is_busy(app), width))
      wizard_step_clicked(app, *clicked);
  }
  switch (app.window.step) {
    case ui::WizardStep::Operation:
      if (!indicator_drawn) wizard_step_indicator(app.window.language, ui::WizardStep::Operation, false, width);
      operation_page(app, width);
      break;
    case ui::WizardStep::Setup: setup_page(app, width); break;
    case ui::WizardStep::Progress: progress_page(app, width); break;
  }
  // Called whatever the step is, so an open dialog of the local pages does not depend on the page
  // shown.
  local_pages::local_pages_dialogs_ui(app.local);
}

// Each modal returns a value just when the user has answered, and otherwise the branch is skipped.
// The answer is wrapped in a BrowserRequest and unwrapped again for the browse page, so each
// builder must produce the alternative named in std::get, which throws on a different one.
void app_disk_dialogs_ui(App& app) {
  const ui::Language l = app.window.language;
  using browse::BrowserRequest;
  if (auto confirmed = page_parts::disk_ext4_edit_modal_ui(app.disk_dialogs.edit, l, app.window.services)) {
    BrowserRequest request = page_parts::disk_ext4_edit_browser_request(*confirmed);
    browse_page::browse_disk_edit_confirmed(app.browse,
                                            std::get<BrowserRequest::DiskExt4Edit>(std::move(request.value)));
  }
  if (auto answered = page_parts::disk_file_delete_modal_ui(app.disk_dialogs.del, l)) {
    BrowserRequest request = page_parts::disk_file_delete_browser_request(*answered);
    browse_page::browse_disk_delete_confirmed(app.browse,
                                              std::get<BrowserRequest::DeleteDiskFile>(std::move(request.value)));
  }
}

}  // namespace morva::app
