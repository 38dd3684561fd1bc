#include "browse_page/browse_rules.hpp"

#include <algorithm>
#include <utility>

#include "browse/extraction.hpp"
#include "core/utf8.hpp"
#include "disk_list/disk_texts.hpp"

namespace morva::browse_page {
namespace {

using browse::BrowserRequest;
using browse::EntryKind;
using Tag = browse::FilesystemKind::Tag;
using ui::Language;

constexpr std::uint64_t kClipboardBudgetLast = kClipboardBytesMax - 1;  // 2^31 - 1

// An opener's refusal: its own reason is the page's error.
void disk_dialog_refusal_show(BrowsePage& page, const Status& opened) {
  if (!opened) page.browse_error = opened.error().message();
}

// The start of every entry-action and disk worker: messages cleared, the
// worker stored or the start error shown.
void action_worker_start(BrowsePage& page, browse::BrowseTarget target, BrowserRequest request) {
  page.browse_error.reset();
  page.browse_notice.reset();
  auto started = browser_worker_spawn(page, std::move(target), std::move(request));
  if (started)
    page.browse_worker.emplace(std::move(*started));
  else
    page.browse_error = started.error().message();
}

// The destination of an extraction from the folder-pick or the save dialog;
// none when cancelled or when no dialog could be shown (the error is then shown).
std::optional<std::filesystem::path> extract_destination(BrowsePage& page, const std::string& name) {
  const browse::BrowseEntry* entry = nullptr;
  for (const auto& e : page.browse_entries)
    if (e.name == name) entry = &e;
  const bool folder = entry && entry->kind == EntryKind::Folder;
  const page_parts::FileDialog& dialog =
      folder ? page.window.services.pick_folder_dialog : page.window.services.save_file_dialog;
  if (!dialog) return std::nullopt;
  platform::FileDialogOptions options;
  options.title = "Morva Clone";
  if (!folder) options.proposed_name = name;
  auto chosen = dialog(options);
  if (!chosen) {
    page.browse_error = chosen.error().message();
    return std::nullopt;
  }
  if (!*chosen) return std::nullopt;
  return folder ? **chosen / name : **chosen;
}

}  // namespace

Result<std::string> browse_folder_path_normalize(std::string_view typed) {
  if (typed.size() > kTypedPathBytesMax) return fail(ErrorKind::InvalidInput, "directory path exceeds the size limit");
  if (typed.find('\0') != std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "directory path contains a NUL character");
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= typed.size()) {
    std::size_t end = typed.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = typed.size();
    const std::string_view c = typed.substr(start, end - start);
    start = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (kept.empty()) return fail(ErrorKind::InvalidInput, "path escapes the image root");
      kept.pop_back();
      continue;
    }
    if (c.find(':') != std::string_view::npos)
      return fail(ErrorKind::InvalidInput, "directory path contains an unsupported component");
    if (kept.size() == kTypedPathComponentsMax)
      return fail(ErrorKind::InvalidInput, "directory path exceeds the component limit");
    kept.push_back(c);
  }
  if (kept.empty()) return std::string("/");
  std::string out;
  for (const auto c : kept) {
    out += '/';
    out += c;
  }
  return out;
}

std::string browse_entry_full_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += '/';
  out += name;
  return out;
}

std::vector<BreadcrumbSegment> browse_breadcrumb_segments(std::string_view folder) {
  std::vector<BreadcrumbSegment> out{{"/", "/"}};
  std::string target;
  std::size_t start = 0;
  while (start <= folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    const std::string_view c = folder.substr(start, end - start);
    start = end + 1;
    if (c.empty()) continue;
    target += '/';
    target += c;
    out.push_back({std::string(c), target});
  }
  return out;
}

