/*
 * Sets up the edit dialog's state, moves it between editing and reviewing, and turns it into an
 * operation and a confirmed request. The operation is built at Review only to see whether it can
 * be, and built again from the current state at Confirm, so the dialog never stores one. The rest
 * formats the lines that both dialogs show.
 */
#include "disk_edit/disk_edit_dialogs.hpp"

#include <cstdio>
#include <limits>

#include "disk_list/disk_texts.hpp"

namespace morva::page_parts {
namespace {

constexpr std::uint64_t kBackupReserveBytes = 64ull << 20;

std::string model_or_disk(const LocalDisk& disk) {
  return disk.model && !disk.model->empty() ? *disk.model : std::string("Disk");
}

std::string serial_or_unknown(const LocalDisk& disk) {
  return disk.serial && !disk.serial->empty() ? *disk.serial : std::string("Unknown serial");
}

}  // namespace

// The slot is emptied before the disk is copied, so the disk passed in must not be the one inside
// the slot.
void disk_ext4_edit_dialog_open(std::optional<DiskExt4EditDialog>& slot, const LocalDisk& disk,
                                std::uint32_t partition_number, std::uint64_t partition_bytes, std::string first_path,
                                bool recovery) {
  slot.reset();
  DiskExt4EditDialog d;
  d.disk = disk;
  d.partition_number = partition_number;
  d.partition_bytes = partition_bytes;
  d.first_path = std::move(first_path);
  d.second_path = "/new-file";
  d.action = recovery ? 0 : 1;
  slot = std::move(d);
}

// The case numbers are positions in kDiskExt4ActionLabels, and the drawing code picks its fields
// by the same numbers, so a reordering has to be made in all three places.
std::expected<workspace::Ext4EditOperation, std::string> disk_ext4_edit_build_operation(const DiskExt4EditDialog& d) {
  switch (d.action) {
    case 0: return workspace::RecoverJournal{};
    case 1: return workspace::CreateDirectory{d.first_path};
    case 2: return workspace::Rename{d.first_path, d.second_path};
    case 3:
    // Import and replacement differ only in the last value, which is true for action 4.
    case 4:
      if (!d.source_file) return std::unexpected(std::string(kChooseSourceFileText));
      return workspace::Import{*d.source_file, d.second_path, d.action == 4};
    // Action 5 arrives here, as would any higher number, so a new action needs its own case above.
    default: return workspace::Delete{d.first_path};
  }
}

void disk_ext4_edit_review_press(DiskExt4EditDialog& d) {
  if (!d.backup_folder) return;
  auto built = disk_ext4_edit_build_operation(d);
  if (built) {
    d.review = true;
    d.error.reset();
  } else {
    d.error = built.error();
  }
}

void disk_ext4_edit_back_press(DiskExt4EditDialog& d) { d.review = false; }

// An operation that cannot be built or a missing folder gives nothing, and the dialog is left
// unchanged.
std::optional<DiskExt4EditConfirmed> disk_ext4_edit_confirm_press(const DiskExt4EditDialog& d) {
  auto built = disk_ext4_edit_build_operation(d);
  if (!built || !d.backup_folder) return std::nullopt;
  return DiskExt4EditConfirmed{d.disk, *d.backup_folder, std::move(*built), d.partition_number};
}

std::string gib_text(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

std::uint64_t disk_backup_budget_bytes(std::uint64_t partition_bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The limit is tested before multiplying, because unsigned arithmetic would wrap to a small
  // budget. A 1 GiB partition passes and gives 2,147,483,648 + 67,108,864 = 2,214,592,512 bytes,
  // shown as "2.06 GiB".
  if (partition_bytes > (kMax - kBackupReserveBytes) / 2) return kMax;
  return 2 * partition_bytes + kBackupReserveBytes;
}

std::string disk_ext4_edit_disk_line(const LocalDisk& disk) {
  return disk.path + " \u00b7 " + model_or_disk(disk) + " \u00b7 " + serial_or_unknown(disk);
}

std::string disk_ext4_edit_partition_line(const DiskExt4EditDialog& d) {
  return "Partition " + std::to_string(d.partition_number) + " \u00b7 " + gib_text(d.partition_bytes);
}

std::string disk_ext4_edit_budget_line(const DiskExt4EditDialog& d) {
  return "Backup free-space budget: " + gib_text(disk_backup_budget_bytes(d.partition_bytes)) + " (conservative)";
}

std::string disk_file_delete_disk_line(const LocalDisk& disk) { return disk.path + " \u00b7 " + model_or_disk(disk); }

// A disk with 512-byte logical sectors ends in "512 B sectors"; a missing size has its own text.
std::string disk_file_delete_detail_line(const LocalDisk& disk) {
  std::string sectors = disk.logical_sector_bytes ? std::to_string(*disk.logical_sector_bytes) + " B sectors"
                                                  : std::string("Unknown sector size");
  return serial_or_unknown(disk) + " \u00b7 " + format_byte_size(disk.size_bytes) + " \u00b7 " + sectors;
}

std::string disk_file_delete_partition_line(ui::Language l, std::uint32_t number) {
  return std::string(tr(l, "Partition ", "Partición ")) + std::to_string(number);
}

}  // namespace morva::page_parts
