// Drawing of the workspace page: the three steps, the actions row, the
// activity row and the two confirmations, through the recording widgets.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <cmath>

#include "disk_list/image_naming.hpp"
#include "ui/widgets.hpp"
#include "workspace_page/workspace_page.hpp"

namespace morva::workspace_page {
namespace {

// Draws the workspace page anew on each frame from page.state and hands every press to the
// workspace_* functions, which own the state changes and the background work. workspace_page_ui is
// the entry: it polls the worker, then shows either the activity row, while s.worker is set, or
// the steps with their questions. Without a workspace the source step is drawn; with one, the copy
// actions, the edit step and the rebuild step. The two dialogs return an optional answer, empty
// while the question is still open, and their callers pass a given answer on. Widgets are recorded
// as they are drawn, so recording calls must stay next to the ImGui item or window they describe.
constexpr ImGuiWindowFlags kModalFlags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;

using ui::escape_pressed;
using ui::small_text;

// Reads the position and size of the current ImGui window, so it has to run between
// BeginPopupModal and EndPopup; called elsewhere it would record the rectangle of the page around
// it.
void record_modal(const char* id, std::string_view title) {
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  ui::record_item(
      ui::DrawnItem{id, "modal", std::string(title), true, false, pos, ImVec2(pos.x + size.x, pos.y + size.y)});
}

void workspace_path_label(const std::optional<std::filesystem::path>& path) {
  ui::dimmed(path ? path->string() : std::string("No folder/file selected"));
}

void text_field(const char* id, std::string& value, float width) {
  // The visible text is empty and the id alone tells one field from another. Action 2 draws two of
  // these fields in the same frame, so equal ids would make ImGui mix up their input.
  const std::string label = ui::widget_label("", id);
  ImGui::SetNextItemWidth(width);
  ImGui::InputText(label.c_str(), &value);
  // GetItemRectMin and GetItemRectMax refer to the last item submitted, so no widget may come
  // between InputText and this call. The recorded value already holds what was typed in this
  // frame.
  ui::record_item(
      ui::DrawnItem{id, "input", value, ui::item_enabled(), false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

// A native dialog of the services: the chosen path; nothing when there is no
// dialog, it was cancelled, or it could not be shown (the reason is kept).
std::optional<std::filesystem::path> run_dialog(WorkspacePage& page, const page_parts::FileDialog& dialog,
                                                platform::FileDialogOptions options) {
  // With no dialog to call, an earlier reason in dialog_unavailable is left as it was.
  if (!dialog) return std::nullopt;
  // options is a copy, and the title is set here for every caller; a title set by the caller would
  // be overwritten.
  options.title = "Morva Clone";
  auto chosen = dialog(options);
  if (!chosen) {
    page.dialog_unavailable = chosen.error().message();
    return std::nullopt;
  }
  // Reached for a choice and for a cancel alike: a dialog that could be shown clears the old
  // reason, so the error line disappears from the page.
  page.dialog_unavailable.reset();
  // The result holds an optional of its own, which is empty after a cancel. Callers therefore test
  // one optional and keep their former path in all three cases without a choice.
  return *chosen;
}

// Gives the dialogs a folder to start in. "/data/disk.img" yields "/data"; no path, or a bare
// "disk.img" without a parent, yields an empty path.
std::filesystem::path folder_of(const std::optional<std::filesystem::path>& p) {
  return p && p->has_parent_path() ? p->parent_path() : std::filesystem::path();
}

void workspace_step_source_ui(WorkspacePage& page) {
  WorkspacePageState& s = page.state;
  const ui::Language l = page.window.language;
  const page_parts::AppServices& services = page.window.services;
  ui::heading(tr(l, "1  Image and working space", "1  Imagen y espacio de trabajo"));
  if (ui::button(tr(l, "Choose source image\u2026", "Elegir imagen de origen\u2026"), "workspace-choose-source")) {
    platform::FileDialogOptions o;
    // Starts in the folder of the image chosen before, so a second choice does not begin from
    // scratch.
    o.folder = folder_of(s.source_image);
    o.filters = {{"Disk images", {"dd", "img", "gz", "zstd", "zst", "lz4"}}, {"All files", {"*"}}};
    if (auto p = run_dialog(page, services.open_file_dialog, o)) workspace_source_chosen(s, *p);
  }
  workspace_path_label(s.source_image);
  if (ui::button(tr(l, "Choose working folder\u2026", "Elegir carpeta de trabajo\u2026"), "workspace-choose-folder")) {
    platform::FileDialogOptions o;
    // The working folder is itself a folder, so it is offered directly and not through folder_of,
    // which would open its parent.
    if (s.working_folder) o.folder = *s.working_folder;
    if (auto p = run_dialog(page, services.pick_folder_dialog, o)) workspace_folder_chosen(s, *p);
  }
  workspace_path_label(s.working_folder);
  small_text(tr(l,
                "Choose a drive with room for the entire uncompressed image. You can save the rebuilt image on a "
                "different drive.",
                "Elija una unidad con espacio para toda la imagen sin comprimir. Puede guardar la imagen reconstruida "
                "en otra unidad."));
  // Evaluated after both choosers, so a path picked in this frame already counts. BeginDisabled
  // and EndDisabled must stay paired on every path, which is why the condition goes in as an
  // argument and not as an if around the button.
  ImGui::BeginDisabled(!workspace_check_enabled(s));
  const bool check = ui::button(tr(l, "Check required space", "Comprobar espacio necesario"), "workspace-check-space");
  ImGui::EndDisabled();
  // The press is kept in a bool and acted on after EndDisabled, so the start function runs outside
  // the disabled block. It gets services.spawn, the means to run the work on another thread.
  if (check) workspace_space_check_start(s, services.spawn);
  // Tested after the start call above, so whatever that call does to the plan already shows in
  // this frame.
  if (s.plan) {
    ui::label(workspace_plan_sizes_line(*s.plan));
    ui::label(workspace_plan_space_line(*s.plan));
    small_text("The rebuild needs additional space; its destination is checked separately.");
    ImGui::BeginDisabled(!workspace_prepare_enabled(s));
    const bool prepare =
        ui::button(tr(l, "Prepare verified working copy", "Preparar copia de trabajo verificada"), "workspace-prepare");
    ImGui::EndDisabled();
    // Stays last in the block: the lines above dereference s.plan, and nothing after the start
    // reads it again.
    if (prepare) workspace_create_start(s, services.spawn);
  }
  if (ui::button(tr(l, "Open an existing working folder\u2026", "Abrir una carpeta de trabajo existente\u2026"),
                 "workspace-open-existing")) {
    // Proposes the current working folder, but the picked one goes straight to
    // workspace_open_start. Unlike the chooser further up, this does not pass through
    // workspace_folder_chosen.
    platform::FileDialogOptions o;
    if (s.working_folder) o.folder = *s.working_folder;
    if (auto p = run_dialog(page, services.pick_folder_dialog, o)) workspace_open_start(s, services.spawn, *p);
  }
}

// Needs s.workspace to be set, since the browse button dereferences it; workspace_page_ui calls
// this in the branch where it is.
void workspace_copy_actions_ui(WorkspacePage& page) {
  WorkspacePageState& s = page.state;
  const ui::Language l = page.window.language;
  // Stores the path of the raw copy as a request. workspace_page_browse_hand_over picks it up at
  // the end of the same frame, after the page has been drawn.
  if (ui::button(tr(l, "Browse / extract files", "Explorar / extraer archivos"), "workspace-browse"))
    page.browse_request = s.workspace->working_raw_path();
  // Both labels are held in variables because each is needed twice: its width decides whether the
  // button still fits on the row, before the button itself is drawn.
  const char* discard = tr(l, "Discard working copy\u2026", "Descartar copia de trabajo\u2026");
  const char* close = tr(l, "Close and keep working files", "Cerrar y conservar archivos de trabajo");
  ui::same_line_if_fits(ui::button_width(discard));
  // Sets a flag and deletes nothing. workspace_page_ui draws the question later in this frame and
  // keeps drawing it while the flag is set.
  if (ui::button(discard, "workspace-discard")) s.discard_confirm_open = true;
  ui::same_line_if_fits(ui::button_width(close));
  // Comes last because s.workspace may be gone afterwards. The caller tests it again before the
  // rebuild step, which dereferences it.
  if (ui::button(close, "workspace-close")) workspace_copy_close(s);
}

void workspace_partition_list(WorkspacePageState& s) {
  // The index is part of the id, so two partitions with the same text still are separate entries.
  // An empty list draws nothing and leaves the selection alone.
  for (std::size_t i = 0; i < s.partitions.size(); ++i)
    if (ui::combo_entry("workspace-partition-" + std::to_string(i), workspace_partition_entry(s.partitions[i]),
                        i == s.selected_partition))
      s.selected_partition = i;
}

void workspace_action_list(WorkspacePageState& s) {
  // The indexes 0 to 5 are the action numbers that workspace_step_edit_ui branches on. Adding or
  // reordering an action means changing the count here, the names and those branches together.
  for (std::size_t i = 0; i < 6; ++i)
    if (ui::combo_entry("workspace-action-" + std::to_string(i), workspace_action_name(i), i == s.selected_action))
      s.selected_action = i;
}

void workspace_format_list(WorkspacePageState& s) {
  for (std::size_t i = 0; i < 4; ++i) {
    // Turns the row number into the format, so the enum has to number its formats 0 to 3 without a
    // gap.
    const auto format = static_cast<imaging::ImageFormat>(i);
    // A pick goes through workspace_format_choose, whereas the two lists above assign their index
    // directly. Setting rebuild_format here instead would bypass whatever else that function keeps
    // in step.
    if (ui::combo_entry("workspace-format-" + std::to_string(i), workspace_format_label(format),
                        format == s.rebuild_format))
      workspace_format_choose(s, format);
  }
}

void workspace_step_edit_ui(WorkspacePage& page, float width) {
  WorkspacePageState& s = page.state;
  const ui::Language l = page.window.language;
  // Keeps the field between 200 and 520 wide with a margin of 20. A width of 400 gives 380, a
  // width of 1000 gives 520, and a width of 100 gives 80, which is raised to 200.
  const float field = std::max(200.0f, std::min(520.0f, width - 20.0f));
  ui::heading(tr(l, "2  ext4 journal recovery and editing", "2  Recuperación del journal y edición ext4"));
  // EndCombo belongs inside the if: ImGui expects it just when the combo is open.
  if (ui::combo_begin("workspace-partition", workspace_partition_preview(s), field)) {
    workspace_partition_list(s);
    ImGui::EndCombo();
  }
  if (ui::combo_begin("workspace-action", workspace_action_name(s.selected_action), field)) {
    workspace_action_list(s);
    ImGui::EndCombo();
  }
  // Read after the combo, so an action picked in this frame shows its own fields at once.
  const std::size_t a = s.selected_action;
  if (a == 0)
    ui::wrapped(
        "Replays a supported internal journal and recovers orphans. This is not a general filesystem repair. "
        "Unsupported journal formats are refused.");
  // Which inputs an action gets follows from its number: 1 and 5 have the path alone, 2 has path
  // and destination, 3 and 4 have destination and import file, and 0 has none.
  if (a == 1 || a == 2 || a == 5) {
    ui::label("Path inside ext4");
    text_field("workspace-edit-path", s.edit_path, field);
  }
  if (a >= 2 && a <= 4) {
    ui::label("Destination path inside ext4");
    text_field("workspace-edit-destination", s.edit_destination, field);
  }
  if (a == 3 || a == 4) {
    // A cancelled dialog leaves the import source as it was. No options are passed, so the dialog
    // has no filters and no starting folder from here.
    if (ui::button("Choose file to import\u2026", "workspace-choose-import"))
      if (auto p = run_dialog(page, page.window.services.open_file_dialog, {})) s.import_source = *p;
    workspace_path_label(s.import_source);
  }
  ImGui::BeginDisabled(!workspace_review_enabled(s));
  const bool review = ui::button(tr(l, "Review change\u2026", "Revisar cambio\u2026"), "workspace-review");
  ImGui::EndDisabled();
  // workspace_review_press gets no spawn. The thread starter is handed over later, with the answer
  // to the confirmation that appears while s.pending_edit is set.
  if (review) workspace_review_press(s);
}

// Needs s.workspace to be set: the budget line reads its decoded size without a test.
void workspace_step_rebuild_ui(WorkspacePage& page, float width) {
  WorkspacePageState& s = page.state;
  const ui::Language l = page.window.language;
  ui::heading(tr(l, "3  Build a new image", "3  Crear una imagen nueva"));
  if (ui::combo_begin("workspace-format", workspace_format_label(s.rebuild_format), std::min(260.0f, width))) {
    workspace_format_list(s);
    ImGui::EndCombo();
  }
  ui::label(workspace_rebuild_budget_line(s.workspace->decoded_bytes));
  small_text(
      "Conservative budget includes incompressible output and a reserve. Working files stay on their chosen drive.");
  if (ui::button(tr(l, "Choose new image\u2026", "Elegir imagen nueva\u2026"), "workspace-choose-output")) {
    // The cast carries the number over, so it holds while both types give a format the same
    // number. It is read after the combo, so the filter matches a format picked in this frame.
    const auto format = static_cast<page_parts::ImageFormat>(s.rebuild_format);
    platform::FileDialogOptions o;
    o.folder = folder_of(s.rebuild_output);
    o.proposed_name = page_parts::default_image_stem(page.window.services.wall_now);
    o.filters = {{"Disk image", {page_parts::image_format_filter_pattern(format)}}, {"All files", {"*"}}};
    if (auto p = run_dialog(page, page.window.services.save_file_dialog, o)) workspace_rebuild_output_choose(s, *p);
  }
  workspace_path_label(s.rebuild_output);
  // Evaluated after the chooser, so a newly chosen output can enable the button within the same
  // frame.
  ImGui::BeginDisabled(!workspace_rebuild_enabled(s));
  const bool build =
      ui::button(tr(l, "Build and verify new image", "Crear y verificar imagen nueva"), "workspace-rebuild");
  ImGui::EndDisabled();
  if (build) workspace_rebuild_start(s, page.window.services.spawn);
}

// A modal's answer this frame: none while it stays open.
std::optional<bool> workspace_discard_dialog(WorkspacePage& page) {
  const ui::Language l = page.window.language;
  // Escape counts as Cancel. It is answered before any drawing, so the dialog is absent from this
  // frame.
  if (escape_pressed()) return false;
  const char* title_text = tr(l, "Discard working copy?", "¿Descartar copia de trabajo?");
  // The same string must go to IsPopupOpen, OpenPopup and BeginPopupModal, because ImGui finds the
  // popup by it.
  const std::string title = ui::widget_label(title_text, kDiscardDialogId);
  // This runs on every frame while the question is open, so the popup is opened just when it is
  // not open yet; opening it each time would keep restarting it.
  if (!ImGui::IsPopupOpen(title.c_str())) ImGui::OpenPopup(title.c_str());
  std::optional<bool> answer;
  if (ImGui::BeginPopupModal(title.c_str(), nullptr, kModalFlags)) {
    record_modal(kDiscardDialogId, title_text);
    // A click outside is noted here but counts as Cancel further down, and just if neither button
    // answered in this frame.
    const bool outside = ui::modal_clicked_outside();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 480.0f);
    ui::coloured(title_text, ui::colour::kWarningText);
    ui::wrapped(
        "This permanently removes this raw working copy and its workspace manifest. The original archive and any "
        "rebuilt images remain.");
    if (page.state.workspace) ui::label(page.state.workspace->directory.string());
    ImGui::PopTextWrapPos();
    if (ui::cancel_button(tr(l, "Cancel", "Cancelar"), "discard-cancel")) answer = false;
    ImGui::SameLine();
    if (ui::button(tr(l, "Discard working copy", "Descartar copia de trabajo"), "discard-confirm")) answer = true;
    if (!answer && outside) answer = false;
    // Tests whether there is an answer, not which one: a false answer closes the popup as well.
    if (answer) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  return answer;
}

// Needs pending_edit to be set, as the description dereferences it. Otherwise it follows the same
// course as the discard question: Escape, Cancel or a click outside gives false, and an empty
// result means keep asking.
std::optional<bool> workspace_edit_confirm_dialog(WorkspacePage& page) {
  const ui::Language l = page.window.language;
  if (escape_pressed()) return false;
  const char* title_text = tr(l, "Confirm change to working copy", "Confirmar cambio en la copia de trabajo");
  const std::string title = ui::widget_label(title_text, kEditConfirmDialogId);
  if (!ImGui::IsPopupOpen(title.c_str())) ImGui::OpenPopup(title.c_str());
  std::optional<bool> answer;
  if (ImGui::BeginPopupModal(title.c_str(), nullptr, kModalFlags)) {
    record_modal(kEditConfirmDialogId, title_text);
    const bool outside = ui::modal_clicked_outside();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 480.0f);
    ui::coloured(title_text, ui::colour::kWarningText);
    ui::label(workspace_edit_description(*page.state.pending_edit));
    if (page.state.workspace) ui::label(page.state.workspace->working_raw_path().string());
    ui::wrapped(
        "Only this raw working copy changes. The original archive remains your backup. On failure, keep the working "
        "folder for recovery.");
    // The edit is a variant, and its Delete alternative gets an extra warning under the general
    // text.
    if (std::holds_alternative<workspace::Delete>(*page.state.pending_edit))
      ui::error_text("Deletion affects the working copy immediately.");
    ImGui::PopTextWrapPos();
    if (ui::cancel_button(tr(l, "Cancel", "Cancelar"), "edit-confirm-cancel")) answer = false;
    ImGui::SameLine();
    if (ui::button(tr(l, "Confirm change", "Confirmar cambio"), "edit-confirm-confirm")) answer = true;
    if (!answer && outside) answer = false;
    if (answer) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  return answer;
}

// Needs s.worker to be set, since its label is read without a test.
void workspace_activity_row(WorkspacePage& page, float width) {
  WorkspacePageState& s = page.state;
  const ui::Language l = page.window.language;
  // The spinner: a quarter arc turning once a second.
  const float r = 7.0f;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Keeps the fraction of the second and scales it to a full turn: at 3.25 s the fraction is 0.25
  // and the angle about 1.57, a quarter of the way round.
  const float t = static_cast<float>(std::fmod(ImGui::GetTime(), 1.0)) * 6.2831853f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The stroke spans 4.7 radians, about three quarters of a circle, and leaves a gap that makes
  // the turning visible.
  draw->PathArcTo(ImVec2(at.x + r, at.y + r + 2.0f), r, t, t + 4.7f, 16);
  draw->PathStroke(ui::colour::kAccent.u32(), 0, 2.0f);
  // Drawing through the draw list does not move the cursor, so this reserves the room, 18 by 18
  // for a radius of 7. Without it the label would land on the spinner.
  ImGui::Dummy(ImVec2(2 * r + 4.0f, 2 * r + 4.0f));
  ImGui::SameLine();
  ui::dimmed(s.worker->label);
  // An operation without a known fraction shows no bar; the spinner alone tells that it is
  // running.
  if (auto fraction = workspace_progress_fraction(s)) ImGui::ProgressBar(*fraction, ImVec2(std::min(width, 520.0f), 0));
  if (ui::cancel_button(tr(l, "Cancel operation", "Cancelar operación"), "workspace-cancel-operation"))
    workspace_cancel_pending(s);
  if (s.workspace) ui::label("Working folder: " + s.workspace->directory.string());
}

}  // namespace

void workspace_page_ui(WorkspacePage& page, float width) {
  WorkspacePageState& s = page.state;
  const ui::Language l = page.window.language;
  // Polled before anything is drawn, so a worker that has finished can give way to the steps in
  // this same frame.
  workspace_worker_poll(s);
  // The matching pop is at the end of the function, so an early return in between would leave the
  // wrap position on ImGui's stack.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(200.0f, width - 10.0f));
  ui::wrapped(tr(l, "Work on a separate raw copy, then save a new image. The original archive stays unchanged.",
                 "Trabaje en una copia sin comprimir y guarde una imagen nueva. El archivo original no cambia."));
  // While a worker exists the steps are not drawn, so none of their buttons can start a second
  // operation.
  if (!s.worker) {
    if (!s.workspace) {
      workspace_step_source_ui(page);
    } else {
      ui::label("Working copy: " + s.workspace->directory.string());
      small_text("Original: " + s.workspace->source.string());
      workspace_copy_actions_ui(page);
      ImGui::Separator();
      workspace_step_edit_ui(page, width);
      ImGui::Separator();
      // Tested again because the close button in the actions row may have ended the workspace
      // during this frame.
      if (s.workspace) workspace_step_rebuild_ui(page, width);
    }
    if (page.dialog_unavailable) ui::error_text(*page.dialog_unavailable);
    // The questions come after the steps, so a press on a button above opens its dialog in the
    // same frame.
    if (s.discard_confirm_open) {
      // The if asks whether an answer was given; the dereferenced value then tells confirm from
      // cancel. Both are passed on, since a refusal also has to end the question.
      if (auto answer = workspace_discard_dialog(page))
        workspace_discard_answer(s, page.window.services.spawn, *answer);
    }
    if (s.pending_edit) {
      if (auto answer = workspace_edit_confirm_dialog(page))
        workspace_edit_confirm_answer(s, page.window.services.spawn, *answer);
    }
    if (s.status) {
      ImGui::Separator();
      ui::wrapped(*s.status);
    }
    workspace_page_browse_hand_over(page);
  } else {
    workspace_activity_row(page, width);
  }
  ImGui::PopTextWrapPos();
}

}  // namespace morva::workspace_page
