// The top of the browse page: the introduction, the disk refresh row, the
// framed header with the source choice, the busy row and the texts, the
// partition-table row, then the panes and what the frame asked for.
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "browse_page/browse_ui.hpp"
#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_texts.hpp"
#include "ui/operation_kind.hpp"
#include "ui/utf8_text.hpp"

namespace morva::browse_page {
namespace {

using ui::Language;

// Shown when a disk reports no model, so a disk at "/dev/sdb" without one reads "/dev/sdb · Disk".
constexpr const char* kDiskModelFallback = "Disk";
// header_row adds this same width to its estimate of the source row, so the combo box and the
// right alignment must keep sharing the one value.
constexpr float kDiskComboWidth = 260.0f;

std::string disk_title(const LocalDisk& disk) {
  return disk.path + " \u00b7 " + disk.model.value_or(kDiskModelFallback);
}

// Draws straight into the window's draw list, because the size here may differ from the current
// font's size. The draw list does not move the layout, so the Dummy of the measured extent
// reserves the space; without it the next widget would land on top of the text. A null font means
// the current one, and an empty colour means the style's text colour.
void sized_text(ImFont* font, float size, std::string_view text, std::optional<ui::Rgb> colour = std::nullopt) {
  ImFont* f = font ? font : ImGui::GetFont();
  // A string_view need not end in a null character, while the ImGui calls below read a C string.
  const std::string t(text);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 extent = f->CalcTextSizeA(size, FLT_MAX, 0.0f, t.c_str());
  ImGui::GetWindowDrawList()->AddText(f, size, pos, colour ? colour->u32() : ImGui::GetColorU32(ImGuiCol_Text),
                                      t.c_str());
  ImGui::Dummy(extent);
  ui::record_item(
      ui::DrawnItem{"", "text", t, true, false, pos, ImVec2(pos.x + extent.x, pos.y + extent.y), {}, colour, ""});
}

void refresh_row(BrowsePage& page, const BrowseShellView& view, BrowseShellRequests& requests) {
  const Language l = page.window.language;
  // A refresh is held back while the disk inventory is running or the application is busy with
  // something else.
  ImGui::BeginDisabled(view.inventory_running || view.app_busy);
  if (ui::button(tr(l, "Refresh disks", "Actualizar discos"), "browse-refresh-disks")) {
    // The choice is an index into the current list. After a refresh the same index could mean
    // another disk, so it is dropped together with the request.
    page.browse_disk_choice.reset();
    requests.refresh_disks = true;
  }
  ImGui::EndDisabled();
  if (view.inventory_running) {
    ImGui::SameLine();
    spinner("browse-inventory-spinner");
  }
  // The error sits behind two levels that can each be empty, so both are tested before the double
  // dereference.
  if (view.inventory_error && *view.inventory_error) ui::error_text(**view.inventory_error);
  ui::dimmed(tr(l, "All known local disks \u00b7 ext4, FAT and NTFS",
                "Todos los discos locales conocidos \u00b7 ext4, FAT y NTFS"));
}

void image_source_row(BrowsePage& page) {
  const Language l = page.window.language;
  ImGui::BeginDisabled(page.browse_worker.has_value());
  // The click is stored instead of acted on at once, so that EndDisabled is reached before the
  // early return below and the pair stays balanced.
  const bool clicked = ui::button(tr(l, "Change image…", "Cambiar imagen…"), "browse-change-image");
  ImGui::EndDisabled();
  if (!clicked || !page.window.services.open_file_dialog) return;
  platform::FileDialogOptions options;
  options.title = "Morva Clone";
  options.folder = "./images";
  // The dialog opens beside the current image. A bare name such as "disk.img" has no parent path,
  // so the default folder stays in place.
  if (page.browse_image_path && page.browse_image_path->has_parent_path())
    options.folder = page.browse_image_path->parent_path();
  options.filters = {{tr(l, "Disk images", "Imágenes de disco"), {"dd", "img", "gz", "zstd", "zst", "lz4"}}};
  // The result has three outcomes: a failure, whose message goes to the page's error text; a
  // success without a path, which leaves the page as it was; and a path, which is opened.
  auto chosen = page.window.services.open_file_dialog(options);
  if (!chosen) {
    page.browse_error = chosen.error().message();
    return;
  }
  if (*chosen) browse_open_image(page, **chosen);
}

void disk_source_row(BrowsePage& page, const BrowseShellView& view) {
  const Language l = page.window.language;
  // Stands in for a missing list, so that disks can be a plain reference and no copy of the real
  // list is made.
  static const std::vector<LocalDisk> none;
  const std::vector<LocalDisk>& disks = view.local_disks ? *view.local_disks : none;
  // The list can be shorter than when the choice was made. Index 3 with two disks left counts as
  // no choice, and the box shows its prompt again.
  const bool valid = page.browse_disk_choice && *page.browse_disk_choice < disks.size();
  const std::string closed =
      valid ? disk_title(disks[*page.browse_disk_choice]) : tr(l, "Select local disk…", "Seleccionar disco local…");
  if (ui::combo_begin("browse-local-disk", page_parts::text_ellipsize_middle(closed, 36), kDiskComboWidth)) {
    for (std::size_t i = 0; i < disks.size(); ++i) {
      const std::string row = disk_title(disks[i]) + " \u00b7 " + page_parts::format_byte_size(disks[i].size_bytes);
      // The row number goes into the id, so two disks with the same title remain separate entries.
      // An empty choice equals no index, so nothing is then marked as selected.
      if (ui::combo_entry("browse-local-disk-" + std::to_string(i), row, page.browse_disk_choice == i))
        page.browse_disk_choice = i;
    }
    ImGui::EndCombo();
  }
  const char* browse_text = tr(l, "Browse disk", "Explorar disco…");
  ui::same_line_if_fits(ui::button_width(browse_text));
  // Only the button is disabled while a worker runs; the combo box above still lets the user pick
  // the next disk.
  ImGui::BeginDisabled(page.browse_worker.has_value());
  const bool clicked = ui::button(browse_text, "browse-open-disk");
  ImGui::EndDisabled();
  // Read again: a click earlier in this frame may have started a worker.
  if (clicked && !page.browse_worker && page.browse_disk_choice && *page.browse_disk_choice < disks.size())
    browse_open_disk(page, LocalDisk(disks[*page.browse_disk_choice]));
}

// The title comes from the open image first, then the open disk, then the operation's own name.
// The source controls follow the operation instead, so they are present before anything has been
// opened.
void header_row(BrowsePage& page, const BrowseShellView& view, float width) {
  const Language l = page.window.language;
  const bool disk_op = page.window.operation == ui::OperationKind::BrowseDisk;
  if (page.browse_image_path) {
    const std::filesystem::path& path = *page.browse_image_path;
    const std::string name = path.filename().string();
    // A path ending in a separator has an empty filename, and a filename need not be valid UTF-8.
    // Both cases fall back to a fixed word, while the hover text still carries the whole path.
    const std::string title = name.empty() || !ui::utf8_valid(name) ? "Image" : name;
    sized_text(ui::fonts().pane_title, 17.0f, page_parts::text_ellipsize_middle(title, 52));
    ui::hover_text(path.string());
  } else if (page.browse_disk) {
    sized_text(ui::fonts().pane_title, 17.0f, page_parts::text_ellipsize_middle(disk_title(*page.browse_disk), 52));
  } else {
    ui::heading(ui::operation_kind_title(page.window.operation, l));
  }
  ImGui::SameLine();
  ui::coloured(tr(l, "Read only", "Solo lectura"), kReadOnlyBadge, false);
  // The source row sits right-aligned on the title's line when it fits
  // there, else on a line of its own.
  const float source_width = disk_op ? kDiskComboWidth + ImGui::GetStyle().ItemSpacing.x +
                                           ui::button_width(tr(l, "Browse disk", "Explorar disco…"))
                                     : ui::button_width(tr(l, "Change image…", "Cambiar imagen…"));
  // The cursor has to be on the title's line before line_room is asked, since the question is what
  // is left there. NewLine undoes this when the controls do not fit.
  ImGui::SameLine();
  if (source_width > ui::line_room()) {
    ImGui::NewLine();
  } else {
    // Places the controls so that they end 16 short of the width. With width 800, the cursor at
    // 200 and controls 300 wide, the gap is 284 and they start at 484, ending at 784. A negative
    // gap becomes zero, so they do not slide back over the title.
    const float right = ImGui::GetCursorPosX() + std::max(0.0f, width - 16.0f - ImGui::GetCursorPosX() - source_width);
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right));
  }
  if (disk_op)
    disk_source_row(page, view);
  else
    image_source_row(page);
}

