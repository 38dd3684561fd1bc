// The setup pages of the three local operations: the header with the
// inventory row, the disk lists, the image and restore sections, the advanced
// and verification settings and the start button.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <string>

#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_list_choices.hpp"
#include "disk_list/disk_texts.hpp"
#include "disk_list/partition_layout_panel.hpp"
#include "local_pages/elevation_offer.hpp"
#include "local_pages/local_pages.hpp"
#include "local_pages/local_previews.hpp"
#include "local_pages/local_setup_choices.hpp"
#include "local_pages/local_setup_page.hpp"
#include "local_pages/local_setup_start.hpp"
#include "local_pages/progress_panel.hpp"
#include "local_pages/restore_fit.hpp"
#include "ui/transfer_choices.hpp"
#include "ui/widgets.hpp"

namespace morva::local_pages {
namespace {

void small_text(std::string_view text) {
  if (ui::fonts().small) ImGui::PushFont(ui::fonts().small);
  ui::wrapped(text);
  if (ui::fonts().small) ImGui::PopFont();
}

// The four-pixel spacer belongs to the heading, so callers add no gap of their own before it.
void section(std::string_view title) {
  ImGui::Dummy(ImVec2(0, 4));
  ui::label(title);
}

// The setting lives in page.setup, so the operations share one block size even though each row has
// its own id. The id also prefixes the entries: "create-block" gives an entry "create-block-4" for
// 4 MiB.
void block_size_row(LocalPages& page, const char* id) {
  const ui::Language l = page.window.language;
  ImGui::AlignTextToFramePadding();
  ui::label(tr(l, "Block size", "Tamaño de bloque"));
  ImGui::SameLine();
  // The preview text comes from the setting itself, so a size that is not in the list below is
  // still shown, with no entry marked as current.
  if (ui::combo_begin(id, std::to_string(page.setup.block_size_mib) + " MiB", 110)) {
    for (std::uint32_t mib : {1u, 2u, 4u, 8u, 16u})
      if (ui::combo_entry(std::string(id) + "-" + std::to_string(mib), std::to_string(mib) + " MiB",
                          mib == page.setup.block_size_mib))
        page.setup.block_size_mib = mib;
    // EndCombo belongs inside the branch, because ImGui expects it only for a combo that was
    // opened.
    ImGui::EndCombo();
  }
}

// Any mode other than Fast is shown as Full. The caller's value changes only when an entry is
// chosen, and the effective mode line, drawn later in the same frame, already uses the new value.
void copy_mode_row(ui::Language l, const char* label, const char* id, CopyMode& mode) {
  ImGui::AlignTextToFramePadding();
  ui::label(label);
  ImGui::SameLine();
  if (ui::combo_begin(id, mode == CopyMode::Fast ? tr(l, "Fast", "Rápido") : tr(l, "Full", "Completo"), 130)) {
    if (ui::combo_entry(std::string(id) + "-fast", tr(l, "Fast", "Rápido"), mode == CopyMode::Fast))
      mode = CopyMode::Fast;
    if (ui::combo_entry(std::string(id) + "-full", tr(l, "Full", "Completo"), mode == CopyMode::Full))
      mode = CopyMode::Full;
    ImGui::EndCombo();
  }
}

// A disk's USB transport row: its label, then the shared selector.
void usb_transport_labelled(ui::Language l, const char* label, const char* id, imaging::UsbTransportPreference& pref,
                            const std::optional<ConnectionInfo>& connection, bool force_bulk_possible) {
  ui::label(label);
  // The selector edits a plain flag, so the preference is mapped to a flag and back. It is written
  // back only when the selector reports a change, which leaves the stored preference alone on
  // other frames.
  bool force_bulk = pref == imaging::UsbTransportPreference::ForceBulk;
  if (ui::usb_transport_selector(l, &force_bulk, connection, id, force_bulk_possible))
    pref = force_bulk ? imaging::UsbTransportPreference::ForceBulk : imaging::UsbTransportPreference::Auto;
}

// Opens a file dialog; a missing dialog program leaves a note on the page.
std::optional<std::filesystem::path> run_dialog(LocalPages& page, const page_parts::FileDialog& d,
                                                const platform::FileDialogOptions& options) {
  // Three outcomes give no path: a dialog service that is not set, a dialog that failed and a
  // dialog closed without a choice. Callers treat them alike and keep the path they have.
  if (!d) return std::nullopt;
  auto chosen = d(options);
  if (!chosen) {
    // The stored message has two uses: local_setup_header_ui shows it as a warning, and
    // dialog_path_entry_ui draws its field only while the message is set.
    page.pages.dialog_unavailable = chosen.error().message();
    return std::nullopt;
  }
  // A dialog that ran clears the note even when nothing was chosen, so the typed path fields
  // disappear again.
  page.pages.dialog_unavailable.reset();
  return *chosen;
}

// Start folder for a dialog. "/data/disk.img" gives "/data"; a bare "disk.img" has no parent path
// and, like a missing path, gives "./images", which is relative to the working directory.
std::filesystem::path folder_of(const std::optional<std::filesystem::path>& p) {
  if (p && p->has_parent_path()) return p->parent_path();
  return "./images";
}

// The source half is drawn first because the destination preview reads page.source_preview for the
// space it needs. A changed source has then already gone through local_preview_frame in the same
// frame.
void source_page(LocalPages& page) {
  const ui::Language l = page.window.language;
  section(tr(l, "1  Source disk", "1  Disco de origen"));
  small_text(tr(l, "Sources use read-only live reads; changes during copying may appear in the result.",
                "Los orígenes se leen en vivo y en modo de solo lectura; los cambios durante la copia pueden aparecer "
                "en el resultado."));
  disk_selection_list_ui(page, "disk-to-disk-source", page.selected_source_disk, page.setup.show_all_source_disks,
                         false, std::nullopt);
  local_partition_preview_ui(page, false);
  section(tr(l, "2  Destination disk", "2  Disco de destino"));
  small_text(tr(l, "The destination disk will be overwritten.", "Se sobrescribirá el disco de destino."));
  // The header draws a refresh button on this page too. Passing false drops the hover text and
  // also selects a second widget id, which keeps the two buttons apart.
  disk_refresh_button_ui(page, false);
  disk_selection_list_ui(page, "disk-to-disk-destination", page.selected_destination_disk,
                         page.setup.show_all_destination_disks, true, destination_never_preselected(page));
  local_partition_preview_ui(page, true);
}

// The source half follows the regular file switch of the advanced settings: a disk list with its
// preview, or only the label of the chosen file, because the file itself is picked in
// advanced_settings_ui. The output half is the same for both.
void image_page(LocalPages& page) {
  const ui::Language l = page.window.language;
  section(tr(l, "1  Source", "1  Origen"));
  if (!page.setup.use_regular_file_source) {
    small_text(tr(l, "Sources use read-only live reads; changes during capture may appear in the image.",
                  "Los orígenes se leen en vivo y en modo de solo lectura; los cambios durante la captura pueden "
                  "aparecer en la imagen."));
    disk_selection_list_ui(page, "disk-to-image-source", page.selected_source_disk, page.setup.show_all_source_disks,
                           false, std::nullopt);
    local_partition_preview_ui(page, false);
  } else {
    ui::label(file_choice_label(l, page.setup.source_file_path));
  }
  ImGui::Dummy(ImVec2(0, 4));
  image_destination_section_ui(page);
}

// Shows what restore_image_pick stored in LocalPagesState; the drawing itself reads no metadata or
// checksum file. Messages about the image appear only once an image path is set, while the recheck
// button is drawn in either case and disables itself.
void restore_page(LocalPages& page) {
  const ui::Language l = page.window.language;
  LocalPagesState& pages = page.pages;
  section(tr(l, "1  Source image", "1  Imagen de origen"));
  restore_image_choose_ui(page);
  if (pages.restore_image_path) {
    switch (pages.restore_image_check.kind) {
      case ImageCheckState::Kind::NotChecked: break;
      case ImageCheckState::Kind::Checked:
        // Readable side files without a stored checksum still count as Checked, so this is a
        // warning and not an error. setup_start_restore_disk then asks a question if hash checking
        // is on, whereas the Error state makes it refuse.
        if (pages.restore_image_check.trusted_checksum)
          ui::dimmed(tr(l, "Metadata and checksum file found.", "Se encontró el archivo de metadatos y suma."));
        else
          ui::warning_text(tr(l, "No trusted SHA-256 checksum is available; image integrity cannot be verified.",
                              "No hay una suma SHA-256 confiable; no se puede verificar la integridad de la imagen."));
        break;
      case ImageCheckState::Kind::Error:
        ui::error_text(std::string(tr(l, "Warning: metadata/checksum file could not be validated.",
                                      "Aviso: no se pudo validar el archivo de metadatos/suma.")) +
                       " " + pages.restore_image_check.error);
        break;
    }
    // restore_image_note has two meanings, told apart by restore_sfdisk_declared. With the flag
    // set, the note says why the declared reference is not usable; without it, the note is the
    // error from loading the metadata. A declared reference without a note was found as a regular
    // file.
    if (pages.restore_sfdisk_declared) {
      if (!pages.restore_image_note) {
        ui::dimmed(tr(l, "Partition table reference found.", "Se encontró una referencia de tabla de particiones."));
        ui::hover_text(tr(l,
                          "Optional sfdisk reference found \u00b7 its recorded SHA-256 has not been checked; restore "
                          "uses the image contents",
                          "Referencia sfdisk opcional encontrada \u00b7 su SHA-256 registrado no se ha comprobado; la "
                          "restauración usa el contenido de la imagen"));
      } else {
        ui::warning_text(std::string(tr(l,
                                        "Warning: the optional declared sfdisk reference is missing or inaccessible. "
                                        "Restore remains available and uses the partition table embedded in the "
                                        "image.",
                                        "Aviso: falta la referencia sfdisk opcional declarada o no está accesible. La "
                                        "restauración sigue disponible y usa la tabla incluida en la imagen.")) +
                         " " + *pages.restore_image_note);
      }
    } else if (pages.restore_image_note) {
      ui::warning_text(*pages.restore_image_note);
    }
  }
  recheck_image_button(page);
  section(tr(l, "2  Destination", "2  Destino"));
  // The verification choices are drawn for a disk destination only: setup_start_restore_file
  // requests hash verification regardless of them and sets no validation or read-back option.
  if (!page.setup.restore_to_regular_file) {
    disk_refresh_button_ui(page, false);
    disk_selection_list_ui(page, "image-to-disk-destination", page.selected_restore_destination_disk,
                           page.setup.show_all_destination_disks, true, destination_never_preselected(page));
    // This checkbox and the last one in verification_settings_ui edit the same flag under
    // different ids, so a change to either shows in both.
    ui::checkbox(tr(l, "Verify copied destination data after writing",
                    "Verificar los datos copiados del destino después de escribir"),
                 "restore-verify-destination", &page.setup.verify_destination);
    local_partition_preview_ui(page, true);
    verification_settings_ui(l, page.setup.validate_image, page.setup.verify_image_hash, page.setup.verify_destination);
  } else {
    ui::label(file_choice_label(l, pages.restore_target_file));
  }
}

}  // namespace

// The running state is read once, before the button is drawn, so that the disabled state and the
// label agree within a frame. A click is acted on only after EndDisabled has closed the disabled
// block.
void disk_refresh_button_ui(LocalPages& page, bool with_hover) {
  const ui::Language l = page.window.language;
  const bool running = page.local_inventory_worker.running();
  ImGui::BeginDisabled(running || local_pages_busy(page));
  const bool clicked = ui::button(
      running ? tr(l, "Refreshing\u2026", "Actualizando\u2026") : tr(l, "Refresh disks", "Actualizar discos"),
      with_hover ? "refresh-disks" : "refresh-disks-section");
  ImGui::EndDisabled();
  if (with_hover)
    ui::hover_text(tr(l,
                      "Read-only inventory. Protected or unresolved disks remain visible with a reason and cannot be "
                      "selected.",
                      "Inventario de solo lectura. Los discos protegidos o no resueltos siguen visibles con un motivo "
                      "y no se pueden seleccionar."));
  if (clicked) local_inventory_start(page);
}

void local_setup_header_ui(LocalPages& page) {
  const ui::Language l = page.window.language;
  disk_refresh_button_ui(page, true);
  ImGui::SameLine();
  // The states are tested in order: a running scan hides the count of the present list, then comes
  // the empty list, then the count. The inventory error below is independent of them and can
  // appear beside any of the three.
  if (page.local_inventory_worker.running())
    ui::label(tr(l, "Reading inventory\u2026", "Leyendo inventario\u2026"));
  else if (page.local_disks.empty())
    ui::label(tr(l, "No drives listed \u00b7 refresh to scan", "No hay unidades \u00b7 actualice para buscar"));
  else
    ui::label(std::to_string(page.local_disks.size()) + " " + tr(l, "drives listed", "unidades"));
  if (page.local_inventory_error)
    ui::error_text(std::string(tr(l, "Inventory error", "Error de inventario")) + ": " + *page.local_inventory_error);
  if (page.pages.dialog_unavailable)
    ui::warning_text(std::string(tr(l, "File dialog unavailable; type the path instead",
                                    "Diálogo de archivos no disponible; escriba la ruta")) +
                     ": " + *page.pages.dialog_unavailable);
  // The button call comes last in the condition, so the button is drawn only when the list is
  // empty, access was denied and no hand-off to an elevated process has been recorded.
  if (page.local_disks.empty() && page.inventory_access_denied && !page.elevation_handed_off &&
      ui::button(
          tr(l, "Continue with Windows administrator access", "Continuar con acceso de administrador de Windows"),
          "setup-elevate"))
    local_setup_elevation_request(page);
}

// Works in three steps: settle the selection, build the texts, apply a click. The destination flag
// picks the card texts and the eligibility rule together: disk_protection_text for a destination,
// source_eligibility_text for a source.
void disk_selection_list_ui(LocalPages& page, const char* id, std::optional<std::size_t>& selection, bool& show_all,
                            bool destination, std::optional<std::size_t> never_preselect) {
  const ui::Language l = page.window.language;
  // The pushed id separates the widgets of two lists on one page. The function has no early
  // return, so the PopID at its end is always reached; a new return in between would unbalance the
  // ImGui id stack.
  ImGui::PushID(id);
  ui::checkbox(tr(l, "Show all disks", "Mostrar todos los discos"), std::string(id) + "-show-all", &show_all);
  const page_parts::DiskListDecision decision = page_parts::disk_list_decide(
      page.local_disks, selection, show_all,
      destination ? page_parts::DiskListRole::Destination : page_parts::DiskListRole::Source, l,
      page_parts::destination_lock_free,
      destination ? page_parts::disk_protection_text : page_parts::source_eligibility_text, never_preselect);
  // The decision replaces the selection on every frame, not only after a click, so a selection can
  // change or vanish without user input. The code below indexes page.local_disks with it unchecked
  // and relies on the decision giving an index valid for the present list.
  selection = decision.selection;
  const auto entries = page_parts::disk_list_entries(page.local_disks, show_all);
  std::string preview;
  if (selection)
    preview = destination ? page_parts::disk_summary_line(l, page.local_disks[*selection])
                          : page_parts::source_disk_card_text(l, page.local_disks[*selection]);
  else
    preview = entries.empty() ? tr(l, "No disks to select", "No hay discos para seleccionar")
                              : tr(l, "Select disk", "Seleccionar disco");
  // The rows are handed over as a callable, so their texts are built only when disk_list_choices
  // calls it. It captures by reference and must not outlive this call.
  const auto rows = [&] {
    std::vector<page_parts::DiskListRow> out;
    // A row carries its disk's index in page.local_disks, not its place in the filtered list. With
    // entries 0 and 2, the second row carries 2, which is also how the selection counts.
    for (std::size_t index : entries) {
      const disk::LocalDisk& disk = page.local_disks[index];
      const auto [eligible, reason] =
          destination ? page_parts::disk_protection_text(l, disk) : page_parts::source_eligibility_text(l, disk);
      out.push_back({index,
                     destination ? page_parts::destination_disk_card_text(l, disk, eligible, reason)
                                 : page_parts::source_disk_card_text(l, disk),
                     eligible,
                     eligible ? page_parts::disk_details_text(l, disk)
                              : reason + "\n\n" + page_parts::disk_details_text(l, disk)});
    }
    return out;
  };
  // The list takes the remaining width less 8, held at zero or more: 300 left gives 292, and 5
  // left gives 0 instead of a negative width.
  if (auto clicked = page_parts::disk_list_choices(id, preview, rows, selection,
                                                   std::max(0.0f, ImGui::GetContentRegionAvail().x - 8.0f)))
    selection = *clicked;
  // This tests the selection after a click has been applied, so the hint disappears in the frame
  // of the click.
  if (!selection && !entries.empty())
    ui::dimmed(tr(l, "Select a disk to continue.", "Seleccione un disco para continuar."));
  ImGui::PopID();
}

// The two flags tell whether a disk is read and whether one is written: both for a clone, read
// only for a disk image, write only for a restore to disk, neither for the regular file variants.
// The caller computes them before this call, so a file mode switched here changes the flags from
// the next frame on.
void advanced_settings_ui(LocalPages& page, bool read_side, bool write_side) {
  const ui::Language l = page.window.language;
  LocalSetup& s = page.setup;
  // A collapsed section draws nothing, but its settings keep their values and the start functions
  // still use them.
  if (!ImGui::CollapsingHeader(
          ui::widget_label(tr(l, "Advanced settings", "Configuración avanzada"), "advanced").c_str()))
    return;
  ui::record_item(ui::DrawnItem{"advanced-open", "section", "", true});
  switch (page.window.operation) {
    case ui::OperationKind::LocalDiskToLocalDisk:
      ui::checkbox(tr(l, "Verify copied destination data after writing",
                      "Verificar los datos copiados del destino después de escribir"),
                   "verify-destination", &s.verify_destination);
      break;
    case ui::OperationKind::LocalDiskToLocalImage:
      ui::checkbox(tr(l, "Use a regular file as source (testing)", "Usar un archivo normal como origen (pruebas)"),
                   "file-source-mode", &s.use_regular_file_source);
      if (s.use_regular_file_source) {
        if (ui::button(tr(l, "Choose file\u2026", "Elegir archivo\u2026"), "choose-source-file")) {
          platform::FileDialogOptions o;
          o.folder = folder_of(s.source_file_path);
          if (auto p = run_dialog(page, page.window.services.open_file_dialog, o)) s.source_file_path = *p;
        }
        ImGui::SameLine();
        ui::label(file_choice_label(l, s.source_file_path));
        // The entry field comes after the dialog button, so a dialog that fails on this click
        // brings up the field in the same frame.
        if (auto typed = dialog_path_entry_ui(page, "source-file-entry", s.source_file_path))
          s.source_file_path = *typed;
      }
      break;
    case ui::OperationKind::LocalImageToLocalDisk:
      ui::checkbox(tr(l, "Restore to a regular file (testing)", "Restaurar en un archivo normal (pruebas)"),
                   "restore-to-file-mode", &s.restore_to_regular_file);
      if (s.restore_to_regular_file) {
        if (ui::button(tr(l, "Choose file\u2026", "Elegir archivo\u2026"), "choose-target-file")) {
          platform::FileDialogOptions o;
          o.folder = folder_of(page.pages.restore_target_file);
          o.proposed_name = "restored.img";
          if (auto p = run_dialog(page, page.window.services.save_file_dialog, o)) page.pages.restore_target_file = *p;
        }
        if (auto typed = dialog_path_entry_ui(page, "target-file-entry", page.pages.restore_target_file))
          page.pages.restore_target_file = *typed;
      }
      break;
    default: break;
  }
  // The write side alone decides whether the GPT repair is offered. The read side only picks the
  // wording, since both sides are set together only for a clone.
  if (write_side)
    ui::checkbox(
        read_side
            ? tr(l, "Repair GPT backup header after clone", "Reparar la cabecera GPT de respaldo tras clonar")
            : tr(l, "Repair GPT backup header after restore", "Reparar la cabecera GPT de respaldo tras restaurar"),
        "repair-gpt", &s.repair_gpt);
  // With a regular file in place of the disk there are no copy modes and no USB transport to set,
  // so only the block size is left.
  if (!read_side && !write_side) {
    block_size_row(
        page, page.window.operation == ui::OperationKind::LocalDiskToLocalImage ? "create-block" : "restore-block");
    return;
  }
  ui::label(tr(l, "Effective: Full/Full \u00b7 Fast needs a validated allocation map.",
               "Efectivo: Completo/Completo \u00b7 Rápido requiere un mapa de asignación validado."));
  ui::label(tr(l, "Read/write", "Lectura/escritura"));
  copy_mode_row(l, tr(l, "Read", "Lectura"), "read-mode", s.read_mode);
  copy_mode_row(l, tr(l, "Write", "Escritura"), "write-mode", s.write_mode);
  block_size_row(page, "operation-block");
  ui::wrapped(effective_mode_text(l, s.read_mode, s.write_mode));
  ui::label(tr(l, "USB transport", "Transporte USB"));
  // The source selector gets the connection of the selected disk, or none without a selection. The
  // destination selector is given no connection and is told that Force Bulk is not possible.
  if (read_side) {
    const auto source = selected_source(page);
    usb_transport_labelled(l, tr(l, "Source disk", "Disco de origen"), "advanced-source-usb-transport", s.source_usb,
                           source ? source->connection : std::nullopt, true);
  }
  if (write_side)
    usb_transport_labelled(l, tr(l, "Destination disk", "Disco de destino"), "advanced-destination-usb-transport",
                           s.destination_usb, std::nullopt, false);
}

// The flags are changed in place through the references and do not affect each other. One cleared
// flag is enough for the warning at the end: validation and hashes on with read-back off still
// shows it.
void verification_settings_ui(ui::Language l, bool& validate_image, bool& verify_hashes, bool& verify_destination) {
  ui::label(tr(l, "Verification", "Verificación"));
  ui::checkbox(tr(l, "Validate full image before writing", "Validar imagen completa antes de escribir"),
               "validate-image", &validate_image);
  ui::checkbox(tr(l, "Validate image SHA-256 hashes", "Validar hashes SHA-256 de imagen"), "verify-image-hashes",
               &verify_hashes);
  ui::checkbox(tr(l, "Read back and verify destination", "Volver a leer y verificar destino"), "readback-destination",
               &verify_destination);
  small_text(tr(l,
                "With full validation off, compressed images require a seek index. Partition/capacity checks and "
                "decoding errors are still enforced.",
                "Sin validación completa, las imágenes comprimidas requieren un índice. Se mantienen las "
                "comprobaciones de particiones/capacidad y los errores de decodificación."));
  if (!validate_image || !verify_hashes || !verify_destination)
    ui::warning_text(tr(l, "Some integrity checks are disabled. Corruption may be detected after writing has started.",
                        "Algunas comprobaciones están desactivadas. La corrupción puede detectarse después de iniciar "
                        "la escritura."));
}

// Runs on every frame for each drawn side. local_preview_frame has to be called even without a
// disk, because that call is what drops the preview of the disk selected before.
void local_partition_preview_ui(LocalPages& page, bool destination) {
  const ui::Language l = page.window.language;
  const auto disk = destination ? selected_destination(page) : selected_source(page);
  if (!disk) {
    (void)local_preview_frame(page, destination, std::nullopt);  // forgets an earlier disk's preview
    ui::dimmed(
        tr(l, "Select a disk to preview its partition layout.", "Seleccione un disco para ver sus particiones."));
    return;
  }
  const page_parts::PreviewSlot slot = local_preview_frame(page, destination, disk);
  // A destination must hold what the source preview plans to copy.
  std::optional<std::uint64_t> required;
  // The result is an optional that holds a variant, so a size is taken only when a result exists
  // and is a PartitionPreview. In any other case the requirement stays empty.
  if (destination && page.window.operation == ui::OperationKind::LocalDiskToLocalDisk && page.source_preview.result)
    if (const auto* p = std::get_if<browse::PartitionPreview>(&*page.source_preview.result))
      required = p->planned_copy_end;
  // A restore's disk must hold the image's partition boundary.
  if (destination && page.window.operation == ui::OperationKind::LocalImageToLocalDisk)
    if (const imaging::RestoreFit* fit = restore_fit_current(page); fit && fit->required_bytes)
      required = fit->required_bytes;
  // The requirement goes in as a flag and a number. A planned_copy_end of 1000000 gives true and
  // 1000000; no requirement gives false and 0, where the 0 is only a filler and the flag must be
  // tested first.
  page_parts::partition_layout_panel(l, slot, disk->size_bytes, required.has_value(), required.value_or(0),
                                     !destination);
  // The clone page draws both previews, so the retry button has one id for each side. Denied
  // access on one side offers the button for that side only.
  if (local_preview_access_denied(page, destination) && !page.elevation_handed_off &&
      ui::button(tr(l, "Retry preview with Windows administrator access",
                    "Reintentar vista previa como administrador de Windows"),
                 destination ? "retry-destination-preview-elevated" : "retry-source-preview-elevated"))
    local_setup_elevation_request(page);
}

// The dialog and the typed field both go through restore_image_pick, which also loads the side
// files. Setting restore_image_path directly would leave the check result and the note of the
// previous image on the page.
void restore_image_choose_ui(LocalPages& page) {
  const ui::Language l = page.window.language;
  if (ui::button(tr(l, "Choose image\u2026", "Elegir imagen\u2026"), "choose-image")) {
    platform::FileDialogOptions o;
    o.folder = folder_of(page.setup.image_path);
    o.filters.push_back({tr(l, "Disk images", "Imágenes de disco"), {"dd", "img", "gz", "zstd", "zst", "lz4"}});
    if (auto p = run_dialog(page, page.window.services.open_file_dialog, o)) restore_image_pick(page, *p);
  }
  ImGui::SameLine();
  ui::label(file_choice_label(l, page.pages.restore_image_path));
  if (page.pages.restore_image_path) ui::hover_text(page.pages.restore_image_path->string());
  if (auto typed = dialog_path_entry_ui(page, "restore-image-entry", page.pages.restore_image_path))
    restore_image_pick(page, *typed);
}

std::optional<std::filesystem::path> dialog_path_entry_ui(LocalPages& page, const char* id,
                                                          const std::optional<std::filesystem::path>& current) {
  if (!page.pages.dialog_unavailable) return std::nullopt;
  const ui::Language l = page.window.language;
  // The edit buffer has to survive between frames, so it is kept in the page state under the
  // widget id. The first use of an id creates an empty buffer.
  std::string& text = page.pages.path_entries[id];
  // The label is built before the input because its ImGui id is compared with the active one.
  // While they match, the user is typing, and copying the current path into the buffer would undo
  // each keystroke.
  const std::string label = ui::widget_label("", id);
  // Outside editing the field shows the current path.
  if (ImGui::GetActiveID() != ImGui::GetID(label.c_str())) text = current ? current->string() : std::string();
  // The field takes the remaining width less 8 but at least 120: 500 left gives 492, and 100 left
  // gives 120.
  ImGui::SetNextItemWidth(std::max(120.0f, ImGui::GetContentRegionAvail().x - 8.0f));
  ImGui::InputTextWithHint(label.c_str(), tr(l, "Type a path", "Escriba una ruta"), &text);
  // The rectangle calls here and the deactivation test below refer to the last ImGui item, so no
  // other widget may be drawn between the input and them.
  ui::record_item(
      ui::DrawnItem{id, "input", text, ui::item_enabled(), false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  // A field left empty returns nothing, so clearing the text does not remove a chosen path; the
  // field shows that path again on a later frame.
  if (!ImGui::IsItemDeactivatedAfterEdit() || text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

void recheck_image_button(LocalPages& page) {
  const ui::Language l = page.window.language;
  const bool has = page.pages.restore_image_path.has_value();
  ImGui::BeginDisabled(!has || local_pages_busy(page));
  const bool clicked = ui::button(tr(l, "Recheck image", "Volver a verificar imagen"), "recheck-image");
  // The disabled block ends before the hint, which would otherwise be drawn greyed out like the
  // button.
  ImGui::EndDisabled();
  if (clicked && has) recheck_image_start(page);
  if (!has) {
    ImGui::SameLine();
    small_text(tr(l, "Choose an image to enable verification.", "Elija una imagen para habilitar la verificación."));
  }
}

// Draws the header, the section of the current operation, the advanced settings and the start
// button, in that order. An operation outside the three cases gets the header only. The unnamed
// width is not used.
void local_setup_page_ui(LocalPages& page, float) {
  local_setup_header_ui(page);
  bool read_side = false, write_side = false;
  switch (page.window.operation) {
    case ui::OperationKind::LocalDiskToLocalDisk:
      source_page(page);
      read_side = write_side = true;
      break;
    case ui::OperationKind::LocalDiskToLocalImage:
      image_page(page);
      read_side = !page.setup.use_regular_file_source;
      break;
    case ui::OperationKind::LocalImageToLocalDisk:
      restore_page(page);
      write_side = !page.setup.restore_to_regular_file;
      break;
    default: return;
  }
  ImGui::Dummy(ImVec2(0, 4));
  advanced_settings_ui(page, read_side, write_side);
  ImGui::Dummy(ImVec2(0, 6));
  // This is evaluated after the sections have applied the clicks of this frame, so the button
  // follows a new selection or switch at once.
  const bool enabled = setup_start_enabled(page);
  if (ui::start_action_button(setup_start_text(page), "start-operation", enabled)) setup_start(page);
}

}  // namespace morva::local_pages
