#include "local_pages/local_job_plan.hpp"
#include "ui/language.hpp"

#include <type_traits>

namespace morva::local_pages {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

LocalJobVariant local_job_variant(const LocalJobRequest& request) {
  return std::visit(Overload{
                        [](const FileImageReplacingRequest&) { return LocalJobVariant::FileImageReplacing; },
                        [](const DiskImageReplacingRequest&) { return LocalJobVariant::DiskImageReplacing; },
                        [](const FileImageRequest&) { return LocalJobVariant::FileImage; },
                        [](const RestoreToFileRequest&) { return LocalJobVariant::RestoreToFile; },
                        [](const RecheckRequest&) { return LocalJobVariant::Recheck; },
                        [](const CloneRequest&) { return LocalJobVariant::Clone; },
                        [](const DiskImageRequest&) { return LocalJobVariant::DiskImage; },
                        [](const RestoreToDiskRequest&) { return LocalJobVariant::RestoreToDisk; },
                    },
                    request);
}

LocalJobClass local_job_class(LocalJobVariant v) {
  switch (v) {
    case LocalJobVariant::FileImageReplacing:
    case LocalJobVariant::FileImage: return LocalJobClass::FileImage;
    case LocalJobVariant::RestoreToFile: return LocalJobClass::FileRestore;
    case LocalJobVariant::Recheck: return LocalJobClass::Recheck;
    case LocalJobVariant::Clone: return LocalJobClass::Clone;
    case LocalJobVariant::DiskImageReplacing:
    case LocalJobVariant::DiskImage: return LocalJobClass::DiskImage;
    case LocalJobVariant::RestoreToDisk: return LocalJobClass::DiskRestore;
  }
  return LocalJobClass::FileImage;
}

bool local_job_variant_is_restore(LocalJobVariant v) {
  return v == LocalJobVariant::RestoreToFile || v == LocalJobVariant::RestoreToDisk;
}

bool local_job_variant_keeps_disk_request(LocalJobVariant v) {
  return v == LocalJobVariant::DiskImageReplacing || v == LocalJobVariant::Clone || v == LocalJobVariant::DiskImage ||
         v == LocalJobVariant::RestoreToDisk;
}

std::vector<PhaseRowPlan> local_job_row_plan(const LocalJobRequest& request) {
  auto rows = [](std::initializer_list<std::uint8_t> phases) {
    std::vector<PhaseRowPlan> out;
    for (auto p : phases) out.push_back({true, p});
    return out;
  };
  auto disable = [](std::vector<PhaseRowPlan>& plan, std::size_t index, bool enabled) {
    plan[index].enabled = enabled;
  };
  return std::visit(Overload{
                        [&](const FileImageReplacingRequest&) {
                          return rows({0, 4, 12, 1, 2, 3, 14});
                        },
                        [&](const DiskImageReplacingRequest&) {
                          return rows({0, 4, 12, 1, 2, 3, 14});
                        },
                        [&](const FileImageRequest&) {
                          return rows({0, 4, 12, 1, 2, 14});
                        },
                        [&](const DiskImageRequest&) {
                          return rows({0, 4, 12, 1, 2, 14});
                        },
                        [&](const RestoreToFileRequest& r) {
                          auto plan = rows({0, 5, 6, 12, 7, 2, 14});
                          disable(plan, 1, r.hash_policy != HashPolicy::Skip);
                          disable(plan, 4, r.hash_policy != HashPolicy::Skip);
                          return plan;
                        },
                        [&](const RecheckRequest& r) {
                          auto plan = rows({0, 5, 14});
                          disable(plan, 1, r.hash_policy != HashPolicy::Skip);
                          return plan;
                        },
                        [&](const CloneRequest& r) {
                          auto plan = rows({0, 9, 12, 13, 10, 12, 14});
                          disable(plan, 3, r.verify_destination);
                          return plan;
                        },
                        [&](const RestoreToDiskRequest& r) {
                          auto plan = rows({0, 8, 5, 9, 12, 13, 10, 12, 14});
                          disable(plan, 1, r.validate_image);
                          disable(plan, 2, r.hash_policy != HashPolicy::Skip);
                          disable(plan, 5, r.verify_destination);
                          return plan;
                        },
                    },
                    request);
}

bool request_disks_usb(const LocalJobRequest& request) {
  auto usb = [](const disk::LocalDisk& d) { return d.kind == disk::DiskKind::ExternalUsb; };
  return std::visit(Overload{
                        [&](const DiskImageRequest& r) { return usb(r.source); },
                        [&](const DiskImageReplacingRequest& r) { return usb(r.source); },
                        [&](const CloneRequest& r) { return usb(r.source) && usb(r.destination); },
                        [&](const RestoreToDiskRequest& r) { return usb(r.destination); },
                        [](const auto&) { return false; },
                    },
                    request);
}

std::optional<std::string_view> confirmed_start_message(ui::Language l, LocalJobVariant v, bool usb) {
  switch (v) {
    case LocalJobVariant::FileImageReplacing:
    case LocalJobVariant::FileImage:
      return tr(l, "Creating an image from the confirmed file.", "Creando una imagen desde el archivo confirmado.");
    case LocalJobVariant::DiskImageReplacing:
    case LocalJobVariant::DiskImage:
      return tr(l, "Creating an image from the confirmed disk.",
                usb ? "Creando una imagen desde el disco USB confirmado."
                    : "Creando una imagen desde el disco confirmado.");
    case LocalJobVariant::Clone:
      return tr(l, "Cloning the confirmed disks.",
                usb ? "Clonando los discos USB confirmados." : "Clonando los discos confirmados.");
    case LocalJobVariant::RestoreToDisk:
      return tr(l, "Restoring the image to the confirmed disk.",
                usb ? "Restaurando la imagen en el disco USB confirmado."
                    : "Restaurando la imagen en el disco confirmado.");
    case LocalJobVariant::RestoreToFile:
    case LocalJobVariant::Recheck: return std::nullopt;
  }
  return std::nullopt;
}

FinishState local_job_finish_state(bool c, bool s, bool e, bool v, bool running_restore) {
  if (s && !c && v) return running_restore ? FinishState::AwaitingSkip : FinishState::Cancelled;
  if (s && !c) return e ? FinishState::Cancelled : FinishState::Failed;
  if (s && c) return (e || v) ? FinishState::Cancelled : FinishState::Failed;
  return (e || (c && v)) ? FinishState::Cancelled : FinishState::Failed;
}

std::optional<ConfirmationTexts> confirmation_texts(ui::Language l, LocalJobVariant v, bool usb) {
  const char* overwrite = tr(l,
                             "Data on the destination will be overwritten. Cancellation or failure can leave it "
                             "incomplete. No copying begins unless you choose Yes.",
                             "Se sobrescribirán los datos del destino. Una cancelación o fallo puede dejarlo "
                             "incompleto. No comenzará la copia a menos que elija Sí.");
  switch (v) {
    case LocalJobVariant::FileImageReplacing:
    case LocalJobVariant::DiskImageReplacing:
      return ConfirmationTexts{
          tr(l, "Confirm image replacement", "Confirmar reemplazo de imagen"),
          tr(l,
             "The existing image set will be replaced only after the new image and metadata are complete. The old "
             "files are retained as a backup. No operation starts unless you choose Yes.",
             "El conjunto de imágenes existente solo se reemplazará cuando la nueva imagen y sus metadatos estén "
             "completos. Los archivos anteriores se conservarán como copia de seguridad. No comenzará ninguna "
             "operación a menos que elija Sí.")};
    case LocalJobVariant::Clone:
      return ConfirmationTexts{tr(l, "Confirm disk clone", "Confirmar clonación de disco"), overwrite};
    case LocalJobVariant::DiskImage:
      return ConfirmationTexts{
          tr(l, "Confirm disk image creation", "Confirmar creación de imagen de disco"),
          tr(l,
             "This reads the selected disk and creates a new image file. The output path must not already exist. No "
             "operation starts unless you choose Yes.",
             usb ? "Esto leerá el disco USB seleccionado y creará un archivo de imagen nuevo. La ruta de salida no "
                   "debe existir. No comenzará ninguna operación a menos que elija Sí."
                 : "Esto leerá el disco seleccionado y creará un archivo de imagen nuevo. La ruta de salida no debe "
                   "existir. No comenzará ninguna operación a menos que elija Sí.")};
    case LocalJobVariant::RestoreToDisk:
      return ConfirmationTexts{tr(l, "Confirm image restore", "Confirmar restauración de imagen"), overwrite};
    default: return std::nullopt;
  }
}

LocalJobRequest with_hash_policy(const LocalJobRequest& request, HashPolicy policy) {
  LocalJobRequest copy = request;
  if (auto* r = std::get_if<RestoreToDiskRequest>(&copy)) r->hash_policy = policy;
  if (auto* r = std::get_if<RestoreToFileRequest>(&copy)) r->hash_policy = policy;
  return copy;
}

std::optional<disk::LocalDisk> request_destination_disk(const LocalJobRequest& request) {
  if (auto* r = std::get_if<CloneRequest>(&request)) return r->destination;
  if (auto* r = std::get_if<RestoreToDiskRequest>(&request)) return r->destination;
  return std::nullopt;
}

}  // namespace morva::local_pages