BreadcrumbLayout browse_breadcrumb_layout(std::string_view folder, const BreadcrumbMetrics& m) {
  BreadcrumbLayout out;
  out.segments = browse_breadcrumb_segments(folder);
  const std::size_t n = out.segments.size();
  out.separator_width = m.text_width("\u203a") + 2 * m.item_spacing;
  out.overflow_width = m.text_width("\u2026") + 2 * m.button_padding + 16 + out.separator_width;
  std::vector<float> widths;
  for (const auto& s : out.segments) widths.push_back(m.text_width(s.label) + 2 * m.button_padding);
  auto needed = [&](std::size_t first) {
    float sum = first > 0 ? out.overflow_width : 0.0f;
    for (std::size_t i = first; i < n; ++i) sum += widths[i];
    return sum + static_cast<float>(n - first - 1) * out.separator_width;
  };
  while (n - out.first_visible > 1 && m.available < needed(out.first_visible)) ++out.first_visible;
  const std::string& last = out.segments.back().label;
  const float room = m.available - (out.first_visible > 0 ? out.overflow_width : 0.0f) - 2 * m.button_padding;
  out.last_label = last;
  if (m.text_width(last) > room) {
    // Characters taken from the end, one at a time, while "…" and them fit.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < last.size(); ++i)
      if ((static_cast<unsigned char>(last[i]) & 0xC0) != 0x80) starts.push_back(i);
    std::string taken;
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
      std::string candidate = last.substr(*it);
      if (m.text_width("\u2026" + candidate) > room) break;
      taken = std::move(candidate);
    }
    out.last_label = "\u2026" + taken;
  }
  for (std::size_t i = out.first_visible; i-- > 0;) out.hidden_targets.push_back(out.segments[i].target);
  return out;
}

const browse::BrowsePartition* browse_listed_partition(const BrowsePage& page) {
  if (!page.browse_partition) return nullptr;
  for (const auto& p : page.browse_partitions)
    if (p.index == *page.browse_partition) return &p;
  return nullptr;
}

const browse::BrowseEntry* browse_selected(const BrowsePage& page) {
  if (!page.browse_selected_entry) return nullptr;
  for (const auto& e : page.browse_entries)
    if (e.name == *page.browse_selected_entry) return &e;
  return nullptr;
}

ToolbarEnabled browse_toolbar_enabled(const BrowsePage& page, bool disk_eligible) {
  ToolbarEnabled t;
  const bool idle = !page.browse_worker;
  const browse::BrowseEntry* selected = browse_selected(page);
  const browse::BrowsePartition* listed = browse_listed_partition(page);
  const bool eligible_disk = page.browse_disk && disk_eligible;
  const bool file = selected && selected->kind == EntryKind::File;
  t.extract = selected && idle;
  t.edit_ext4 = eligible_disk && listed &&
                (listed->filesystem.tag == Tag::Ext4 || listed->filesystem.tag == Tag::Ext4NeedsRecovery) && idle;
  t.delete_file = eligible_disk && listed && listed->filesystem.tag == Tag::Ext4 && file && idle;
  t.open_with = file && idle && page.browse_temp_copies.size() < kTempCopiesMax;
  t.open = t.open_with;
  return t;
}

