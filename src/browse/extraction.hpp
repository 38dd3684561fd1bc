// Extraction: one file, or one folder with everything below it, copied out of
// a partition of an opened image into a new local file or folder.
//
// Nothing in the image is written. Locally only new files and folders are
// made (see extraction_destination.hpp), every name from the image is
// checked before it becomes a file name, each file is flushed to disk before
// the next starts, and the first error ends the extraction after the outputs
// it created are removed, newest first.
//
// The entry named by the path is found once, byte for byte in its folder's
// listing; from there on everything is taken by the reference the listing
// gave (volume.folder_list, volume.file_open), each folder listed once, so
// two names that differ only in case each get their own bytes.
//
// A folder walk lists and makes the folders first and copies the files in
// batches (up to 4096 files from up to 256 folders), each batch in the order
// the files' data lies in the partition, so that every frame of a compressed
// image is decoded about once however the filesystem scattered the files.
// Each folder gets its permission bits once the batch that holds its last
// file is written. Files and
// folders keep the permission bits of an ext4 source (never setuid, setgid
// or sticky); FAT and NTFS give none, so files are 0644 and folders 0755
// (less the umask). An entry whose name cannot be written is never dropped
// unsaid: the summary counts what was skipped and what was written under
// another name, and names each in its notes.
//
// Bounds: one 64 KiB buffer per copy and a cancel check before every block
// and every folder entry; a copy reads at most the partition length + 256 MiB;
// a listing at most 256 MiB; folders at most 128 levels below the top one and
// at most 100,000 entries in all. A folder walk keeps one opened volume and
// starts a fresh read count and budget for every listing and every file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/directory_listing.hpp"
#include "browse/extraction_destination.hpp"
#include "browse/image_browser_open.hpp"
#include "core/error.hpp"

namespace morva::browse {

inline constexpr std::size_t kCopyBlockBytes = 65536;
inline constexpr std::uint64_t kCopyBudgetExtraBytes = 268435456;  // 256 MiB
inline constexpr std::uint32_t kExtractionDepthMax = 128;
inline constexpr std::uint64_t kExtractionEntriesMax = 100000;

inline constexpr std::size_t kExtractionNotesMax = 64;

struct ExtractionSummary {
  std::uint64_t files = 0;    // regular files written
  std::uint64_t folders = 0;  // folders made below the top folder
  std::uint64_t bytes = 0;    // file bytes written
  std::uint64_t skipped = 0;  // entries the source stores that were not written: their names cannot be
  std::uint64_t renamed = 0;  // entries written under a name other than the one stored
  // One English line per skipped or renamed entry, at most 64, then one
  // line that counts the rest.
  std::vector<std::string> notes;
  bool operator==(const ExtractionSummary&) const = default;
};

struct ExtractionProgress {
  std::optional<std::uint64_t> total_bytes;  // single-file final report only
  std::optional<std::uint64_t> total_files;  // single-file final report only
  std::uint64_t bytes_done = 0;
  std::uint64_t files_done = 0;
};

using ExtractionProgressSink = std::function<void(const ExtractionProgress&)>;
// True when the request asks to stop.
using ExtractionCancel = std::function<bool()>;
// Told the local path of every output right after it was made (for tests).
using ExtractionCreatedHook = std::function<void(const std::filesystem::path&)>;

// One created output: its path below the destination's parent, as components.
struct CreatedOutput {
  std::vector<std::string> components;  // the first is the destination's own name
  bool folder = false;
};

// A file of a folder walk waiting for its batch.
struct PendingFile {
  std::shared_ptr<DestinationFd> folder;  // where it goes, held open
  std::vector<std::string> components;    // below the destination's parent, its own name last
  VolumeEntry entry;
};

// A folder whose permission bits wait for the batch that writes its last file.
struct PendingPermissions {
  std::shared_ptr<DestinationFd> folder;
  std::uint32_t permissions = 0;
};

inline constexpr std::size_t kPendingFilesMax = 4096;
inline constexpr std::size_t kPendingFoldersMax = 256;

struct ExtractionContext {
  BrowseVolume* volume = nullptr;
  std::uint64_t partition_bytes = 0;
  ExtractionCancel cancel;
  ExtractionProgressSink progress;
  ExtractionCreatedHook created_hook;
  std::filesystem::path parent_path;  // of the destination
  ExtractionSummary counters;
  std::vector<CreatedOutput> created;
  std::vector<PendingFile> pending;
  std::vector<PendingPermissions> pending_permissions;
  std::size_t pending_folders = 0;  // folders the pending files and permissions hold open
};

// Extracts `image_path` of partition `partition_index` into `destination`,
// which must not exist yet (the root of the partition is a folder extraction).
Result<ExtractionSummary> image_entry_extract_to_folder(const OpenedImage& image, std::size_t partition_index,
                                                        std::string_view image_path,
                                                        const std::filesystem::path& destination,
                                                        const ExtractionProgressSink& progress,
                                                        const ExtractionCancel& cancel, bool as_is_consent,
                                                        const ExtractionCreatedHook& created_hook = {});

// Streams one regular file into the open descriptor `output`; `progress`
// receives the running count. Returns the bytes copied.
Result<std::uint64_t> image_file_copy(const OpenedImage& image, std::size_t partition_index,
                                      std::string_view image_path, int output, const ExtractionCancel& cancel,
                                      const std::function<void(std::uint64_t)>& progress, bool as_is_consent);

// A folder extraction from `depth` levels below the top folder: the listed
// folder `folder` (at the image path `image_folder`, which the notes name)
// into the open local folder `destination` (whose path below the
// destination's parent is `components`), every batch written before it returns.
Status image_folder_extract(EntryReference folder, std::string_view image_folder, int destination,
                            const std::vector<std::string>& components, std::uint32_t depth,
                            ExtractionContext& context);

// The image-name rule: a name from the image that is empty, "." or "..", or
// holds '/', '\\', ':' or NUL cannot become a local name ("unsafe image filename").
Status image_name_check(std::string_view name);

// The name rules of a folder walk: "unsafe image filename" or "unsafe Windows filename".
Status extraction_name_check(std::string_view name);

}  // namespace morva::browse
