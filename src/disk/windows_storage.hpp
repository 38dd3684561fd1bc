// The local physical disks as LocalDisk records: the storage snapshot (disk,
// partition and page-file rows from the WMI-shaped storage facility), the host
// facts of each disk (executable, page files, system and boot flags), the bus
// classification, and the USB pass that verifies USB disks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "platform/clock.hpp"
#include "platform/device_tree.hpp"
#include "platform/disk_handle.hpp"
#include "platform/storage_wmi.hpp"

namespace morva::disk {

// The facilities a disk query runs on, with the clock and the waits as
// parameters so tests can script them. default_disk_system() is the machine.
struct DiskSystem {
  platform::StorageProvider* storage = nullptr;
  platform::DeviceOpener* opener = nullptr;
  platform::DeviceTree* tree = nullptr;
  platform::VolumeSource* volumes = nullptr;
  const platform::Clock* clock = &platform::system_clock();
  std::chrono::milliseconds query_deadline{10'000};
  std::chrono::milliseconds next_wait{250};
  std::chrono::milliseconds hub_search_deadline{3'000};
};

const DiskSystem& default_disk_system();

struct StorageDiskRow {
  uint32_t number = 0;
  std::optional<std::string> friendly_name;
  std::optional<std::string> serial_number;
  std::optional<uint16_t> bus_type;
  std::optional<uint64_t> size;
  std::optional<uint32_t> logical_sector_size;
  std::optional<bool> is_boot;
  std::optional<bool> is_system;
  std::optional<bool> is_offline;
  std::optional<std::string> path;  // the platform's own device path (see storage_wmi.hpp)
};

struct StoragePartitionRow {
  uint32_t disk_number = 0;
  std::optional<std::vector<std::string>> access_paths;
};

struct StorageSnapshot {
  std::vector<StorageDiskRow> disks;
  std::string executable_path;
  std::optional<std::vector<StoragePartitionRow>> partitions;
  std::optional<std::vector<std::string>> page_files;
  // The disk that holds the executable's file by device differs from the one
  // its path points to: the executable's disk counts as not found.
  bool executable_device_mismatch = false;
};

struct DiskProtectionFacts {
  std::vector<std::string> volumes;
  uint32_t disk_number = 0;
  bool offline = false;
  bool boot = false;
  bool system = false;
  bool hosts_page_file = false;
  bool facts_complete = false;
  bool hosts_executable = false;
  bool executable_host_known = false;
};

// A connected storage namespace; releasing it undoes what connecting set up.
struct WmiConnection {
  std::unique_ptr<platform::WmiService> service;
  bool owns_com_init = false;
};

Result<std::vector<LocalDisk>> windows_disk_inventory(const DiskSystem& sys = default_disk_system());
Result<StorageSnapshot> storage_snapshot_query(const DiskSystem& sys = default_disk_system());
DiskProtectionFacts disk_protection_facts(const StorageSnapshot& snapshot, const StorageDiskRow& row);
std::optional<uint32_t> path_host_disk(const std::string& path, const std::vector<StoragePartitionRow>& partitions);
std::vector<char> drive_letter_chars(std::vector<std::string> letters);
Result<WmiConnection> wmi_connect(const DiskSystem& sys, const std::string& ns);
Result<std::unique_ptr<platform::WmiEnumerator>> wmi_exec_query(WmiConnection& connection, const std::string& query);
Error storage_api_error(const std::optional<std::string>& description, uint32_t hresult);
Error storage_record_error(const std::string& library_text);
Error storage_error_other(const std::string& message);
Result<bool> process_is_elevated();

// The name of a STORAGE_BUS_TYPE code ("USB", "SATA", ..., "Unknown").
std::string bus_type_name(std::optional<uint16_t> code);

// Converters of one returned object (exposed for tests).
Result<StorageDiskRow> storage_disk_row_from(const platform::WmiObject& object);
Result<StoragePartitionRow> storage_partition_row_from(const platform::WmiObject& object);
Result<std::string> page_file_name_from(const platform::WmiObject& object);

// Runs one query to completion under the deadline and the row cap, converting
// each object with `convert`.
template <typename Row>
Result<std::vector<Row>> storage_query_rows(const DiskSystem& sys, WmiConnection& connection, const std::string& query,
                                            const std::function<Result<Row>(const platform::WmiObject&)>& convert);

// The SSH page's local inventory worker: one outcome is handed to `send`
// (which drops it when the page is gone).
using LocalDiskOutcomeSender = std::function<void(Result<std::vector<LocalDisk>>)>;
void local_disk_inventory_worker(const std::atomic<bool>& cancel, const LocalDiskOutcomeSender& send,
                                 const DiskSystem& sys = default_disk_system());

inline constexpr const char* kStorageNamespace = "ROOT\\Microsoft\\Windows\\Storage";
inline constexpr const char* kCimNamespace = "ROOT\\CIMV2";
inline constexpr const char* kDiskQuery =
    "SELECT Number,FriendlyName,SerialNumber,BusType,Size,LogicalSectorSize,IsBoot,IsSystem,IsOffline,Path "
    "FROM MSFT_Disk";
inline constexpr const char* kPartitionQuery = "SELECT DiskNumber,AccessPaths FROM MSFT_Partition";
inline constexpr const char* kPageFileQuery = "SELECT Name FROM Win32_PageFileUsage";
inline constexpr size_t kMaxStorageRows = 4096;

}  // namespace morva::disk
