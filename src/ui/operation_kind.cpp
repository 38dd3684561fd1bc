/*
 * Turns wizard steps and operations into the texts and icons that present them. The text functions
 * choose between two literals through tr, so the returned pointers stay valid for the whole run
 * and must not be freed. The icon functions look only at the operation and know nothing of the
 * language.
 */
#include "ui/operation_kind.hpp"

namespace morva::ui {

const char* wizard_step_label(WizardStep step, Language l) {
  switch (step) {
    case WizardStep::Operation: return tr(l, "Operation", "Operación");
    case WizardStep::Setup: return tr(l, "Setup", "Configuración");
    case WizardStep::Progress: return tr(l, "Progress", "Progreso");
  }
  // Reached only by a value outside the enumeration, such as one cast from a stray number; callers
  // then get an empty text and never a null pointer.
  return "";
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added operation that lacks a title.
const char* operation_kind_title(OperationKind kind, Language l) {
  switch (kind) {
    case OperationKind::LocalDiskToLocalDisk: return tr(l, "Local disk to local disk", "Disco local a disco local");
    case OperationKind::LocalDiskToLocalImage: return tr(l, "Local disk to local image", "Disco local a imagen local");
    case OperationKind::LocalImageToLocalDisk: return tr(l, "Local image to local disk", "Imagen local a disco local");
    case OperationKind::BrowseImage: return tr(l, "Browse image", "Explorar imagen");
    case OperationKind::BrowseDisk: return tr(l, "Browse disk", "Explorar disco");
    case OperationKind::RepairOrEditImage: return tr(l, "Repair or edit image", "Reparar o editar imagen");
    case OperationKind::RemoteDiskToLocalDisk: return tr(l, "Remote disk to local disk", "Disco remoto a disco local");
    case OperationKind::RemoteDiskToLocalImage:
      return tr(l, "Remote disk to local image", "Disco remoto a imagen local");
  }
  return "";
}

const char* operation_card_description(OperationKind kind, Language l) {
  switch (kind) {
    case OperationKind::LocalDiskToLocalDisk:
      return tr(l, "Clone one local disk to another", "Clonar un disco local a otro");
    case OperationKind::LocalDiskToLocalImage:
      return tr(l, "Save a local disk as an image file", "Guardar un disco local como archivo de imagen");
    case OperationKind::LocalImageToLocalDisk:
      return tr(l, "Restore an image to a local disk", "Restaurar una imagen en un disco local");
    case OperationKind::BrowseImage:
      return tr(l, "Explore files inside a disk image", "Explorar archivos de una imagen de disco");
    case OperationKind::BrowseDisk:
      return tr(l, "Explore partitions and files on a local disk", "Explorar particiones y archivos de un disco local");
    case OperationKind::RepairOrEditImage:
      return tr(l, "Prepare a working copy and rebuild a new image",
                "Preparar una copia de trabajo y reconstruir una imagen nueva");
    case OperationKind::RemoteDiskToLocalDisk:
      return tr(l, "Copy an SSH disk to a local disk", "Copiar un disco SSH a un disco local");
    case OperationKind::RemoteDiskToLocalImage:
      return tr(l, "Save an SSH disk as a local image", "Guardar un disco SSH como imagen local");
  }
  return "";
}

// Source and destination are chosen separately and read as a pair: RemoteDiskToLocalImage gives
// RemoteMachine here and ImageFile as its destination, while LocalImageToLocalDisk gives ImageFile
// and then Disk.
CardIcon operation_source_icon(OperationKind kind) {
  switch (kind) {
    case OperationKind::RemoteDiskToLocalDisk:
    case OperationKind::RemoteDiskToLocalImage: return CardIcon::RemoteMachine;
    case OperationKind::LocalImageToLocalDisk: return CardIcon::ImageFile;
    // A new operation falls to Disk without any warning, so one that starts from an image or a
    // remote machine needs its own case.
    default: return CardIcon::Disk;
  }
}

CardIcon operation_destination_icon(OperationKind kind) {
  switch (kind) {
    case OperationKind::LocalDiskToLocalImage:
    case OperationKind::RemoteDiskToLocalImage: return CardIcon::ImageFile;
    default: return CardIcon::Disk;
  }
}

}  // namespace morva::ui