ToolbarReasons browse_toolbar_disabled_reasons(const BrowsePage& page, bool disk_eligible) {
  const Language l = page.window.language;
  const ToolbarEnabled on = browse_toolbar_enabled(page, disk_eligible);
  const browse::BrowseEntry* selected = browse_selected(page);
  const browse::BrowsePartition* listed = browse_listed_partition(page);
  const std::string busy = tr(l, "Wait for the current action to finish.", "Espera a que termine la acción en curso.");
  // The two disk buttons share the reasons about the source.
  auto disk_reason = [&]() -> std::string {
    if (!page.browse_disk)
      return tr(l, "An image is browsed read only; use Repair or edit image to change a working copy.",
                "Una imagen se explora solo para lectura; usa Reparar o editar imagen para cambiar una copia de "
                "trabajo.");
    if (!disk_eligible)
      return tr(l, "This disk is not proven safe as a destination.",
                "No se ha demostrado que este disco sea seguro como destino.");
    return {};
  };
  ToolbarReasons r;
  if (!on.extract)
    r.extract = !selected ? tr(l, "Select a file or folder to extract.", "Selecciona un archivo o una carpeta para extraer.")
                          : busy;
  if (!on.edit_ext4) {
    r.edit_ext4 = disk_reason();
    if (r.edit_ext4.empty() && !(listed && (listed->filesystem.tag == Tag::Ext4 ||
                                            listed->filesystem.tag == Tag::Ext4NeedsRecovery)))
      r.edit_ext4 = tr(l, "Only ext4 partitions can be edited.", "Solo se pueden editar particiones ext4.");
    if (r.edit_ext4.empty()) r.edit_ext4 = busy;
  }
  if (!on.delete_file) {
    r.delete_file = disk_reason();
    if (r.delete_file.empty() && listed && listed->filesystem.tag == Tag::Ext4NeedsRecovery)
      r.delete_file = tr(l, "Recover the ext4 journal before deleting files.",
                         "Recupera el journal ext4 antes de eliminar archivos.");
    if (r.delete_file.empty() && !(listed && listed->filesystem.tag == Tag::Ext4))
      r.delete_file = tr(l, "Only files on ext4 partitions can be deleted.",
                         "Solo se pueden eliminar archivos de particiones ext4.");
    if (r.delete_file.empty() && !(selected && selected->kind == EntryKind::File))
      r.delete_file = tr(l, "Select a file to delete.", "Selecciona un archivo para eliminar.");
    if (r.delete_file.empty()) r.delete_file = busy;
  }
  if (!on.open) {
    if (!(selected && selected->kind == EntryKind::File))
      r.open = tr(l, "Select a file to open.", "Selecciona un archivo para abrir.");
    else if (page.browse_temp_copies.size() >= kTempCopiesMax)
      r.open = tr(l, "Temporary preview limit reached. Extract the file or restart Morva Clone.",
                  "Se alcanzó el límite de copias temporales. Extrae el archivo o reinicia Morva Clone.");
    else
      r.open = busy;
    r.open_with = r.open;
  }
  return r;
}

std::optional<EntryActionStart> browse_entry_action_prepare(BrowsePage& page) {
  std::optional<BrowseEntryAction> action = std::exchange(page.entry_action, std::nullopt);
  if (!action || !page.browse_partition) return std::nullopt;
  auto target = browse_target_from_selection(page);
  if (!target) return std::nullopt;
  const Language l = page.window.language;
  // A name from the image never leaves the chosen folder or names a copy.
  if (auto safe = browse::image_name_check(action->name); !safe) {
    page.browse_error = safe.error().message();
    return std::nullopt;
  }
  const std::string path = browse_entry_full_path(page.browse_folder, action->name);
  using Kind = BrowseEntryAction::Kind;
  if (action->kind == Kind::CopyEntryToClipboard && page.browse_clipboard_items.size() >= kClipboardItemsMax) {
    page.browse_error =
        "Clipboard staging limit reached. Paste existing items and restart Morva Clone to release staged copies.";
    return std::nullopt;
  }
  if ((action->kind == Kind::OpenEntry || action->kind == Kind::OpenEntryWith) &&
      page.browse_temp_copies.size() >= kTempCopiesMax) {
    page.browse_error = tr(l, "Temporary preview limit reached. Extract the file or restart Morva Clone.",
                           "Se alcanzó el límite de copias temporales. Extrae el archivo o reinicia Morva Clone.");
    return std::nullopt;
  }
  const std::size_t partition = *page.browse_partition;
  const bool as_is = browse_as_is_consent_applies(page, partition);
  BrowserRequest request;
  switch (action->kind) {
    case Kind::CopyEntryToClipboard: {
      const std::uint64_t sum = browse_clipboard_staged_bytes(page);
      if (sum > kClipboardBudgetLast) {
        page.browse_error =
            "Clipboard staging limit reached (2 GiB). Paste existing items and restart Morva Clone to release staged "
            "copies.";
        return std::nullopt;
      }
      request.value = BrowserRequest::CopyToClipboard{path, action->name, partition, kClipboardBytesMax - sum, as_is};
      break;
    }
    case Kind::ExtractEntry: {
      auto destination = extract_destination(page, action->name);
      if (!destination) return std::nullopt;
      request.value = BrowserRequest::Extract{path, std::move(*destination), partition, as_is};
      break;
    }
    case Kind::OpenEntry:
    case Kind::OpenEntryWith:
      request.value =
          BrowserRequest::OpenCopy{path, action->name, partition, action->kind == Kind::OpenEntryWith, as_is};
      break;
  }
  return EntryActionStart{std::move(*target), std::move(request)};
}

