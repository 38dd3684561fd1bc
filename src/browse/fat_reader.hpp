// A read-only FAT32 reader over a PartitionReader (read as a seekable stream;
// nothing is ever written).
//
// Holds: the boot-sector checks (sector 512..4096 bytes, a power-of-two
// cluster, no FAT12/16 root area, a root cluster of at least 2, the volume
// inside its partition), the active FAT chosen by ExtFlags, the volume status
// (dirty, I/O error) from FAT[1] and the boot sector's state byte, folder
// iteration with long names checked by ordinal and checksum and CP437 short
// names with the NT case bits, path lookup (a name that matches exactly wins
// over one that matches with ASCII letters folded), entries reached again by
// the position of their short entry, and file reads in runs of contiguous
// clusters of up to 64 KiB per read.
//
// A long name is read up to its first NUL unit, as Linux and Windows read it;
// an entry whose long name goes on after that unit says so (`long_name_cut`),
// so the caller can tell the name shown from the name stored.
//
// Every walk is bounded: a file's chain by ⌈size / cluster⌉ and the cluster
// count, a folder by 65,536 entries. A cycle, a free, bad or out-of-range
// cluster and a chain that ends early are errors. The reader's own errors are
// invalid data; errors of the partition reader pass through unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browse/partition_reader.hpp"
#include "core/error.hpp"

namespace morva::browse {

inline constexpr std::uint32_t kFatFolderEntriesMax = 65536;

struct FatEntry {
  std::string name;        // the long name when present and sound, else the short name
  std::string short_name;  // 8.3, CP437 decoded, NT case bits applied
  std::uint8_t attributes = 0;
  std::uint32_t first_cluster = 0;
  std::uint32_t size = 0;
  // Byte position of the short entry inside the partition; 0 for the root.
  std::uint64_t position = 0;
  // The long name holds a NUL unit with more of the name after it: `name` is
  // the part before it (the short name when that is empty), `long_name_stored`
  // the whole name as text with each NUL unit shown as \0.
  bool long_name_cut = false;
  std::string long_name_stored;
  bool is_folder() const { return (attributes & 0x10) != 0; }
};

struct FatStatus {
  bool dirty = false;
  bool io_error = false;
};

// One contiguous piece of a file: `clusters` clusters from `first`.
struct FatRun {
  std::uint32_t first = 0;
  std::uint32_t clusters = 0;
};

struct FatFile {
  std::uint32_t size = 0;
  std::vector<FatRun> runs;
  std::uint64_t position = 0;
};

class FatVolume {
 public:
  // Checks the boot sector and reads the status; `reader` must outlive the volume.
  static Result<FatVolume> open(PartitionReader& reader);

  FatStatus status() const { return status_; }
  // The byte position of cluster `cluster` inside the partition.
  std::uint64_t cluster_position(std::uint32_t cluster) const { return cluster < 2 ? 0 : cluster_offset(cluster); }
  std::uint32_t cluster_bytes() const { return cluster_bytes_; }
  std::uint32_t cluster_count() const { return cluster_count_; }

  // The entries of the folder at `path` ('/'-separated, empty components
  // ignored, "" the root) in stored order, "." and ".." included.
  Result<std::vector<FatEntry>> folder_entries(std::string_view path);
  // The regular file at `path`, its chain checked against its size.
  Result<FatFile> file_open(std::string_view path);

  // The folder or file at `path`, as its folder lists it (the root: position 0).
  Result<FatEntry> path_entry(std::string_view path);
  // The short entry at `position` as a folder's listing gave it (the root at 0).
  Result<FatEntry> entry_at(std::uint64_t position);
  // The entries of a listed folder, in stored order.
  Result<std::vector<FatEntry>> folder_entries_of(const FatEntry& folder);
  // The runs of clusters that hold a listed folder's entries, its chain checked.
  Result<std::vector<FatRun>> folder_runs_of(const FatEntry& folder);
  // A listed regular file, its chain checked against its size.
  Result<FatFile> file_open_entry(const FatEntry& entry);
  // Up to `buffer.size()` bytes at the file's position (at most 64 KiB per
  // underlying read); 0 at the end.
  Result<std::size_t> file_read(FatFile& file, std::span<std::uint8_t> buffer);

 private:
  FatVolume() = default;
  Result<std::uint32_t> fat_entry(std::uint32_t cluster);
  Result<std::vector<FatEntry>> folder_entries_at(std::uint32_t first_cluster);
  FatEntry root_entry() const;
  Result<std::vector<FatRun>> chain_runs(std::uint32_t first, std::uint64_t clusters_needed);
  Result<std::vector<FatRun>> folder_runs(std::uint32_t first);
  std::uint64_t cluster_offset(std::uint32_t cluster) const;

  PartitionReader* reader_ = nullptr;
  std::uint32_t sector_bytes_ = 0;
  std::uint32_t cluster_bytes_ = 0;
  std::uint64_t fat_offset_ = 0;  // of the active FAT
  std::uint64_t fat_bytes_ = 0;
  std::uint64_t data_offset_ = 0;
  std::uint32_t cluster_count_ = 0;
  std::uint32_t root_cluster_ = 0;
  FatStatus status_;
  std::vector<std::uint8_t> fat_window_;
  std::uint64_t fat_window_at_ = UINT64_MAX;
};

}  // namespace morva::browse
