#include "elevation/elevation_startup.hpp"

namespace morva::elevation {

HandoffRestorePlan handoff_restore_plan(const ElevationRequest& request, ui::Language current) {
  HandoffRestorePlan plan;
  plan.setup = request.setup;
  plan.language = current;
  if (request.setup && request.setup->language) plan.language = *request.setup->language;
  switch (request.operation) {
    case ElevationOperation::DiskToDisk:
      plan.operation = PageOperation::LocalDiskToLocalDisk;
      plan.source_path = request.source_path;
      plan.destination_path = request.destination_path;
      break;
    case ElevationOperation::DiskToImage:
      plan.operation = PageOperation::LocalDiskToLocalImage;
      plan.source_path = request.source_path;
      plan.image_path = request.image_path;
      break;
    case ElevationOperation::ImageToDisk:
      plan.operation = PageOperation::LocalImageToLocalDisk;
      plan.image_path = request.image_path;
      plan.destination_path = request.destination_path;
      break;
    default:  // remote_to_disk: validation lets no other operation through
      plan.operation = PageOperation::RemoteDiskToLocalDisk;
      plan.ssh_remote_to_disk = true;
      plan.ssh_destination_hint = request.destination_disk;
      plan.inventory = RestoreInventory::SshLocal;
      break;
  }
  if (!plan.ssh_remote_to_disk) plan.reselection = request;
  if (request.setup && request.setup->remote_endpoint) {
    const RemoteEndpointHint& e = *request.setup->remote_endpoint;
    plan.ssh_host = e.host;
    if (e.port) plan.ssh_port = std::to_string(*e.port);
    plan.ssh_username = e.username;
  }
  const bool spanish = plan.language == ui::Language::Spanish;
  if (plan.ssh_remote_to_disk) {
    plan.notice = spanish
                      ? "Configuración restaurada. Vuelva a introducir los datos SSH, actualice los discos y revise "
                        "antes de iniciar."
                      : "Setup restored. Re-enter SSH connection details, refresh disks, and review before starting.";
  } else {
    plan.notice = spanish
                      ? "Configuración restaurada. Actualice los discos, revise las selecciones y confirme antes de "
                        "iniciar."
                      : "Setup restored. Refresh disks, review selections, and confirm before starting.";
  }
  return plan;
}

}  // namespace morva::elevation
