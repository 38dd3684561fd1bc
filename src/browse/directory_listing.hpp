// Listing one folder of one partition of an opened image, and the opened
// filesystem of a partition that listing and extraction read through.
//
// A partition is opened by the branch of its filesystem kind (one function per
// filesystem: FAT32, NTFS, ext4); the consent and unsupported rules are decided
// before any branch runs. Every action reads through the volume's own
// PartitionReader, whose count and budget the caller sets per action.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browse/browse_entry.hpp"
#include "browse/image_browser_open.hpp"
#include "browse/partition_reader.hpp"
#include "core/error.hpp"

namespace morva::browse {

inline constexpr std::size_t kListingEntriesMax = 1000;
inline constexpr const char* kExt4ConsentRequired =
    "ext4 journal recovery is required; explicit as-is consent is required";

// Where a listed entry lives in its filesystem, so that an action takes the
// entry that was listed and never looks its name up again: the NTFS file
// reference (record number and sequence number), the ext4 inode number, or
// the byte position of the FAT short directory entry inside the partition
// (the FAT root folder, which has none, is 0).
using EntryReference = std::uint64_t;

// One listed entry with what extraction needs beyond the row.
struct VolumeEntry {
  BrowseEntry entry;
  EntryReference reference = 0;
  // The permission bits the filesystem keeps (ext4 only; FAT and NTFS have none).
  std::optional<std::uint32_t> permissions;
  // About where the entry's data starts inside the partition (0: not known),
  // so that a folder's files can be copied in the order they lie.
  std::uint64_t data_position = 0;
  // Set when the name shown is not the name stored: the stored name as text
  // (invalid bytes and NUL units escaped) and why it cannot be written so.
  std::optional<std::string> stored_name;
  std::string rename_reason;
};

// An entry the filesystem stores that a listing leaves out because its name
// cannot be written (a ".." or "." beyond the folder's own two links).
struct SkippedEntry {
  std::string stored_name;
  std::string reason;
};

// How much of a listed subfolder's entries a listing readies: its first
// runs, each up to 256 KiB.
inline constexpr std::size_t kSubfolderRunsMax = 8;
inline constexpr std::uint64_t kSubfolderRunBytesMax = 262144;
// The most subfolders whose own subfolders a listing readies.
inline constexpr std::size_t kReadiedSubfoldersMax = 64;

struct FolderEntries {
  std::vector<VolumeEntry> entries;  // in the filesystem's iteration order, at most 1000
  std::vector<SkippedEntry> skipped;
  // Where the listed subfolders keep their own entries (inside the
  // partition, as far as the listing learned it), which a listing hands its
  // reader to prepare for the requests that list them.
  std::vector<StreamRange> subfolder_reads;
};

// An open regular file of a browsed filesystem.
class BrowseFile {
 public:
  virtual ~BrowseFile() = default;
  // Up to `buffer.size()` bytes; 0 at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// The filesystem of one partition, opened read-only over `reader`.
//
// A path is walked only to find the folder an action starts in: a name that
// matches exactly wins over one that matches with ASCII letters folded (NTFS,
// FAT). Below it every entry is reached by the reference its folder's listing
// gave.
class BrowseVolume {
 public:
  explicit BrowseVolume(PartitionReader r) : reader(std::move(r)) {}
  virtual ~BrowseVolume() = default;
  BrowseVolume(const BrowseVolume&) = delete;
  BrowseVolume& operator=(const BrowseVolume&) = delete;
  // The folder at a normalised path ("" the root).
  virtual Result<EntryReference> folder_find(std::string_view path) = 0;
  // The entries of a listed folder (or of the one folder_find gave), the
  // listing limit applied.
  virtual Result<FolderEntries> folder_list(EntryReference folder) = 0;
  // A listed regular file.
  virtual Result<std::unique_ptr<BrowseFile>> file_open(EntryReference file) = 0;
  // Where the subfolders of a listed folder keep their entries, as its
  // listing's subfolder_reads; nothing when it cannot be read.
  virtual std::vector<StreamRange> subfolder_places(EntryReference) { return {}; }

  // The folder at a normalised path as listing rows. Over a stream that
  // prefetches, the listing then readies two levels below the folder for
  // the requests that list them: where its subfolders keep their entries,
  // and (read from what that readied) where theirs keep theirs.
  Result<std::vector<BrowseEntry>> list(std::string_view path);

  // Starts a new action: nothing read so far, `budget` bytes allowed.
  void action_begin(std::uint64_t budget) {
    reader.read_bytes = 0;
    reader.budget_bytes = budget;
  }

  PartitionReader reader;

 private:
  void subfolders_ready(const FolderEntries& listed);
};

// The stored bytes of a name as text: valid UTF-8 as it is, every other byte
// as \xNN and NUL as \0.
std::string stored_name_text(std::string_view bytes);

// Opens partition `partition_index` of `image` for browsing with a reader
// of the default budget: "partition index is out of range", the consent rule
// of ext4 that needs recovery, "filesystem is recognized as unsupported for
// read-only browsing", or the filesystem's own open errors.
Result<std::unique_ptr<BrowseVolume>> browse_volume_open(const OpenedImage& image, std::size_t partition_index,
                                                         bool as_is_consent);

// The filesystem branches, each over a partition reader made for the partition.
Result<std::unique_ptr<BrowseVolume>> fat32_volume_open(PartitionReader reader);
Result<std::unique_ptr<BrowseVolume>> ntfs_browse_volume_open(PartitionReader reader, std::uint32_t sector_bytes);
Result<std::unique_ptr<BrowseVolume>> ext4_volume_open(PartitionReader reader, bool replay_journal);

// Lists the folder `path` ('/' and '\' separate components; "/" or "" is the
// root) of partition `partition_index`.
Result<std::vector<BrowseEntry>> image_browser_list_directory(const OpenedImage& image, std::size_t partition_index,
                                                              std::string_view path, bool as_is_consent);

}  // namespace morva::browse
