// The least state the window shell keeps for the subsystems that are built
// after it: the inventory report, the elevation request, the SSH page, the
// browse state and the image workspace. Each holds only what the shell reads,
// clears or passes on; the subsystems replace these with their own types.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/image_naming.hpp"
#include "app/language.hpp"
#include "app/worker_slot.hpp"
#include "disk/local_disk.hpp"

namespace morva::app {

using morva::LocalDisk;

struct InventoryReport {
  std::vector<LocalDisk> disks;
  std::vector<std::string> report_lines;
};

using InventoryResult = Result<InventoryReport>;

enum class ElevationOperation : std::uint8_t {
  DiskToDisk,
  DiskToImage,
  ImageToDisk,
  RemoteToDisk,
  BrowseImage,
  BrowseDisk,
};

// The remembered setup of an elevated start; unset fields keep their start value.
struct ElevationSetup {
  std::optional<Language> language;
  std::optional<bool> show_all_source_disks;
  std::optional<bool> show_all_destination_disks;
  std::optional<std::uint8_t> read_mode;   // CopyMode: 0 full, 1 fast
  std::optional<std::uint8_t> write_mode;  // CopyMode: 0 full, 1 fast
  std::optional<std::uint32_t> block_size_mib;
  std::optional<ImageFormat> image_format;
  std::optional<bool> repair_gpt;
  std::optional<bool> verify_destination;
  std::optional<bool> validate_image;
  std::optional<bool> verify_image_hash;
  std::optional<std::uint8_t> source_usb_transport;       // 0 auto, 1 force bulk
  std::optional<std::uint8_t> destination_usb_transport;  // 0 auto, 1 force bulk
  std::optional<std::string> remote_host;
  std::optional<std::uint16_t> remote_port;
  std::optional<std::string> remote_user;
};

struct ElevationRequest {
  std::uint32_t version = 1;
  ElevationOperation operation = ElevationOperation::DiskToDisk;
  std::optional<std::filesystem::path> source_path;
  std::optional<std::filesystem::path> image_path;
  std::optional<std::filesystem::path> destination_path;
  std::optional<ElevationSetup> setup;
};

enum class SshDestinationKind : std::uint8_t { Disk, Image };

struct SshPageState {
  std::string host;
  std::string port = "22";
  std::string user;
  SshDestinationKind destination_kind = SshDestinationKind::Disk;
  std::optional<std::string> shown_transfer_result;
  bool transfer_result_shown = false;
  bool transient_flag = false;
  bool transfer_running_shown = false;  // a running transfer is on screen
  bool hold_back_inventory = false;
  bool workers_busy = false;            // connection, listing or transfer workers
  WorkerSlot<InventoryResult> local_inventory;
  std::vector<LocalDisk> local_disks;
  std::optional<std::string> local_inventory_error;
};

enum class PartitionTableKind : std::uint8_t { None, Mbr, Gpt, Unrecognised };

struct BrowseState {
  std::optional<std::filesystem::path> image_path;
  std::optional<LocalDisk> disk;
  bool source_open = false;
  PartitionTableKind table_kind = PartitionTableKind::None;
  std::vector<std::string> partitions;
  std::string current_folder = "/";
  std::vector<std::string> listing;
  std::optional<std::size_t> selected_entry;
  std::optional<std::string> first_message;
  std::optional<std::string> second_message;
  bool remembered_as_is = false;
  std::optional<std::size_t> pending_partition_open;
  std::optional<std::string> folder_loading;
  bool address_editing = false;
};

// The image browser's worker: while it runs its reply channel is open.
struct BrowserWorkerState {
  bool running = false;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct WorkspaceState {
  bool worker_running = false;
  bool task_pending = false;
  bool confirmation_open = false;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace morva::app