void busy_row(BrowsePage& page) {
  const Language l = page.window.language;
  if (!page.browse_worker) return;
  spinner("browse-busy-spinner");
  ImGui::SameLine();
  ui::label(browse_busy_text(l, *page.browse_worker));
  ImGui::SameLine();
  // Cancelling only raises the worker's flag. The worker entry itself is left in place here, so
  // this row stays until other code clears it. The flag pointer can be null, in which case the
  // click does nothing.
  if (ui::cancel_button(tr(l, "Cancel", "Cancelar"), "browse-cancel") && page.browse_worker &&
      page.browse_worker->cancel)
    page.browse_worker->cancel->store(true);
}

// The folder line belongs to an image, and the hint appears only when neither an image nor a disk
// is open. The error and the notice are independent of each other and can both be shown.
void framed_body(BrowsePage& page, const BrowseShellView& view, float width) {
  const Language l = page.window.language;
  ui::framed_group(width, [&] {
    header_row(page, view, width);
    if (page.browse_image_path) {
      ui::label(page_parts::text_ellipsize_middle(page.browse_image_path->parent_path().string(), 90));
    } else if (!page.browse_disk) {
      ui::dimmed(tr(l, "Choose a source above to browse its partitions and files.",
                    "Elige un origen arriba para explorar sus particiones y archivos."));
    }
    busy_row(page);
    if (page.browse_error) {
      ui::error_text(tr(l, "Could not complete the action", "No se pudo completar la acción"));
      ui::error_text(*page.browse_error);
    }
    if (page.browse_notice) ui::wrapped(*page.browse_notice);
  });
}

