/*
 * Draws both dialogs anew each frame from the state in their slots. A modal host opens the popup
 * while its slot is set, calls the content function, and clears the slot once there is an answer,
 * so it has to be called every frame. The content functions edit the dialog in place through the
 * rules in disk_edit_dialogs.cpp and report a button press as their return value. Escape and
 * outside clicks are handled by the hosts alone.
 */
#include <imgui.h>
#include <imgui_stdlib.h>

#include "disk_edit/disk_edit_dialogs.hpp"
#include "ui/widgets.hpp"

namespace morva::page_parts {
namespace {

constexpr float kDialogTextWidth = 520.0f;

// Either key source is enough. The false argument turns off key repeat, so holding Escape counts
// once for ImGui.
bool escape_pressed() {
  return ui::frame_keys().escape || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

// Position and size are those of the current ImGui window, so this has to be called between
// BeginPopupModal and EndPopup.
void record_modal(const char* id, std::string_view title) {
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  ui::record_item(
      ui::DrawnItem{id, "modal", std::string(title), true, false, pos, ImVec2(pos.x + size.x, pos.y + size.y)});
}

// The recorded state and rectangle belong to the last item drawn, so nothing may be drawn between
// the input and its recording.
void text_field(const char* id, std::string& value) {
  const std::string label = ui::widget_label("", id);
  ImGui::SetNextItemWidth(kDialogTextWidth - 20.0f);
  ImGui::InputText(label.c_str(), &value);
  ui::record_item(
      ui::DrawnItem{id, "input", value, ui::item_enabled(), false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

// A chooser of the services; nothing when there is none, it was cancelled or
// it could not be shown.
std::optional<std::filesystem::path> choose(const FileDialog& dialog, platform::FileDialogOptions options) {
  if (!dialog) return std::nullopt;
  options.title = "Morva Clone";
  auto chosen = dialog(options);
  // The outer test catches a chooser that failed, the inner one a chooser that returned no path.
  if (!chosen || !*chosen) return std::nullopt;
  return **chosen;
}

void disk_ext4_edit_header_ui(const DiskExt4EditDialog& d, ui::Language l) {
  ui::heading(tr(l, "ext4 journal recovery and editing", "Recuperación del journal y edición ext4"));
  ui::label(disk_ext4_edit_disk_line(d.disk));
  ImGui::NewLine();
  ui::label(disk_ext4_edit_partition_line(d));
  ui::error_text(
      "This writes the selected disk. It must be offline/unmounted and pass destination safety checks. A verified "
      "backup is created before filesystem changes.");
}

void disk_ext4_edit_actions_ui(DiskExt4EditDialog& d, ui::Language l, const AppServices& services) {
  // The choices are locked during review, so the operation built at Confirm comes from the same
  // values the user reviewed. Back is drawn outside this block and stays usable.
  ImGui::BeginDisabled(d.review);
  if (ui::combo_begin("disk-ext4-action", kDiskExt4ActionLabels[d.action], 260.0f)) {
    // A pick changes d.action at once, so the fields below already match the new action in this
    // frame.
    for (std::size_t i = 0; i < 6; ++i)
      if (ui::combo_entry("disk-ext4-action-" + std::to_string(i), kDiskExt4ActionLabels[i], i == d.action))
        d.action = i;
    ImGui::EndCombo();
  }
  if (d.action == 0)
    ui::wrapped(
        "Only supported internal journal replay and orphan recovery are available. This is not general filesystem "
        "repair.");
  // These conditions mirror the paths that disk_ext4_edit_build_operation reads: the first path
  // for actions 1, 2 and 5, the second for 2, 3 and 4. A rename therefore shows both fields.
  if (d.action == 1 || d.action == 2 || d.action == 5) {
    ui::label("Path inside ext4");
    text_field("disk-ext4-first-path", d.first_path);
  }
  if (d.action >= 2 && d.action <= 4) {
    ui::label("Destination path inside ext4");
    text_field("disk-ext4-second-path", d.second_path);
  }
  if (d.action == 3 || d.action == 4) {
    // Cancelling the chooser keeps the file chosen before, and switching to another action does
    // not clear it either.
    if (ui::button("Choose source file\u2026", "disk-ext4-choose-source"))
      if (auto p = choose(services.open_file_dialog, {})) d.source_file = *p;
    if (d.source_file) ui::dimmed(d.source_file->string());
  }
  if (ui::button(tr(l, "Choose partition-backup folder\u2026", "Elegir carpeta de copia de seguridad\u2026"),
                 "disk-ext4-choose-backup"))
    if (auto p = choose(services.pick_folder_dialog, {})) d.backup_folder = *p;
  ImGui::EndDisabled();
}

DialogOutcome disk_ext4_edit_buttons_ui(DiskExt4EditDialog& d, ui::Language l,
                                        std::optional<DiskExt4EditConfirmed>& confirmed) {
  DialogOutcome outcome = DialogOutcome::Open;
  if (ui::cancel_button(tr(l, "Cancel", "Cancelar"), "disk-ext4-cancel")) outcome = DialogOutcome::Cancelled;
  ImGui::SameLine();
  if (!d.review) {
    // Review stays disabled until a backup folder is chosen. The press is handled after
    // EndDisabled, so a change of state cannot unbalance the Begin and End calls.
    ImGui::BeginDisabled(!d.backup_folder);
    const bool review = ui::button(tr(l, "Review disk change", "Revisar cambio en disco"), "disk-ext4-review");
    ImGui::EndDisabled();
    if (review) disk_ext4_edit_review_press(d);
  } else {
    if (ui::button("Back", "disk-ext4-back")) disk_ext4_edit_back_press(d);
    ImGui::SameLine();
    if (ui::button(tr(l, "Confirm backup and disk change", "Confirmar copia y cambio en disco"), "disk-ext4-confirm")) {
      // When no request can be built the outcome stays Open, so the dialog remains on screen.
      if (auto request = disk_ext4_edit_confirm_press(d)) {
        confirmed = std::move(request);
        outcome = DialogOutcome::Confirmed;
      }
    }
  }
  return outcome;
}

}  // namespace

DialogOutcome disk_ext4_edit_review_ui(DiskExt4EditDialog& d, ui::Language l, const AppServices& services,
                                       std::optional<DiskExt4EditConfirmed>& confirmed) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kDialogTextWidth);
  disk_ext4_edit_header_ui(d, l);
  disk_ext4_edit_actions_ui(d, l, services);
  ui::label(disk_ext4_edit_budget_line(d));
  if (d.backup_folder) ui::dimmed(d.backup_folder->string());
  if (d.error) ui::error_text(*d.error);
  // The outcome is kept rather than returned at once, because the review note and the matching
  // PopTextWrapPos still have to follow.
  const DialogOutcome outcome = disk_ext4_edit_buttons_ui(d, l, confirmed);
  if (d.review)
    ui::wrapped(
        "Confirming authorizes this operation on the disk and the backup files in the chosen folder. Cancellation "
        "cannot undo writes already committed.");
  ImGui::PopTextWrapPos();
  return outcome;
}

// Returns None on frames without a button press, which the host takes as still undecided.
DeleteDecision disk_file_delete_confirm_ui(const DiskFileDeleteDialog& d, ui::Language l) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kDialogTextWidth);
  ui::heading(tr(l, "Permanently delete this file?", "¿Eliminar este archivo permanentemente?"));
  ui::error_text(tr(l, "This changes the disk immediately and cannot be undone.",
                    "Esto modifica el disco de inmediato y no se puede deshacer."));
  ui::label(disk_file_delete_disk_line(d.disk));
  ui::label(disk_file_delete_detail_line(d.disk));
  ui::label(disk_file_delete_partition_line(l, d.partition_number));
  ui::label(d.path);
  ImGui::PopTextWrapPos();
  DeleteDecision decision = DeleteDecision::None;
  if (ui::cancel_button(tr(l, "Cancel", "Cancelar"), "ext4-delete-cancel")) decision = DeleteDecision::Cancel;
  ImGui::SameLine();
  if (ui::button(tr(l, "Delete file", "Eliminar archivo"), "ext4-delete-confirm")) decision = DeleteDecision::Delete;
  return decision;
}

std::optional<DiskExt4EditConfirmed> disk_ext4_edit_modal_ui(std::optional<DiskExt4EditDialog>& slot, ui::Language l,
                                                             const AppServices& services) {
  if (!slot) return std::nullopt;
  // Escape is tested before any drawing, so it wins over a button pressed in the same frame and no
  // request is returned.
  if (escape_pressed()) {
    slot.reset();
    return std::nullopt;
  }
  const char* title_text = tr(l, "ext4 journal recovery and editing", "Recuperación del journal y edición ext4");
  const std::string title = ui::widget_label(title_text, kDiskExt4EditDialogId);
  // The set slot is what opens the popup; the test avoids opening it again on each frame.
  if (!ImGui::IsPopupOpen(title.c_str())) ImGui::OpenPopup(title.c_str());
  std::optional<DiskExt4EditConfirmed> confirmed;
  DialogOutcome outcome = DialogOutcome::Open;
  const ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::BeginPopupModal(title.c_str(), nullptr, flags)) {
    record_modal(kDiskExt4EditDialogId, title_text);
    // The action list's drop-down may reach past the dialog; a click on it is
    // not a click on the backdrop (which no window is hovered over).
    const bool outside = ui::modal_clicked_outside() && !ImGui::IsWindowHovered(ImGuiHoveredFlags_AnyWindow);
    outcome = disk_ext4_edit_review_ui(*slot, l, services, confirmed);
    // An outside click counts only when no button answered, so it cannot turn a confirmation into
    // a cancellation.
    if (outside && outcome == DialogOutcome::Open) outcome = DialogOutcome::Cancelled;
    // CloseCurrentPopup acts on the popup being drawn, so it has to come before EndPopup.
    if (outcome != DialogOutcome::Open) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  // The slot is cleared only after drawing, since the content works on the dialog inside it. The
  // confirmed request holds its own copies and outlives it.
  if (outcome != DialogOutcome::Open) slot.reset();
  return confirmed;
}

std::optional<DiskFileDeleteDialog> disk_file_delete_modal_ui(std::optional<DiskFileDeleteDialog>& slot,
                                                              ui::Language l) {
  if (!slot) return std::nullopt;
  if (escape_pressed()) {
    slot.reset();
    return std::nullopt;
  }
  const char* title_text = tr(l, "Permanently delete this file?", "¿Eliminar este archivo permanentemente?");
  const std::string title = ui::widget_label(title_text, kDiskFileDeleteDialogId);
  if (!ImGui::IsPopupOpen(title.c_str())) ImGui::OpenPopup(title.c_str());
  DeleteDecision decision = DeleteDecision::None;
  const ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::BeginPopupModal(title.c_str(), nullptr, flags)) {
    record_modal(kDiskFileDeleteDialogId, title_text);
    // This dialog has no drop-down that could reach past its edge, so the hover test of the edit
    // host is not needed.
    const bool outside = ui::modal_clicked_outside();
    decision = disk_file_delete_confirm_ui(*slot, l);
    if (outside && decision == DeleteDecision::None) decision = DeleteDecision::Cancel;
    if (decision != DeleteDecision::None) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  // Without a decision the slot is kept and the dialog is drawn again next frame.
  if (decision == DeleteDecision::None) return std::nullopt;
  std::optional<DiskFileDeleteDialog> answered;
  // The dialog is moved out before the reset destroys it. After Cancel the result stays empty, so
  // the caller sees a value only for a confirmed deletion.
  if (decision == DeleteDecision::Delete) answered = std::move(*slot);
  slot.reset();
  return answered;
}

}  // namespace morva::page_parts
