// The saved transfers on the page: the tab row, the pending list with its
// entries, and the window that confirms a removal.
#include <imgui.h>

#include "ssh_page/page_ui.hpp"
#include "ssh_page/saved_transfers.hpp"
#include "ssh_page/saved_transfers_ui.hpp"
#include "ui/text_field.hpp"

namespace morva::ssh_page {
namespace {

using ui::tr;

constexpr const char* kRemovalWindow = "ssh-remove-state-window";
constexpr const char* kDiscardWindow = "ssh-discard-window";
constexpr const char* kLeftoverWindow = "ssh-leftover-window";

// The width is the text's own plus 8 pixels: a Selectable given width 0 would take the rest of the
// row and leave no room for a second tab after SameLine. The rectangle recorded afterwards is that
// of the last item, so no other widget may come between the Selectable and the record.
bool tab(std::string_view id, std::string_view text, bool selected, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const bool clicked = ImGui::Selectable(ui::widget_label(text, id).c_str(), selected, 0, ImVec2(size.x + 8, 0));
  ImGui::EndDisabled();
  ui::record_item(ui::DrawnItem{std::string(id), "selectable", std::string(text), enabled, selected,
                                ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  return clicked && enabled;
}

// A dialog window placed as the page's dialogs are, recorded under `id`;
// `body` draws its content unless Escape closes it (`close`).
template <typename Body, typename Close>
void dialog_window(const char* id, const char* title, Body body, Close close) {
  const std::string label = ui::widget_label(title, id);
  ssh_dialog_place_next();
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse;
  // Begin returns false for a collapsed or fully clipped window, yet ImGui still requires the
  // matching End, which is why End stands outside this branch.
  if (ImGui::Begin(label.c_str(), nullptr, flags)) {
    ssh_dialog_keep_inside();
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    ui::record_item(ui::DrawnItem{id, "modal", title, true, false, pos, ImVec2(pos.x + size.x, pos.y + size.y)});
    // On Escape `close` runs in place of `body`, so content that reads the state just cleared is
    // not drawn in that frame.
    if (escape_pressed())
      close();
    else
      body();
  }
  ImGui::End();
}

// Wraps at 460 pixels from the cursor. The dialogs resize to their content, so the text needs a
// fixed width of its own rather than one taken from the window.
void wrapped_note(std::string_view text) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460.0f);
  ui::wrapped(text);
  ImGui::PopTextWrapPos();
}

// Seconds since 1970 from the page's clock service when one is set, else from the system. A
// negative time, which std::time also returns on failure, becomes 0, because the cast to unsigned
// would turn it into an enormous number and distort the ages.
std::uint64_t wall_seconds(const SshPage& page) {
  const std::time_t now = page.window.services.wall_now ? page.window.services.wall_now() : std::time(nullptr);
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

void ssh_pending_tabs(SshPage& page, ui::Language l, bool busy) {
  const bool enabled = !busy && !speed_running(page.speed);
  // A click on this tab starts a new scan even when the list is already showing.
  if (tab("ssh-tab-pending", ssh_pending_tab_label(l, page.saved_transfers.size()), page.show_pending, enabled)) {
    page.show_pending = true;
    ssh_saved_transfers_scan_start(page);
  }
  // Tested after the first tab has handled its click, so "New transfer" appears in the same frame
  // in which the list opens.
  if (page.show_pending) {
    ImGui::SameLine();
    ImGui::PushID("ssh-tab-new-scope");
    if (tab("ssh-tab-new", tr(l, "New transfer", "Nueva transferencia"), !page.show_pending, enabled))
      page.show_pending = false;
    ImGui::PopID();
  }
}

// Draws one entry and only reports the clicked action, leaving it to the caller to act. What it
// changes on the page itself is the secret in the connection form and that secret's visibility
// flag.
EntryAction saved_transfer_entry_body(const SavedTransferEntryRow& row, SshPage& page, ui::Language l,
                                      std::size_t index) {
  const std::string n = std::to_string(index);
  // The secret field and all three buttons need an empty worker slot. Resume also needs a
  // resumable entry, whereas Discard and Remove state do not, so an entry that shows an error can
  // still be cleared away.
  const bool free_slot = !page.worker.has_value();
  ui::label(row.identifier);
  // Gives the item recorded last an id with the row's index, such as "saved-id-2" for the third
  // entry. This must directly follow the label, or another item would be renamed; without a
  // current record nothing happens.
  if (auto* rec = ui::current_record(); rec && !rec->items.empty()) rec->items.back().id = "saved-id-" + n;
  if (row.second_line) small_text(*row.second_line);
  if (row.endpoint) {
    ui::wrapped(*row.endpoint + " \u00b7 " + row.detail.value_or(""));
    if (auto* rec = ui::current_record(); rec && !rec->items.empty()) rec->items.back().id = "saved-endpoint-" + n;
    if (row.journal_activity) small_text("Journal activity: " + *row.journal_activity);
  }
  if (row.endpoint && row.resumable) {
    // The rows have no secret of their own: every one edits the page's single connection form, so
    // a password typed in one entry also appears in the other entries that sign in with a
    // password.
    ConnectionForm& f = page.form;
    // The field and its eye follow the label where they fit, else below it.
    constexpr float kFieldWidth = 200.0f, kEyeWidth = 26.0f;
    if (row.password_auth) {
      ui::label(tr(l, "Password (session only)", "Contraseña (solo sesión)"));
      ui::same_line_if_fits(kFieldWidth);
      ui::text_field("saved-password-" + n, &f.password, {"", kFieldWidth, free_slot, true, f.show_password});
      ui::same_line_if_fits(kEyeWidth);
      secret_visibility_toggle("saved-password-eye-" + n, l, &f.show_password);
    } else {
      ui::label(tr(l, "Key passphrase (session only)", "Frase de clave (solo sesión)"));
      ui::same_line_if_fits(kFieldWidth);
      ui::text_field("saved-passphrase-" + n, &f.passphrase, {"", kFieldWidth, free_slot, true, f.show_passphrase});
      ui::same_line_if_fits(kEyeWidth);
      secret_visibility_toggle("saved-passphrase-eye-" + n, l, &f.show_passphrase);
    }
  }
  if (row.error) ui::error_text(*row.error);
  EntryAction action = EntryAction::None;
  ImGui::BeginDisabled(!(free_slot && row.resumable));
  if (ui::button(tr(l, "Resume", "Reanudar"), "saved-resume-" + n)) action = EntryAction::Resume;
  ImGui::EndDisabled();
  const char* discard = tr(l, "Discard\u2026", "Descartar\u2026");
  const char* remove = tr(l, "Remove state\u2026", "Eliminar estado\u2026");
  // The width of the button about to be drawn decides whether it stays on this line, so in a
  // narrow column the buttons move to the next line instead of being clipped.
  ui::same_line_if_fits(ui::button_width(discard));
  ImGui::BeginDisabled(!free_slot);
  if (ui::button(discard, "saved-discard-" + n)) action = EntryAction::Discard;
  ui::same_line_if_fits(ui::button_width(remove));
  if (ui::button(remove, "saved-remove-" + n)) action = EntryAction::Remove;
  ImGui::EndDisabled();
  return action;
}

std::optional<std::string> ssh_saved_transfer_rows(SshPage& page, ui::Language l, float width) {
  std::optional<std::string> resume;
  // Read once, so that all rows of a frame measure their age against the same moment.
  const std::uint64_t now = wall_seconds(page);
  const std::size_t shown = std::min(page.saved_transfers.size(), kSavedTransfersShown);
  std::optional<std::string> removal;
  for (std::size_t i = 0; i < shown; ++i) {
    // A reference into the page's list, so nothing in this loop may change that vector. Clicks
    // therefore only copy the entry's name: the windows opened by it act later, and Resume is
    // handed back to the caller.
    const transfer::PendingTransfer& entry = page.saved_transfers[i];
    const SavedTransferEntryRow row = saved_transfer_entry_row(entry, now);
    ImGui::PushID(static_cast<int>(i));
    EntryAction action = EntryAction::None;
    ui::framed_group(
        width, [&] { action = saved_transfer_entry_body(row, page, l, i); }, 6.0f);
    ImGui::PopID();
    if (action == EntryAction::Resume) resume = entry.name;
    if (action == EntryAction::Remove) removal = entry.name;
    if (action == EntryAction::Discard) page.pending_discard = entry.name;
  }
  if (removal) page.pending_removal = removal;
  return resume;
}

std::optional<std::string> ssh_pending_list_ui(SshPage& page, ui::Language l, float width) {
  ImGui::BeginDisabled(page.worker.has_value());
  if (ui::button(tr(l, "Refresh pending list", "Actualizar pendientes"), "ssh-refresh-pending"))
    ssh_saved_transfers_scan_start(page);
  ImGui::EndDisabled();
  if (page.saved_transfers_error) ui::error_text(*page.saved_transfers_error);
  std::optional<std::string> resume;
  // Leaves 40 pixels below the list for the count line, but never makes the list lower than 120:
  // with 500 available it gets 460, with 100 it gets 120 rather than 60.
  const float list_height = std::max(120.0f, ImGui::GetContentRegionAvail().y - 40.0f);
  if (ImGui::BeginChild("ssh-saved-transfers", ImVec2(width, list_height), false)) {
    resume = ssh_saved_transfer_rows(page, l, std::max(40.0f, width - 16.0f));
  }
  ImGui::EndChild();
  // Drawn after EndChild, outside the scrolling area, so the count stays in view wherever the list
  // is scrolled.
  if (auto line = saved_transfers_shown_line(l, page.saved_transfers.size())) {
    ui::label(*line);
    if (auto* rec = ui::current_record(); rec && !rec->items.empty()) rec->items.back().id = "saved-shown-line";
  }
  return resume;
}

void ssh_remove_state_body(SshPage& page, ui::Language l) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460.0f);
  ui::wrapped(ssh_remove_state_note(page, l));
  ImGui::PopTextWrapPos();
  ssh_remove_state_buttons(page, l);
}

void ssh_remove_state_buttons(SshPage& page, ui::Language l) {
  if (ui::button(tr(l, "Remove state", "Eliminar estado"), "remove-state-confirm")) {
    ssh_remove_state_confirmed(page);
    // The confirmed call has already closed the window by clearing `pending_removal`, so the
    // Cancel button is not drawn any more in this frame.
    return;
  }
  ImGui::SameLine();
  if (ui::cancel_button(tr(l, "Cancel", "Cancelar"), "remove-state-cancel")) page.pending_removal.reset();
}

void ssh_remove_state_window_ui(SshPage& page, ui::Language l) {
  // `pending_removal` is both the name of the entry and the open state of the window: setting it
  // opens the window, and resetting it closes the window without touching the saved state.
  if (!page.pending_removal) return;
  dialog_window(
      kRemovalWindow, tr(l, "Remove saved transfer state?", "¿Eliminar estado de transferencia guardado?"),
      [&] { ssh_remove_state_body(page, l); }, [&] { page.pending_removal.reset(); });
}

}  // namespace morva::ssh_page

