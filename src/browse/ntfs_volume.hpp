// A read-only NTFS volume over a PartitionReader, served by libntfs-3g.
//
// The library reads through device operations of our own over the partition
// reader: opened read-only only, reads and seeks inside the partition window,
// writes refused with EROFS, stat and the size ioctls answered from the
// partition. It is mounted read-only. The library promises no thread safety,
// so one process-wide mutex is held around every call into it, and its log is
// captured rather than printed. Errors of the partition reader (its budget, a
// cancel, a poisoned lock) come back unchanged; the library's own failures are
// invalid data with its message.
//
// Names are matched the way browsing asks: byte by byte on UTF-8 with only
// ASCII letters folded, walking each folder's index (not the library's own
// path lookup, which folds by the full upcase table); a name that matches
// exactly wins over one that matches only folded, since Linux (ntfs-3g)
// writes names that differ only in case into one folder. A walk examines at
// most 1000 index entries per folder (the 1001st is the error), as a listing
// holds at most 1000. DOS 8.3 aliases and the volume's metadata files
// (records below 16: $MFT to $Extend) are never listed or matched, as Windows
// and ntfs-3g leave them out; they still count as examined index entries.
//
// Listed entries carry their full file reference (record number and
// sequence number); opening one by it fails when the record was reused.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browse/browse_entry.hpp"
#include "browse/directory_listing.hpp"
#include "browse/partition_reader.hpp"
#include "core/error.hpp"

namespace morva::browse {

inline constexpr std::size_t kNtfsWalkEntriesMax = 1000;
inline constexpr std::size_t kNtfsListEntriesMax = 1000;

struct NtfsDevice;
class NtfsFile;

class NtfsVolume {
 public:
  // Mounts the volume read-only; `reader` must outlive it.
  static Result<std::unique_ptr<NtfsVolume>> mount(PartitionReader& reader, std::uint32_t sector_bytes);
  ~NtfsVolume();
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;

  // VOLUME_IS_DIRTY of $Volume, as the library read it.
  bool dirty() const;
  // The reference of the root folder.
  static std::uint64_t root_reference();
  // The reference of the folder at `path` ('/'-separated, empty components
  // ignored), walked from the root.
  Result<std::uint64_t> folder_find(std::string_view path);
  // The entries of the folder `reference` in index order, at most 1000; the
  // folder's own "." and ".." are left out, any other entry of that name is
  // skipped and named.
  Result<FolderEntries> folder_list(std::uint64_t reference);
  // The unnamed data stream of the file `reference`.
  Result<std::unique_ptr<NtfsFile>> file_open(std::uint64_t reference);
  // Where the subfolders of the folder `reference` keep their index blocks
  // (FolderEntries::subfolder_reads without the rest of a listing); nothing
  // when the folder cannot be read, which its own listing reports.
  std::vector<StreamRange> subfolder_places(std::uint64_t reference);
  // Where the first `max_bytes` of the MFT's records lie (at most its used
  // length): the records a listing opens for every entry.
  std::vector<StreamRange> mft_ranges(std::uint64_t max_bytes);
  // The library's log lines captured since the volume was mounted (bounded).
  std::string log() const;

 private:
  friend class NtfsFile;
  NtfsVolume() = default;
  struct WalkMiss {
    ErrorKind kind;
    const char* message;
  };
  // The file reference of the record at `path`, from the root.
  Result<std::uint64_t> walk(std::string_view path, WalkMiss miss);
  Status device_error_or(Error fallback);

  std::unique_ptr<NtfsDevice> device_;
  void* volume_ = nullptr;  // ntfs_volume*
};

class NtfsFile {
 public:
  ~NtfsFile();
  NtfsFile(const NtfsFile&) = delete;
  NtfsFile& operator=(const NtfsFile&) = delete;
  std::uint64_t size() const { return size_; }
  // Up to `buffer.size()` bytes (at most 64 KiB per library read); 0 at the end.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  friend class NtfsVolume;
  NtfsFile() = default;
  NtfsVolume* volume_ = nullptr;
  void* inode_ = nullptr;      // ntfs_inode*
  void* attribute_ = nullptr;  // ntfs_attr*
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace morva::browse