void table_row(BrowsePage& page) {
  const Language l = page.window.language;
  // Nothing is drawn until a table kind is known. A known kind other than MBR or GPT is reported
  // as unrecognized.
  if (!page.browse_table_kind) return;
  const char* kind = *page.browse_table_kind == browse::TableKind::Mbr   ? "MBR"
                     : *page.browse_table_kind == browse::TableKind::Gpt ? "GPT"
                                                                         : tr(l, "Unrecognized", "No reconocida");
  ui::label(kind);
  ImGui::SameLine();
  // The size and the sector size are optional apart from the table kind, so a missing one is
  // printed as zero.
  ui::label(page_parts::format_byte_size(page.browse_image_bytes.value_or(0)) + " \u00b7 " +
            std::to_string(page.browse_sector_bytes.value_or(0)));
  ImGui::SameLine();
  ui::dimmed(tr(l, "bytes per sector", "bytes por sector"));
}

// The pushed style values stay in force while content runs, and code inside the pane can read them
// back from the style; browse_files_pane does so for its height. Each push needs its pop after
// EndChild, which ImGui expects whatever BeginChild returned.
template <typename F>
void pane_frame(const char* id, float width, float height, float margin, F content) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kPaneFill.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  // A child window without a border ignores WindowPadding unless this flag is set, and the margin
  // would then be lost.
  ImGui::BeginChild(id, ImVec2(width, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  content();
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

// The disk ext4 edit dialog and the delete confirmation, in their modals; a
// confirmed request starts its worker.
void disk_dialogs_ui(BrowsePage& page) {
  const Language l = page.window.language;
  if (auto confirmed = page_parts::disk_ext4_edit_modal_ui(page.disk_ext4_edit_dialog, l, page.window.services)) {
    // The dialog's answer is wrapped as a general request and unpacked again by type, so the
    // builder must return exactly the DiskExt4Edit alternative. The delete branch below depends on
    // its own alternative in the same way.
    browse::BrowserRequest request = page_parts::disk_ext4_edit_browser_request(*confirmed);
    browse_disk_edit_confirmed(page, std::get<browse::BrowserRequest::DiskExt4Edit>(std::move(request.value)));
  }
  if (auto confirmed = page_parts::disk_file_delete_modal_ui(page.disk_delete_dialog, l)) {
    browse::BrowserRequest request = page_parts::disk_file_delete_browser_request(*confirmed);
    browse_disk_delete_confirmed(page, std::get<browse::BrowserRequest::DeleteDiskFile>(std::move(request.value)));
  }
}

}  // namespace

// Draws an open arc whose start angle follows ImGui's clock, so no state is kept between frames.
// At 6 radians a second a turn takes a little over one second. The id is only recorded and is not
// an ImGui id.
void spinner(std::string_view id) {
  const float radius = 7.0f;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetTextLineHeight();
  // Reserves a box 16 wide and one text line high, so that a label placed after it with SameLine
  // lines up.
  ImGui::Dummy(ImVec2(radius * 2 + 2, h));
  const ImVec2 centre(pos.x + radius + 1, pos.y + h * 0.5f);
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathClear();
  // Seventeen points make sixteen straight pieces over 4.5 radians, roughly 258 degrees, which
  // leaves the gap that makes the turning visible.
  for (int i = 0; i <= 16; ++i) {
    const float a = start + static_cast<float>(i) / 16.0f * 4.5f;
    draw->PathLineTo(ImVec2(centre.x + std::cos(a) * radius, centre.y + std::sin(a) * radius));
  }
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
  ui::record_item(
      ui::DrawnItem{std::string(id), "spinner", "", true, false, pos, ImVec2(pos.x + radius * 2 + 2, pos.y + h)});
}

// The page works on its own state directly, but what the shell has to do is only noted in the
// returned requests, which the refresh row and the recovery prompt receive by reference.
BrowseShellRequests browse_page_setup_ui(BrowsePage& page, const BrowseShellView& view, float width) {
  BrowseShellRequests requests;
  const Language l = page.window.language;
  ui::wrapped(tr(l, "Browse files using the internal read-only filesystem reader.",
                 "Explora archivos con el lector interno de sistemas de archivos de solo lectura."));
  if (page.window.operation == ui::OperationKind::BrowseDisk) refresh_row(page, view, requests);
  // Ctrl+L enters the address bar's edit mode while a partition is listed.
  const ImGuiIO& io = ImGui::GetIO();
  if (!page.browse_address_editing && page.browse_partition && io.KeyCtrl && ImGui::IsKeyPressed(kGlfwKeyL, false))
    browse_address_edit_begin(page);
  framed_body(page, view, width - 4.0f);
  table_row(page);
  // Worked out after the header, where the source can change, and then handed to both the files
  // pane and the recovery prompt so that they judge the disk alike within a frame.
  const bool disk_eligible = browse_disk_eligible(page);
  const float height = std::clamp(ImGui::GetContentRegionAvail().y, 240.0f, 440.0f);
  // Takes off the partitions pane, the gap between the panes and a margin of 4: a width of 900
  // leaves 698. Below 402 the floor of 200 applies.
  const float files_width = std::max(200.0f, width - 190.0f - 8.0f - 4.0f);
  pane_frame("browse-partitions-pane", 190.0f, height, 8.0f,
             [&] { browse_partitions_pane(page, 190.0f - 16.0f, height - 16.0f); });
  ImGui::SameLine(0.0f, 8.0f);
  pane_frame("browse-files-pane", files_width, height, 10.0f,
             [&] { browse_files_pane(page, files_width - 20.0f, height - 20.0f, disk_eligible); });
  // The toolbar and the context menu only store an entry action. It runs here, after the panes
  // have finished reading the listing they were drawing.
  browse_folder_request_run(page);
  browse_entry_action_run(page);
  ext4_recovery_prompt_ui(page, disk_eligible, requests);
  disk_dialogs_ui(page);
  return requests;
}

}  // namespace morva::browse_page
