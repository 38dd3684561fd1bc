#include "browse/directory_listing.hpp"

#include "browse/fat_reader.hpp"
#include "browse/image_path.hpp"
#include "browse/ntfs_volume.hpp"
#include "browse/ntfs_volume_flags.hpp"
#include "core/utf8.hpp"

namespace morva::browse {
namespace {

using Tag = FilesystemKind::Tag;

// Errors of the FAT and NTFS readers are shown as they give them; those of
// the partition reader below them pass through with their own kind.

class Fat32File final : public BrowseFile {
 public:
  Fat32File(FatVolume& volume, FatFile file) : volume_(volume), file_(std::move(file)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return volume_.file_read(file_, buffer); }

 private:
  FatVolume& volume_;
  FatFile file_;
};

// The first records of the MFT a listing's reader keeps ready (6 MiB, about
// 6,000 records).
constexpr std::uint64_t kMftPrefetchBytes = 6 << 20;

constexpr const char* kDotNameReason = "the name cannot be written beside the folder's own . and ..";

class Fat32Volume final : public BrowseVolume {
 public:
  explicit Fat32Volume(PartitionReader r) : BrowseVolume(std::move(r)) {}
  Status open() {
    auto v = FatVolume::open(reader);
    if (!v) return fail(std::move(v).error());
    fat_.emplace(std::move(*v));
    if (fat_->status().dirty) return fail(ErrorKind::InvalidData, "FAT volume is marked dirty and may need recovery");
    if (fat_->status().io_error) return fail(ErrorKind::InvalidData, "FAT volume reports an I/O error");
    return {};
  }
  Result<EntryReference> folder_find(std::string_view path) override {
    const FatEntry folder = MORVA_TRY(fat_->path_entry(path));
    if (!folder.is_folder()) return fail(ErrorKind::InvalidData, "FAT path is not a directory");
    return folder.position;
  }
  Result<FolderEntries> folder_list(EntryReference folder) override {
    const FatEntry entry = MORVA_TRY(fat_->entry_at(folder));
    const std::vector<FatEntry> entries = MORVA_TRY(fat_->folder_entries_of(entry));
    // A folder below the root starts with its own "." and ".."; the root has neither.
    bool self_seen = folder == 0, parent_seen = folder == 0;
    FolderEntries out;
    for (const FatEntry& e : entries) {
      if (e.name == "." || e.name == "..") {
        bool& seen = e.name == "." ? self_seen : parent_seen;
        if (seen) out.skipped.push_back({e.name, kDotNameReason});
        seen = true;
        continue;
      }
      if (out.entries.size() >= kListingEntriesMax) return fail(ErrorKind::InvalidData, "directory exceeds entry limit");
      VolumeEntry v;
      v.entry.name = e.name;
      v.reference = e.position;
      if (e.is_folder()) {
        v.entry.kind = EntryKind::Folder;
        subfolder_places(e, out.subfolder_reads);
      } else {
        v.entry.kind = EntryKind::File;
        v.entry.size_bytes = e.size;
        v.data_position = fat_->cluster_position(e.first_cluster);
      }
      if (e.long_name_cut) {
        v.stored_name = e.long_name_stored;
        v.rename_reason = "the long name holds a NUL unit, which ends a name when it is read";
      }
      out.entries.push_back(std::move(v));
    }
    return out;
  }
  Result<std::unique_ptr<BrowseFile>> file_open(EntryReference file) override {
    const FatEntry entry = MORVA_TRY(fat_->entry_at(file));
    FatFile opened = MORVA_TRY(fat_->file_open_entry(entry));
    return std::make_unique<Fat32File>(*fat_, std::move(opened));
  }
  std::vector<StreamRange> subfolder_places(EntryReference folder) override {
    std::vector<StreamRange> out;
    auto entry = fat_->entry_at(folder);
    if (!entry) return out;
    auto entries = fat_->folder_entries_of(*entry);
    if (!entries) return out;
    for (const FatEntry& e : *entries)
      if (e.is_folder() && e.name != "." && e.name != "..") subfolder_places(e, out);
    return out;
  }

 private:
  // Where a subfolder keeps its entries (its first runs); nothing when its
  // chain cannot be read, which its own listing reports.
  void subfolder_places(const FatEntry& folder, std::vector<StreamRange>& out) {
    auto runs = fat_->folder_runs_of(folder);
    if (!runs) return;
    for (std::size_t i = 0; i < runs->size() && i < kSubfolderRunsMax; ++i)
      out.push_back({fat_->cluster_position((*runs)[i].first),
                     std::min<std::uint64_t>(std::uint64_t{(*runs)[i].clusters} * fat_->cluster_bytes(),
                                             kSubfolderRunBytesMax)});
  }

  std::optional<FatVolume> fat_;
};

class NtfsBrowseFile final : public BrowseFile {
 public:
  explicit NtfsBrowseFile(std::unique_ptr<NtfsFile> f) : file_(std::move(f)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return file_->read(buffer); }

