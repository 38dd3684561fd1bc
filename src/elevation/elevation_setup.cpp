#include "elevation/elevation_setup.hpp"

namespace morva::elevation {
namespace {

std::optional<DiskSelectionHint> hint_of(const std::optional<disk::LocalDisk>& disk) {
  if (!disk) return std::nullopt;
  return disk_selection_hint_from_disk(*disk);
}

struct OutcomeTexts {
  const char* started_en;
  const char* started_es;
  const char* elevated_en;
  const char* elevated_es;
  const char* cancelled_en;
  const char* cancelled_es;
  bool handed_off_when_elevated;
};

ElevationPageEffect effect_of(const ElevationResult<ElevationOutcome>& result, ElevationRequest request,
                              ui::Language language, const OutcomeTexts& t) {
  ElevationPageEffect effect;
  const bool cancelled = (result && *result == ElevationOutcome::Declined) ||
                         (!result && result.error().kind == ElevationError::Kind::Cancelled);
  if (cancelled) {
    effect.status_message = tr(language, t.cancelled_en, t.cancelled_es);
  } else if (!result) {
    effect.status_message = elevation_error_display(result.error());
  } else if (*result == ElevationOutcome::Started) {
    effect.status_message = tr(language, t.started_en, t.started_es);
    effect.handed_off = true;
  } else {
    effect.status_message = tr(language, t.elevated_en, t.elevated_es);
    effect.handed_off = t.handed_off_when_elevated;
    effect.reselection = std::move(request);
    effect.start_local_inventory = true;
  }
  return effect;
}

}  // namespace

ElevationRequest elevation_request_from_setup(const ElevationPageSetup& page, ElevationOperation operation) {
  ElevationRequest r;
  r.version = 1;
  r.operation = operation;
  ElevationSetup s;
  s.language = page.language;
  s.show_all_source_disks = page.show_all_source_disks;
  s.show_all_destination_disks = page.show_all_destination_disks;
  s.read_mode = page.read_mode;
  s.write_mode = page.write_mode;
  s.block_size_bytes = page.block_size_mib < 4096 ? page.block_size_mib * 1048576u : 4294967295u;
  s.image_format = page.image_format;
  s.repair_gpt = page.repair_gpt;
  s.verify_destination = page.verify_destination;
  s.validate_image = page.validate_image;
  s.verify_image_hash = page.verify_image_hash;
  s.source_usb_transport_preference = page.source_usb;
  s.destination_usb_transport_preference = page.destination_usb;
  s.remote_endpoint = remote_endpoint_hint_from_form(page.ssh_form);
  r.setup = s;
  switch (operation) {
    case ElevationOperation::DiskToImage: r.image_path = page.image_path; break;
    case ElevationOperation::CreateImage:
      r.source_path = page.source_file;
      r.image_path = page.image_path;
      break;
    case ElevationOperation::ImageToDisk: r.image_path = page.restore_image_path; break;
    case ElevationOperation::RestoreFile:
      r.image_path = page.restore_image_path;
      r.destination_path = page.restore_output_file;
      break;
    default: break;
  }
  return r;
}

std::optional<ElevationOperation> setup_elevation_operation(const ElevationPageSetup& page) {
  switch (page.operation) {
    case PageOperation::LocalDiskToLocalDisk: return ElevationOperation::DiskToDisk;
    case PageOperation::LocalDiskToLocalImage:
      return page.regular_file_source ? ElevationOperation::CreateImage : ElevationOperation::DiskToImage;
    case PageOperation::LocalImageToLocalDisk:
      return page.restore_to_regular_file ? ElevationOperation::RestoreFile : ElevationOperation::ImageToDisk;
    case PageOperation::RemoteDiskToLocalDisk: return ElevationOperation::RemoteToDisk;
    case PageOperation::RemoteDiskToLocalImage: return ElevationOperation::RemoteToImage;
    default: return std::nullopt;
  }
}

std::optional<ElevationPageEffect> setup_elevation_request(const ElevationPageSetup& page,
                                                           const ElevationStarter& start) {
  const auto operation = setup_elevation_operation(page);
  if (!operation) return std::nullopt;
  ElevationRequest request = elevation_request_from_setup(page, *operation);
  request.source_disk = hint_of(page.source_disk);
  request.destination_disk = hint_of(page.destination_disk);
  const auto result = start(request);
  return effect_of(result, std::move(request), page.language,
                   {"Elevated setup opened. Review the setup and confirm before starting.",
                    "Se abrió la configuración con permisos elevados. Revise y confirme antes de iniciar.",
                    "Administrator access is active. Refreshing disk inventory.",
                    "El acceso de administrador está activo. Actualizando los discos.",
                    "Administrator access was cancelled. Nothing was started.",
                    "Se canceló el acceso de administrador. No se inició ninguna operación.", true});
}

std::optional<ElevationPageEffect> failed_job_elevation_retry(const ElevationPageSetup& page,
                                                              const std::optional<FailedLocalJob>& job,
                                                              const ElevationStarter& start) {
  if (!job) return std::nullopt;
  ElevationOperation operation;
  std::optional<DiskSelectionHint> source;
  std::optional<DiskSelectionHint> destination;
  std::optional<std::filesystem::path> image;
  switch (job->kind) {
    case FailedJobKind::DiskImageReplacing:
    case FailedJobKind::DiskImage:
      operation = ElevationOperation::DiskToImage;
      source = hint_of(job->source_disk);
      image = job->image_path;
      break;
    case FailedJobKind::Clone:
      operation = ElevationOperation::DiskToDisk;
      source = hint_of(job->source_disk);
      destination = hint_of(job->destination_disk);
      break;
    case FailedJobKind::RestoreToDisk:
      operation = ElevationOperation::ImageToDisk;
      destination = hint_of(job->destination_disk);
      image = job->image_path;
      break;
    default: return std::nullopt;
  }
  ElevationRequest request = elevation_request_from_setup(page, operation);
  request.source_disk = source;
  request.destination_disk = destination;
  request.image_path = image;
  const auto result = start(request);
  return effect_of(
      result, std::move(request), page.language,
      {"Elevated setup opened. The failed job was not restarted; review and confirm before starting.",
       "Se abrió la configuración elevada. No se reinició la operación fallida; revise y confirme antes de iniciar.",
       "Administrator access is active. Refreshing inventory; review and confirm before starting again.",
       "El acceso de administrador está activo. Actualizando el inventario; revise y confirme antes de volver a "
       "iniciar.",
       "Administrator access was cancelled. The failed job remains stopped.",
       "Se canceló el acceso de administrador. La operación fallida sigue detenida.", false});
}

}  // namespace morva::elevation
