/*
 * Turns the state of a setup page into a job request and supplies the checks around it. Each start
 * function copies the selected disks, paths and settings into a request, after refusing with a
 * status message whatever does not pass. Requests that involve a disk or replace an existing image
 * go to pending_request_set, while a file image at a new path, a restore to a file and a recheck
 * go straight to local_job_start. restore_image_pick fills the check state that the disk restore
 * later depends on. Selections are indexes into page.local_disks, so hints must be captured before
 * that list is replaced and applied afterwards.
 */
#include "local_pages/local_setup_start.hpp"

#include "core/block_size.hpp"
#include "disk/partition_table_artifact.hpp"
#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_texts.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "local_pages/confirm_dialogs.hpp"
#include "local_pages/local_job_start.hpp"
#include "local_pages/replacement_request.hpp"
#include "local_pages/restore_fit.hpp"

#include <sys/stat.h>

namespace morva::local_pages {
namespace {

// Returns void so that the start functions, which are void too, can report and leave in one return
// statement.
void refuse(LocalPages& page, const char* en, const char* es) {
  local_status_set(page, tr(page.window.language, en, es));
}

const char* kForceBulkEn = "Force Bulk is unsupported for the selected platform or USB connection.";
const char* kForceBulkEs = "Force Bulk no es compatible con la plataforma o conexión USB seleccionada.";

// An invalid size yields no value and has already set the status message, so callers just return.
// generic_text picks between a fixed translated text and the message of the conversion error.
std::optional<std::uint64_t> block_bytes(LocalPages& page, bool generic_text) {
  auto bytes = block_size_mib_to_bytes(page.setup.block_size_mib);
  if (bytes) return *bytes;
  if (generic_text)
    refuse(page, "Invalid block size.", "Tamaño de bloque no válido.");
  else
    local_status_set(page, bytes.error().message());
  return std::nullopt;
}

// The cast goes by number, so the two enums must keep the same values for the same formats.
// Reordering or inserting a format in just one of them would silently select another format.
morva::imaging::ImageFormat engine_format(page_parts::ImageFormat f) {
  return static_cast<morva::imaging::ImageFormat>(static_cast<std::uint8_t>(f));
}

// A selection can be older than the list, so the index is checked: index 3 with two disks gives
// nothing. The disk is returned as a copy, which a request can hold after the list changes.
std::optional<disk::LocalDisk> at(const LocalPages& page, std::optional<std::size_t> index) {
  if (!index || *index >= page.local_disks.size()) return std::nullopt;
  return page.local_disks[*index];
}

// What the start finds at the image path (see replacement_plan_for_image); a
// failure becomes the status message.
std::optional<std::optional<imaging::ReplacementPlan>> existing_set_plan(LocalPages& page,
                                                                         const std::filesystem::path& image) {
  auto plan = replacement_plan_for_image(image);
  if (!plan) {
    local_status_set(page, plan.error().message());
    return std::nullopt;
  }
  // The outer optional tells whether the look-up worked, the inner one whether there is something
  // to replace. A free path therefore returns a filled outer optional with an empty inner one,
  // which callers must not take for a failure.
  return std::move(*plan);
}

}  // namespace

std::optional<disk::LocalDisk> selected_source(const LocalPages& page) { return at(page, page.selected_source_disk); }
std::optional<disk::LocalDisk> selected_destination(const LocalPages& page) {
  // The pointer leads to the selection that belongs to the operation, and it is null for an
  // operation without a destination, hence the test before it is followed.
  const std::optional<std::size_t>* choice = destination_choice(page, page.window.operation);
  return choice ? at(page, *choice) : std::nullopt;
}

void setup_start_clone(LocalPages& page) {
  auto source = selected_source(page), destination = selected_destination(page);
  // A missing selection returns without a message, because setup_start_enabled already keeps the
  // button off in that state.
  if (!source || !destination) return;
  // The paths are compared and not the indexes, so two list entries with the same path are refused
  // as well.
  if (source->path == destination->path)
    return refuse(page, "Source and destination must be different disks.",
                  "El origen y el destino deben ser discos distintos.");
  // Eligibility is tested again here on the copied disks, since a disk shown in the list is not
  // necessarily one that may be used.
  if (!page_parts::source_eligibility_text(page.window.language, *source).first ||
      !page_parts::disk_protection_text(page.window.language, *destination).first)
    return refuse(page, "Both disks must be eligible under the current safety policy.",
                  "Ambos discos deben ser dispositivos USB aptos según la política de seguridad actual.");
  if (page.setup.source_usb == imaging::UsbTransportPreference::ForceBulk ||
      page.setup.destination_usb == imaging::UsbTransportPreference::ForceBulk)
    return refuse(page, kForceBulkEn, kForceBulkEs);
  auto block = block_bytes(page, true);
  if (!block) return;
  imaging::CloneRequest r;
  r.source = *source;
  r.destination = *destination;
  r.block_size_bytes = *block;
  r.repair_gpt = page.setup.repair_gpt;
  r.verify_destination = page.setup.verify_destination;
  r.source_usb_transport_preference = page.setup.source_usb;
  r.destination_usb_transport_preference = page.setup.destination_usb;
  pending_request_set(page, imaging::LocalJobRequest{r});
}

void setup_start_disk_image(LocalPages& page) {
  auto source = selected_source(page);
  if (!source || !page.setup.image_path) return;
  if (!page_parts::source_eligibility_text(page.window.language, *source).first)
    return refuse(page, "This source disk is not eligible under the current safety policy.",
                  "Este disco de origen no es apto según la política de seguridad actual.");
  if (page.setup.source_usb == imaging::UsbTransportPreference::ForceBulk)
    return refuse(page, kForceBulkEn, kForceBulkEs);
  auto block = block_bytes(page, true);
  if (!block) return;
  // The image path is examined last, after the cheaper refusals. A null plan is a failure that has
  // been reported; the test of *plan below asks whether an existing image is to be replaced.
  auto plan = existing_set_plan(page, *page.setup.image_path);
  if (!plan) return;
  if (*plan) {
    imaging::DiskImageReplacingRequest r;
    r.source = *source;
    // The first star opens the outer optional and the second the inner one. The replacement plan
    // takes the place of output_path, which this kind of request is not given.
    r.replacement = std::move(**plan);
    r.block_size_bytes = *block;
    r.image_format = engine_format(page.setup.image_format);
    r.source_usb_transport_preference = page.setup.source_usb;
    return pending_request_set(page, imaging::LocalJobRequest{std::move(r)});
  }
  imaging::DiskImageRequest r;
  r.source = *source;
  r.output_path = *page.setup.image_path;
  r.block_size_bytes = *block;
  r.image_format = engine_format(page.setup.image_format);
  r.source_usb_transport_preference = page.setup.source_usb;
  pending_request_set(page, imaging::LocalJobRequest{r});
}

// The file counterpart of setup_start_disk_image. No disk is involved, so there are no eligibility
// or USB checks, and only the replacing request waits in pending_request_set; a new path starts at
// once.
void setup_start_file_image(LocalPages& page) {
  if (!page.setup.source_file_path || !page.setup.image_path) return;
  auto block = block_bytes(page, false);
  if (!block) return;
  auto plan = existing_set_plan(page, *page.setup.image_path);
  if (!plan) return;
  if (*plan) {
    imaging::FileImageReplacingRequest r;
    r.source_path = *page.setup.source_file_path;
    r.replacement = std::move(**plan);
    r.block_size_bytes = *block;
    r.image_format = engine_format(page.setup.image_format);
    return pending_request_set(page, imaging::LocalJobRequest{std::move(r)});
  }
  imaging::FileImageRequest r;
  r.source_path = *page.setup.source_file_path;
  r.output_path = *page.setup.image_path;
  r.block_size_bytes = *block;
  r.image_format = engine_format(page.setup.image_format);
  local_job_start(page, imaging::LocalJobRequest{r},
                  tr(page.window.language, "Creating an image from the selected regular file.",
                     "Creando una imagen desde el archivo normal seleccionado."));
}

void setup_start_restore_disk(LocalPages& page) {
  LocalPagesState& pages = page.pages;
  auto destination = selected_destination(page);
  if (!pages.restore_image_path || !destination) return;
  // Only a failed check stops the restore. A check that found no trusted checksum passes here and
  // is dealt with after the request is built.
  if (pages.restore_image_check.kind == ImageCheckState::Kind::Error) {
    local_status_set(page, std::string(tr(page.window.language, "Image metadata/checksum could not be validated",
                                          "No se pudieron validar los metadatos/suma de la imagen")) +
                               ": " + pages.restore_image_check.error);
    return;
  }
  if (!page_parts::disk_protection_text(page.window.language, *destination).first)
    return refuse(page, "This destination disk is not eligible under the current safety policy.",
                  "Este disco de destino no es apto según la política de seguridad actual.");
  if (page.setup.destination_usb == imaging::UsbTransportPreference::ForceBulk)
    return refuse(page, kForceBulkEn, kForceBulkEs);
  // A disk too small for the image is refused before it is prepared.
  if (const imaging::RestoreFit* fit = restore_fit_current(page); fit && fit->refusal) {
    // The fit is optional: without a current result, or with one that has no refusal, the start
    // goes on.
    local_status_set(page, fit->refusal->message());
    return;
  }
  auto block = block_bytes(page, true);
  if (!block) return;
  imaging::RestoreToDiskRequest r;
  r.image_path = *pages.restore_image_path;
  r.destination = *destination;
  r.block_size_bytes = *block;
  r.hash_policy = page.setup.verify_image_hash ? imaging::HashPolicy::Verify : imaging::HashPolicy::Skip;
  r.validate_image = page.setup.validate_image;
  r.verify_destination = page.setup.verify_destination;
  r.repair_gpt = page.setup.repair_gpt;
  r.destination_usb_transport_preference = page.setup.destination_usb;
  // The request is stored before the question below may open, because that branch returns without
  // handing it on. It is stored on the direct way too.
  pages.kept_restore_request = imaging::LocalJobRequest{r};
  // The question needs all three conditions. With hash checking off the policy is Skip and a
  // missing checksum does not matter; without a finished check nothing is known about the
  // checksum.
  if (page.setup.verify_image_hash && pages.restore_image_check.kind == ImageCheckState::Kind::Checked &&
      !pages.restore_image_check.trusted_checksum) {
    restore_checksum_question_open(page);
    return;
  }
  pending_request_set(page, imaging::LocalJobRequest{r});
}

void setup_start_restore_file(LocalPages& page) {
  LocalPagesState& pages = page.pages;
  if (!pages.restore_image_path || !pages.restore_target_file) return;
  auto block = block_bytes(page, false);
  if (!block) return;
  imaging::RestoreToFileRequest r;
  r.image_path = *pages.restore_image_path;
  r.target_path = *pages.restore_target_file;
  r.block_size_bytes = *block;
  // The hash policy is fixed here and does not follow setup.verify_image_hash, unlike in the
  // restore to a disk.
  r.hash_policy = imaging::HashPolicy::Verify;
  local_job_start(page, imaging::LocalJobRequest{r},
                  tr(page.window.language, "Restoring to the selected regular-file path.",
                     "Restaurando en la ruta del archivo normal seleccionado."));
}

// Mirrors the presence tests of the start functions, so that an enabled button does not run into
// their silent returns. Eligibility, block size and USB transport are left to the start, which
// explains a refusal in the status.
bool setup_start_enabled(const LocalPages& page) {
  if (local_pages_busy(page)) return false;
  const LocalSetup& s = page.setup;
  const bool previews_idle = !page.source_preview_running && !page.destination_preview_running;
  switch (page.window.operation) {
    case ui::OperationKind::LocalDiskToLocalDisk:
      return selected_source(page) && selected_destination(page) && previews_idle;
    case ui::OperationKind::LocalDiskToLocalImage: {
      // Choosing a path is not enough for an image: its file name must also pass
      // image_file_name_is_simple, for a disk and for a file source alike.
      const bool image_ok = s.image_path && page_parts::image_file_name_is_simple(*s.image_path);
      if (s.use_regular_file_source) return s.source_file_path.has_value() && image_ok;
      return selected_source(page) && image_ok && previews_idle;
    }
    case ui::OperationKind::LocalImageToLocalDisk:
      if (s.restore_to_regular_file)
        return page.pages.restore_image_path.has_value() && page.pages.restore_target_file.has_value();
      return page.pages.restore_image_path && selected_destination(page) && previews_idle;
    default: return false;
  }
}

// Loads the side files of a newly chosen image and replaces the check state, the note and the
// sfdisk flag together, so nothing of the previous image remains. The path is taken over even when
// loading fails; the page then shows the error and the restore to a disk refuses.
void restore_image_pick(LocalPages& page, const std::filesystem::path& path) {
  LocalPagesState& pages = page.pages;
  const std::string p = path.string();
  auto sidecars = imaging::image_sidecars_load(p, imaging::SidecarRequirement::optional);
  if (!sidecars) {
    pages.restore_image_check = {ImageCheckState::Kind::Error, false, sidecars.error().message()};
  } else {
    bool trusted = false;
    // Metadata counts as trusted only if it holds a stored SHA-256, while a manifest alone always
    // does. Any other outcome is Checked without trust.
    if (auto* meta = std::get_if<imaging::ImageMetadata>(&*sidecars)) trusted = !meta->stored_sha256.empty();
    if (std::holds_alternative<imaging::ManifestOnly>(*sidecars)) trusted = true;
    pages.restore_image_check = {ImageCheckState::Kind::Checked, trusted, {}};
  }
  pages.restore_image_note.reset();
  pages.restore_sfdisk_declared = false;
  auto metadata = imaging::image_sidecars_load_optional(p);
  if (!metadata) {
    pages.restore_image_note = metadata.error().message();
  } else if (*metadata && (*metadata)->partition_table_sha256) {
    // The flag records only that the metadata names a partition table hash. It stays set when the
    // reference turns out to be missing, and the hash itself is not compared here.
    pages.restore_sfdisk_declared = true;
    const std::filesystem::path reference = disk::sfdisk_reference_path(path);
    struct stat st {};
    // lstat does not follow symbolic links, so a link to a regular file is reported as not being a
    // regular file.
    if (::lstat(reference.c_str(), &st) != 0)
      pages.restore_image_note = std::string("cannot inspect declared .sfdisk reference: ") +
                                 Error::from_errno(errno, reference.string()).message();
    else if (!S_ISREG(st.st_mode))
      pages.restore_image_note =
          "metadata declares partition_table_sha256 but the .sfdisk reference is not a regular file";
  }
  pages.restore_image_path = path;
}

void recheck_image_start(LocalPages& page) {
  if (!page.pages.restore_image_path) return;
  imaging::RecheckRequest r;
  r.image_path = *page.pages.restore_image_path;
  // A recheck verifies the hashes whatever the checkbox of the restore page says.
  r.hash_policy = imaging::HashPolicy::Verify;
  local_job_start(page, imaging::LocalJobRequest{r},
                  tr(page.window.language, "Rechecking the image's exact stored bytes against its metadata/checksum.",
                     "Volviendo a comprobar los bytes almacenados de la imagen con sus metadatos/suma."));
}

// Remembers the three selections as descriptions of the disks, because their indexes mean nothing
// in a new list. An empty or outdated selection gives an empty hint.
void local_inventory_hints_capture(LocalPages& page) {
  auto hint = [&](std::optional<std::size_t> index) -> std::optional<page_parts::DiskSelectionHint> {
    auto disk = at(page, index);
    return disk ? page_parts::disk_selection_hint_from_disk(*disk) : std::nullopt;
  };
  page.pages.pending_selection_hints =
      SelectionHints{hint(page.selected_source_disk), hint(page.selected_destination_disk),
                     hint(page.selected_restore_destination_disk)};
}

void local_inventory_hints_apply(LocalPages& page) {
  const auto find = [&](const std::optional<page_parts::DiskSelectionHint>& hint, bool destination) {
    return hint ? page_parts::disk_find_by_selection_hint(page.local_disks, *hint, destination)
                : std::optional<std::size_t>();
  };
  // The exchange empties the stored hints, so they are applied once. Without hints the selections
  // stay as they are; with hints, a disk that is not found again leaves its selection empty. The
  // hand-off below runs second and overrides what it sets here.
  if (auto hints = std::exchange(page.pages.pending_selection_hints, std::nullopt)) {
    page.selected_source_disk = find(hints->source, false);
    page.selected_destination_disk = find(hints->clone_destination, true);
    page.selected_restore_destination_disk = find(hints->restore_destination, true);
  }
  // The disks of an elevated hand-off, under the stricter pair rule; the
  // destination goes to the page of the handed-off operation only.
  if (auto request = std::exchange(page.pending_reselection_request, std::nullopt)) {
    using elevation::ElevationOperation;
    // Stays null for a disk image, which has no destination disk; the destination of the resolved
    // pair is then dropped.
    std::optional<std::size_t>* destination = nullptr;
    ui::OperationKind owner = ui::OperationKind::LocalDiskToLocalDisk;
    switch (request->operation) {
      case ElevationOperation::DiskToDisk: destination = &page.selected_destination_disk; break;
      case ElevationOperation::DiskToImage: owner = ui::OperationKind::LocalDiskToLocalImage; break;
      case ElevationOperation::ImageToDisk:
        owner = ui::OperationKind::LocalImageToLocalDisk;
        destination = &page.selected_restore_destination_disk;
        break;
      // The request has already been taken out of the page, so an operation outside the three
      // cases is discarded without touching a selection.
      default: return;
    }
    const page_parts::DiskSelectionPair pair =
        page_parts::disk_selection_pair_resolve(page.local_disks, request->source_disk, request->destination_disk);
    // The source selection is replaced in all three cases, also by an empty one if the pair has no
    // source.
    page.selected_source_disk = pair.source;
    if (destination) *destination = pair.destination;
    if (pair.changed)
      local_status_set(
          page,
          tr(page.window.language, "A saved disk changed or is unavailable. Select it again before continuing.",
             "Un disco guardado cambió o no está disponible. Selecciónelo de nuevo antes de continuar."),
          owner);
  }
}

}  // namespace morva::local_pages