void browse_entry_action_run(BrowsePage& page) {
  if (auto start = browse_entry_action_prepare(page))
    action_worker_start(page, std::move(start->target), std::move(start->request));
}

void browse_folder_request_run(BrowsePage& page) {
  std::optional<std::size_t> requested = std::exchange(page.folder_request, std::nullopt);
  if (!requested) return;
  if (!page.browse_partition || *page.browse_partition != *requested) page.browse_as_is_consent.reset();
  std::string folder;
  if (page.browse_pending_folder) {
    const std::string typed = std::exchange(page.browse_pending_folder, std::nullopt).value();
    auto normal = browse_folder_path_normalize(typed);
    if (!normal) {
      page.browse_error =
          std::string(tr(page.window.language, "Could not open folder", "No se pudo abrir la carpeta")) + ": " +
          normal.error().message();
      page.browse_address_text = page.browse_folder;
      return;
    }
    folder = std::move(*normal);
  } else {
    folder = page.browse_partition == requested ? page.browse_folder : std::string("/");
  }
  browse_open_folder(page, *requested, folder);
}

void browse_partition_clicked(BrowsePage& page, std::size_t index) {
  if (page.browse_worker) return;
  const browse::BrowsePartition* partition = nullptr;
  for (const auto& p : page.browse_partitions)
    if (p.index == index) partition = &p;
  if (!partition || partition->filesystem.tag == Tag::Unsupported) return;
  if (partition->filesystem.tag == Tag::Ext4NeedsRecovery) {
    page.browse_recovery_prompt = KeyedPartition{browse_source_key(page).value_or(""), index};
    return;
  }
  page.browse_recovery_prompt.reset();
  page.folder_request = index;
}

void browse_entry_double_clicked(BrowsePage& page, const browse::BrowseEntry& entry) {
  if (page.browse_worker) return;
  if (entry.kind == EntryKind::Folder) {
    page.folder_request = page.browse_partition;
    page.browse_pending_folder = browse_entry_full_path(page.browse_folder, entry.name);
    page.browse_selected_entry.reset();
  } else if (entry.kind == EntryKind::File) {
    page.entry_action = BrowseEntryAction{BrowseEntryAction::Kind::OpenEntry, entry.name};
  }
}

void browse_address_edit_begin(BrowsePage& page) {
  page.browse_address_text = page.browse_folder;
  page.browse_address_editing = true;
  page.browse_address_focus = true;
}

void browse_address_navigate(BrowsePage& page, const std::string& target) {
  page.folder_request = page.browse_partition;
  page.browse_pending_folder = target;
}

void browse_address_commit(BrowsePage& page) {
  if (page.browse_worker) return;
  browse_address_navigate(page, page.browse_address_text);
  page.browse_address_editing = false;
}

void browse_address_abandon(BrowsePage& page) {
  page.browse_address_text = page.browse_folder;
  page.browse_address_editing = false;
}

void disk_ext4_edit_dialog_open(BrowsePage& page, DiskExt4EditDialogOpen open) {
  if (!page.disk_dialogs.ext4_edit_open) {
    page_parts::disk_ext4_edit_dialog_open(page.disk_ext4_edit_dialog, open.disk, open.partition_number,
                                           open.partition_bytes, std::move(open.first_path), open.recovery);
    return;
  }
  disk_dialog_refusal_show(page, page.disk_dialogs.ext4_edit_open(open));
}