 private:
  std::unique_ptr<NtfsFile> file_;
};

class NtfsBrowseVolume final : public BrowseVolume {
 public:
  explicit NtfsBrowseVolume(PartitionReader r) : BrowseVolume(std::move(r)) {}
  Status open(std::uint32_t sector_bytes) {
    ntfs_ = MORVA_TRY(NtfsVolume::mount(reader, sector_bytes));
    if (ntfs_->dirty()) return fail(ErrorKind::InvalidData, kNtfsDirtyReason);
    // Every listing opens the record of each entry it lists.
    partition_reader_prefetch(reader, ntfs_->mft_ranges(kMftPrefetchBytes));
    return {};
  }
  Result<EntryReference> folder_find(std::string_view path) override { return ntfs_->folder_find(path); }
  Result<FolderEntries> folder_list(EntryReference folder) override { return ntfs_->folder_list(folder); }
  Result<std::unique_ptr<BrowseFile>> file_open(EntryReference file) override {
    std::unique_ptr<NtfsFile> f = MORVA_TRY(ntfs_->file_open(file));
    return std::make_unique<NtfsBrowseFile>(std::move(f));
  }
  std::vector<StreamRange> subfolder_places(EntryReference folder) override {
    return ntfs_->subfolder_places(folder);
  }

 private:
  std::unique_ptr<NtfsVolume> ntfs_;
};

}  // namespace

Result<std::vector<BrowseEntry>> BrowseVolume::list(std::string_view path) {
  const EntryReference folder = MORVA_TRY(folder_find(path));
  FolderEntries listed = MORVA_TRY(folder_list(folder));
  subfolders_ready(listed);
  std::vector<BrowseEntry> out;
  out.reserve(listed.entries.size());
  for (VolumeEntry& e : listed.entries) out.push_back(std::move(e.entry));
  return out;
}

void BrowseVolume::subfolders_ready(const FolderEntries& listed) {
  if (!partition_reader_prefetches(reader)) return;
  partition_reader_prefetch(reader, listed.subfolder_reads);
  std::vector<StreamRange> below;
  std::size_t looked = 0;
  for (const VolumeEntry& e : listed.entries) {
    if (e.entry.kind != EntryKind::Folder) continue;
    if (looked++ == kReadiedSubfoldersMax) break;
    std::vector<StreamRange> places = subfolder_places(e.reference);
    below.insert(below.end(), places.begin(), places.end());
  }
  partition_reader_prefetch(reader, below);
}

std::string stored_name_text(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (length > 1 && (i + length > bytes.size() || !utf8_is_valid(bytes.substr(i, length)))) length = 0;
    if (b == 0) {
      out += "\\0";
      ++i;
    } else if (length == 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

Result<std::unique_ptr<BrowseVolume>> fat32_volume_open(PartitionReader reader) {
  auto volume = std::make_unique<Fat32Volume>(std::move(reader));
  MORVA_CHECK(volume->open());
  return volume;
}

Result<std::unique_ptr<BrowseVolume>> ntfs_browse_volume_open(PartitionReader reader, std::uint32_t sector_bytes) {
  auto volume = std::make_unique<NtfsBrowseVolume>(std::move(reader));
  MORVA_CHECK(volume->open(sector_bytes));
  return volume;
}

Result<std::unique_ptr<BrowseVolume>> browse_volume_open(const OpenedImage& image, std::size_t partition_index,
                                                         bool as_is_consent) {
  if (partition_index >= image.partitions.size())
    return fail(ErrorKind::InvalidData, "partition index is out of range");
  const BrowsePartition& p = image.partitions[partition_index];
  const Tag tag = p.filesystem.tag;
  if (tag == Tag::Unsupported)
    return fail(ErrorKind::Unsupported, "filesystem is recognized as unsupported for read-only browsing");
  if (tag == Tag::Ext4NeedsRecovery && !as_is_consent) return fail(ErrorKind::PermissionDenied, kExt4ConsentRequired);
  PartitionReader reader = MORVA_TRY(partition_reader_new(image.reader, p.offset_bytes, p.length_bytes));
  switch (tag) {
    case Tag::Fat32: return fat32_volume_open(std::move(reader));
    case Tag::Ntfs: return ntfs_browse_volume_open(std::move(reader), image.sector_bytes);
    case Tag::Ext4: return ext4_volume_open(std::move(reader), true);
    case Tag::Ext4NeedsRecovery: return ext4_volume_open(std::move(reader), false);
    case Tag::Unsupported: break;
  }
  return fail(ErrorKind::Unsupported, "filesystem is recognized as unsupported for read-only browsing");
}

Result<std::vector<BrowseEntry>> image_browser_list_directory(const OpenedImage& image, std::size_t partition_index,
                                                              std::string_view path, bool as_is_consent) {
  if (partition_index >= image.partitions.size())
    return fail(ErrorKind::InvalidData, "partition index is out of range");
  const std::string normalized = MORVA_TRY(image_path_normalize(path));
  std::unique_ptr<BrowseVolume> volume = MORVA_TRY(browse_volume_open(image, partition_index, as_is_consent));
  return volume->list(normalized);
}

}  // namespace morva::browse
