/*
 * Answers fixed questions about a local job request from its kind and options, without touching
 * the page or any thread. The starting code takes the job class, the progress rows and the start
 * message from here, and the confirmation window its texts. When a job ends in an error,
 * local_job_finish passes the flags and the error's nature to local_job_finish_state to learn the
 * next state. The functions hold no shared state, so they can be called in any order.
 */
#include "local_pages/local_job_plan.hpp"
#include "ui/language.hpp"

#include <type_traits>

namespace morva::local_pages {
namespace {

// Joins several lambdas into one callable for std::visit, which picks the overload by the request
// type. None of the lambdas used below is generic, so a new request type without its own row list
// fails to compile instead of getting a wrong one.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// An image that replaces an existing set has the same class as a new one, so code that looks at
// the class can't tell the two apart. The return after the switch is reached just for a value that
// has no case.
LocalJobClass local_job_class(imaging::LocalJobKind v) {
  switch (v) {
    case imaging::LocalJobKind::FileImageReplacing:
    case imaging::LocalJobKind::FileImage: return LocalJobClass::FileImage;
    case imaging::LocalJobKind::RestoreToFile: return LocalJobClass::FileRestore;
    case imaging::LocalJobKind::Recheck: return LocalJobClass::Recheck;
    case imaging::LocalJobKind::Clone: return LocalJobClass::Clone;
    case imaging::LocalJobKind::DiskImageReplacing:
    case imaging::LocalJobKind::DiskImage: return LocalJobClass::DiskImage;
    case imaging::LocalJobKind::RestoreToDisk: return LocalJobClass::DiskRestore;
  }
  return LocalJobClass::FileImage;
}

bool local_job_kind_is_restore(imaging::LocalJobKind v) {
  return v == imaging::LocalJobKind::RestoreToFile || v == imaging::LocalJobKind::RestoreToDisk;
}

// True for the four kinds that read or write a disk as a whole. File images, restores to a file
// and re-checks give false, and local_job_start then clears the request kept from an earlier job.
bool local_job_kind_keeps_disk_request(imaging::LocalJobKind v) {
  return v == imaging::LocalJobKind::DiskImageReplacing || v == imaging::LocalJobKind::Clone ||
         v == imaging::LocalJobKind::DiskImage || v == imaging::LocalJobKind::RestoreToDisk;
}

// Builds the rows in the order they are listed, which is not the numeric order of the phases, and
// a phase may occur twice, as 12 does in a clone. A step the request leaves out keeps its row with
// enabled set to false, so the row count depends on the kind alone.
std::vector<PhaseRowPlan> local_job_row_plan(const imaging::LocalJobRequest& request) {
  auto rows = [](std::initializer_list<std::uint8_t> phases) {
    std::vector<PhaseRowPlan> out;
    for (auto p : phases) out.push_back({true, p});
    return out;
  };
  // Sets the row's enabled flag to the value passed, so a true argument leaves the row on. The
  // index is the position in the list and not the phase number; inserting a phase shifts the
  // positions used in the calls below.
  auto disable = [](std::vector<PhaseRowPlan>& plan, std::size_t index, bool enabled) {
    plan[index].enabled = enabled;
  };
  return std::visit(Overload{
                        [&](const imaging::FileImageReplacingRequest&) {
                          return rows({0, 4, 12, 1, 2, 3, 14});
                        },
                        [&](const imaging::DiskImageReplacingRequest&) {
                          return rows({0, 4, 12, 1, 2, 3, 14});
                        },
                        [&](const imaging::FileImageRequest&) {
                          return rows({0, 4, 12, 1, 2, 14});
                        },
                        [&](const imaging::DiskImageRequest&) {
                          return rows({0, 4, 12, 1, 2, 14});
                        },
                        [&](const imaging::RestoreToFileRequest& r) {
                          auto plan = rows({0, 5, 6, 12, 7, 2, 14});
                          // Positions 1 and 4 hold phases 5 and 7. Under HashPolicy::Skip both are
                          // off; under another policy, AcceptMissing included, both stay on.
                          disable(plan, 1, r.hash_policy != imaging::HashPolicy::Skip);
                          disable(plan, 4, r.hash_policy != imaging::HashPolicy::Skip);
                          return plan;
                        },
                        [&](const imaging::RecheckRequest& r) {
                          auto plan = rows({0, 5, 14});
                          disable(plan, 1, r.hash_policy != imaging::HashPolicy::Skip);
                          return plan;
                        },
                        [&](const imaging::CloneRequest& r) {
                          auto plan = rows({0, 9, 12, 13, 10, 12, 14});
                          // Position 3 is phase 13, which sits between the two rows of phase 12.
                          disable(plan, 3, r.verify_destination);
                          return plan;
                        },
                        [&](const imaging::RestoreToDiskRequest& r) {
                          auto plan = rows({0, 8, 5, 9, 12, 13, 10, 12, 14});
                          // Positions 1, 2 and 5 hold phases 8, 5 and 13. Each follows its own
                          // option, so image validation can be on while the hash row is off.
                          disable(plan, 1, r.validate_image);
                          disable(plan, 2, r.hash_policy != imaging::HashPolicy::Skip);
                          disable(plan, 5, r.verify_destination);
                          return plan;
                        },
                    },
                    request);
}

bool request_disks_usb(const imaging::LocalJobRequest& request) {
  // A missing disk counts as USB so that it can't veto the one that is present. A USB source with
  // no destination gives true, and a USB source with a destination of another kind gives false.
  // With neither disk the first test of the return gives false.
  auto usb = [](const disk::LocalDisk* d) { return !d || d->kind == disk::DiskKind::ExternalUsb; };
  const disk::LocalDisk* source = imaging::source_disk_of(request);
  const disk::LocalDisk* destination = imaging::destination_disk_of(request);
  return (source || destination) && usb(source) && usb(destination);
}

// The usb flag changes the Spanish text alone. The views point at string literals, so the caller
// may hold them for any length of time.
std::optional<std::string_view> confirmed_start_message(ui::Language l, imaging::LocalJobKind v, bool usb) {
  switch (v) {
    case imaging::LocalJobKind::FileImageReplacing:
    case imaging::LocalJobKind::FileImage:
      return tr(l, "Creating an image from the confirmed file.", "Creando una imagen desde el archivo confirmado.");
    case imaging::LocalJobKind::DiskImageReplacing:
    case imaging::LocalJobKind::DiskImage:
      return tr(l, "Creating an image from the confirmed disk.",
                usb ? "Creando una imagen desde el disco USB confirmado."
                    : "Creando una imagen desde el disco confirmado.");
    case imaging::LocalJobKind::Clone:
      return tr(l, "Cloning the confirmed disks.",
                usb ? "Clonando los discos USB confirmados." : "Clonando los discos confirmados.");
    case imaging::LocalJobKind::RestoreToDisk:
      return tr(l, "Restoring the image to the confirmed disk.",
                usb ? "Restaurando la imagen en el disco USB confirmado."
                    : "Restaurando la imagen en el disco confirmado.");
    case imaging::LocalJobKind::RestoreToFile:
    case imaging::LocalJobKind::Recheck: return std::nullopt;
  }
  return std::nullopt;
}

// Here c is the cancel flag, s the stop-checksum flag, e an operation-cancelled error and v a
// verification-cancelled error. All four are bool, so swapped arguments compile without complaint.
// With s and v set and c clear, a restore goes to AwaitingSkip and another job to Cancelled. If c
// is set as well, the full cancel wins and no question follows. An error that is neither e nor v
// gives Failed whatever the flags say, and v without either flag is Failed too.
FinishState local_job_finish_state(bool c, bool s, bool e, bool v, bool running_restore) {
  if (s && !c && v) return running_restore ? FinishState::AwaitingSkip : FinishState::Cancelled;
  if (s && !c) return e ? FinishState::Cancelled : FinishState::Failed;
  if (s && c) return (e || v) ? FinishState::Cancelled : FinishState::Failed;
  return (e || (c && v)) ? FinishState::Cancelled : FinishState::Failed;
}

std::optional<ConfirmationTexts> confirmation_texts(ui::Language l, imaging::LocalJobKind v, bool usb) {
  // Shared by the two kinds that overwrite a disk, the clone and the restore to a disk.
  const char* overwrite = tr(l,
                             "Data on the destination will be overwritten. Cancellation or failure can leave it "
                             "incomplete. No copying begins unless you choose Yes.",
                             "Se sobrescribirán los datos del destino. Una cancelación o fallo puede dejarlo "
                             "incompleto. No comenzará la copia a menos que elija Sí.");
  switch (v) {
    case imaging::LocalJobKind::FileImageReplacing:
    case imaging::LocalJobKind::DiskImageReplacing:
      return ConfirmationTexts{
          tr(l, "Confirm image replacement", "Confirmar reemplazo de imagen"),
          tr(l,
             "The existing image set will be replaced only after the new image and metadata are complete. The old "
             "files are retained as a backup. No operation starts unless you choose Yes.",
             "El conjunto de imágenes existente solo se reemplazará cuando la nueva imagen y sus metadatos estén "
             "completos. Los archivos anteriores se conservarán como copia de seguridad. No comenzará ninguna "
             "operación a menos que elija Sí.")};
    case imaging::LocalJobKind::Clone:
      return ConfirmationTexts{tr(l, "Confirm disk clone", "Confirmar clonación de disco"), overwrite};
    case imaging::LocalJobKind::DiskImage:
      return ConfirmationTexts{
          tr(l, "Confirm disk image creation", "Confirmar creación de imagen de disco"),
          tr(l,
             "This reads the selected disk and creates a new image file. The output path must not already exist. No "
             "operation starts unless you choose Yes.",
             usb ? "Esto leerá el disco USB seleccionado y creará un archivo de imagen nuevo. La ruta de salida no "
                   "debe existir. No comenzará ninguna operación a menos que elija Sí."
                 : "Esto leerá el disco seleccionado y creará un archivo de imagen nuevo. La ruta de salida no debe "
                   "existir. No comenzará ninguna operación a menos que elija Sí.")};
    case imaging::LocalJobKind::RestoreToDisk:
      return ConfirmationTexts{tr(l, "Confirm image restore", "Confirmar restauración de imagen"), overwrite};
    default: return std::nullopt;
  }
}

// Works on a copy, so the caller's request keeps its policy. The variant holds one type at a time,
// so at most one of the two tests matches. A re-check carries a hash policy as well, but it is
// returned as it was.
imaging::LocalJobRequest with_hash_policy(const imaging::LocalJobRequest& request, imaging::HashPolicy policy) {
  imaging::LocalJobRequest copy = request;
  if (auto* r = std::get_if<imaging::RestoreToDiskRequest>(&copy)) r->hash_policy = policy;
  if (auto* r = std::get_if<imaging::RestoreToFileRequest>(&copy)) r->hash_policy = policy;
  return copy;
}

}  // namespace morva::local_pages
