// The wizard's steps and the eight operations the user chooses from.
#pragma once

#include <array>
#include <cstdint>

#include "ui/language.hpp"

namespace morva::ui {

enum class WizardStep : std::uint8_t { Operation = 0, Setup = 1, Progress = 2 };

enum class OperationKind : std::uint8_t {
  LocalDiskToLocalDisk = 0,
  LocalDiskToLocalImage = 1,
  LocalImageToLocalDisk = 2,
  BrowseImage = 3,
  BrowseDisk = 4,
  RepairOrEditImage = 5,
  RemoteDiskToLocalDisk = 6,
  RemoteDiskToLocalImage = 7,
};

// The cards in the order they are shown: the repair card comes last.
inline constexpr std::array<OperationKind, 8> kOperationCardOrder = {
    OperationKind::LocalDiskToLocalDisk,
    OperationKind::LocalDiskToLocalImage,
    OperationKind::LocalImageToLocalDisk,
    OperationKind::BrowseImage,
    OperationKind::BrowseDisk,
    OperationKind::RemoteDiskToLocalDisk,
    OperationKind::RemoteDiskToLocalImage,
    OperationKind::RepairOrEditImage,
};

const char* wizard_step_label(WizardStep step, Language language);
const char* operation_kind_title(OperationKind kind, Language language);
const char* operation_card_description(OperationKind kind, Language language);

// Operations 0 to 4 use the local pages' disk inventory.
constexpr bool operation_uses_local_inventory(OperationKind kind) { return static_cast<std::uint8_t>(kind) <= 4; }

enum class CardIcon : std::uint8_t { Disk = 0, ImageFile = 1, RemoteMachine = 2 };
CardIcon operation_source_icon(OperationKind kind);
CardIcon operation_destination_icon(OperationKind kind);
constexpr bool operation_is_browse(OperationKind kind) {
  return kind == OperationKind::BrowseImage || kind == OperationKind::BrowseDisk;
}

}  // namespace morva::ui