namespace morva::ssh_page {

namespace {

// A confirmation: its note and two buttons, the first acting, the second (in
// the cancel style) closing it as Escape does.
struct Confirmation {
  const char* id;
  const char* title;
  // Owned, unlike the other texts, because the leftover window joins it from a path and a
  // sentence; the plain pointers must stay valid until the window has been drawn.
  std::string note;
  const char* act;
  const char* act_id;
  const char* keep;
  const char* keep_id;
};

// `close` is used twice, for Escape and for the second button, so both ways out do the same. `act`
// has to close the window itself, since `close` is not called after it.
template <typename Act, typename Close>
void confirmation_window_ui(const Confirmation& c, Act act, Close close) {
  dialog_window(
      c.id, c.title,
      [&] {
        wrapped_note(c.note);
        if (ui::button(c.act, c.act_id)) {
          act();
          return;
        }
        ImGui::SameLine();
        if (ui::cancel_button(c.keep, c.keep_id)) close();
      },
      close);
}

}  // namespace

void ssh_discard_window_ui(SshPage& page, ui::Language l) {
  if (!page.pending_discard) return;
  const Confirmation c{
      kDiscardWindow,
      tr(l, "Discard saved transfer?", "¿Descartar la transferencia guardada?"),
      tr(l,
         "Discard removes what this transfer left: its partial image, its temporary files, the staging of an image "
         "replacement and its saved state. An image set already published, and data already written to a disk, "
         "stay.",
         "Descartar elimina lo que dejó esta transferencia: su imagen parcial, sus archivos temporales, la "
         "preparación de un reemplazo de imagen y su estado guardado. Un conjunto de imágenes ya publicado y los "
         "datos ya escritos en un disco se conservan."),
      tr(l, "Discard", "Descartar"),
      "discard-confirm",
      tr(l, "Cancel", "Cancelar"),
      "discard-cancel"};
  confirmation_window_ui(c, [&] { ssh_discard_confirmed(page); }, [&] { page.pending_discard.reset(); });
}

void ssh_leftover_window_ui(SshPage& page, ui::Language l) {
  if (!page.leftover_incomplete) return;
  // The path is copied into the note before the window is drawn, so a button may reset
  // `leftover_incomplete` while the note is still in use.
  const Confirmation c{
      kLeftoverWindow,
      tr(l, "Delete leftover file?", "¿Eliminar el archivo sobrante?"),
      page.leftover_incomplete->path.string() +
          tr(l,
             " was left by an interrupted transfer, and no saved transfer uses it. Delete it to start the transfer "
             "again.",
             " quedó de una transferencia interrumpida y ninguna transferencia guardada lo usa. Elimínelo para "
             "iniciar la transferencia de nuevo."),
      tr(l, "Delete", "Eliminar"),
      "leftover-delete",
      tr(l, "Keep", "Conservar"),
      "leftover-keep"};
  confirmation_window_ui(c, [&] { ssh_leftover_delete_confirmed(page); }, [&] { page.leftover_incomplete.reset(); });
}

}  // namespace morva::ssh_page