void disk_delete_confirmation_open(BrowsePage& page, DeleteConfirmationOpen open) {
  if (!page.disk_dialogs.delete_open) {
    page.disk_delete_dialog = page_parts::DiskFileDeleteDialog{open.disk, open.partition_number, std::move(open.path)};
    return;
  }
  disk_dialog_refusal_show(page, page.disk_dialogs.delete_open(open));
}

void browse_edit_ext4_clicked(BrowsePage& page) {
  const browse::BrowsePartition* listed = browse_listed_partition(page);
  if (!page.browse_disk || !listed) return;
  std::string folder = page.browse_folder;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  const std::string first =
      folder + "/" + (page.browse_selected_entry ? *page.browse_selected_entry : std::string("new-folder"));
  disk_ext4_edit_dialog_open(page, {*page.browse_disk, listed->number, listed->length_bytes, first, false});
}

void browse_delete_clicked(BrowsePage& page) {
  const browse::BrowseEntry* selected = browse_selected(page);
  if (!page.browse_disk || !selected || !page.browse_partition) return;
  const browse::BrowsePartition* listed = browse_listed_partition(page);
  const std::uint32_t number = listed ? listed->number : static_cast<std::uint32_t>(*page.browse_partition + 1);
  disk_delete_confirmation_open(
      page, {*page.browse_disk, number, browse_entry_full_path(page.browse_folder, selected->name)});
}

void browse_disk_edit_confirmed(BrowsePage& page, BrowserRequest::DiskExt4Edit request) {
  browse::BrowseTarget target{browse::BrowseTarget::Disk{request.disk}};
  action_worker_start(page, std::move(target), BrowserRequest{std::move(request)});
}

void browse_disk_delete_confirmed(BrowsePage& page, BrowserRequest::DeleteDiskFile request) {
  if (page.browse_worker) return;
  browse::BrowseTarget target{browse::BrowseTarget::Disk{request.disk}};
  action_worker_start(page, std::move(target), BrowserRequest{std::move(request)});
}

RecoveryMode browse_recovery_mode(const BrowsePage& page, bool disk_eligible) {
  if (page.browse_image_path) return RecoveryMode::RepairCopy;
  if (page.browse_disk) return disk_eligible ? RecoveryMode::RecoverDisk : RecoveryMode::NotOffered;
  return RecoveryMode::NotOffered;
}

bool browse_recovery_prompt_due(BrowsePage& page) {
  if (!page.browse_recovery_prompt) return false;
  const auto key = browse_source_key(page);
  bool due = false;
  if (key && *key == page.browse_recovery_prompt->source_key)
    for (const auto& p : page.browse_partitions)
      if (p.index == page.browse_recovery_prompt->partition && p.filesystem.tag == Tag::Ext4NeedsRecovery) due = true;
  if (!due) page.browse_recovery_prompt.reset();
  return due;
}

void browse_recovery_outcome_apply(BrowsePage& page, RecoveryOutcome outcome, bool disk_eligible,
                                   BrowseShellRequests& requests) {
  if (!page.browse_recovery_prompt) return;
  const KeyedPartition prompt = std::exchange(page.browse_recovery_prompt, std::nullopt).value();
  switch (outcome) {
    case RecoveryOutcome::Cancel: return;
    case RecoveryOutcome::AsIs:
      page.browse_as_is_consent = prompt;
      browse_open_folder(page, prompt.partition, "/");
      return;
    case RecoveryOutcome::Recover: break;
  }
  switch (browse_recovery_mode(page, disk_eligible)) {
    case RecoveryMode::RepairCopy: requests.repair_copy_image = *page.browse_image_path; return;
    case RecoveryMode::NotOffered: return;
    case RecoveryMode::RecoverDisk: break;
  }
  for (const auto& p : page.browse_partitions)
    if (p.index == prompt.partition) {
      disk_ext4_edit_dialog_open(page, {*page.browse_disk, p.number, p.length_bytes, "/", true});
      return;
    }
}

bool browse_disk_eligible(const BrowsePage& page) {
  return page.browse_disk && page_parts::disk_protection_text(page.window.language, *page.browse_disk).first;
}

}  // namespace morva::browse_page
