// The texts by which the window and the inventory report show a local disk:
// the byte size, the one-line connection text, the multi-line details text and
// the eligibility text (with the destination-lock busy test), plus the USB
// verification report of the window's inventory worker that is built from
// them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "disk/windows_storage.hpp"
#include "ui/language.hpp"

namespace morva::page_parts {

std::string format_byte_size(uint64_t bytes);
std::string connection_summary_text(const ConnectionInfo& info);
std::string connection_text(const ConnectionInfo& info);
std::string disk_details_text(ui::Language language, const disk::LocalDisk& disk);

// The window's text of a protection class (empty for Eligible).
std::string_view disk_protection_class_text(disk::DiskProtection protection, ui::Language language);
// The window's text of an English ineligibility reason of the disk layer; in
// Spanish an unknown reason reads as the sector-size reason.
std::string_view ineligibility_reason_text(ui::Language language, std::string_view english);
// The label of a disk kind on a disk card.
std::string_view disk_kind_label(disk::DiskKind kind, ui::Language language);

// Busy (true) or free (false); an error when the test itself fails.
Result<bool> destination_lock_probe(const disk::LocalDisk& disk);
// (eligible, text) by the disk's protection class and, for an eligible disk,
// its destination lock.
std::pair<bool, std::string> disk_protection_text(ui::Language language, const disk::LocalDisk& disk);

// The verification report of one disk, as log lines.
std::vector<std::string> disk_verification_report(const disk::LocalDisk& disk,
                                                  const disk::DiskSystem& sys = disk::default_disk_system());
// The verification report of every disk, as log lines, in disk order.
std::vector<std::string> disk_verification_report_lines(const std::vector<disk::LocalDisk>& disks,
                                                        const disk::DiskSystem& sys = disk::default_disk_system());

struct DiskInventoryReport {
  Result<std::vector<disk::LocalDisk>> disks;
  std::vector<std::vector<std::string>> disk_reports;  // one report per disk, in disk order; none after an error
};
using DiskInventoryRoutine = std::function<Result<std::vector<disk::LocalDisk>>()>;
using DiskInventoryReportSender = std::function<void(DiskInventoryReport)>;

// The body of the window's inventory thread: runs the inventory, builds the
// report and sends one message.
void disk_inventory_report_worker(const DiskInventoryRoutine& inventory, const DiskInventoryReportSender& send,
                                  const disk::DiskSystem& sys = disk::default_disk_system());

}  // namespace morva::page_parts
