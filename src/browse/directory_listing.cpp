#include "browse/directory_listing.hpp"

#include "browse/fat_reader.hpp"
#include "browse/image_path.hpp"
#include "browse/ntfs_volume.hpp"
#include "browse/ntfs_volume_flags.hpp"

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
  Result<std::vector<BrowseEntry>> list(std::string_view path) override {
    const std::vector<FatEntry> entries = MORVA_TRY(fat_->folder_entries(path));
    std::vector<BrowseEntry> out;
    for (const FatEntry& e : entries) {
      if (e.name == "." || e.name == "..") continue;
      if (out.size() >= kListingEntriesMax) return fail(ErrorKind::InvalidData, "directory exceeds entry limit");
      BrowseEntry b;
      b.name = e.name;
      if (e.is_folder()) {
        b.kind = EntryKind::Folder;
      } else {
        b.kind = EntryKind::File;
        b.size_bytes = e.size;
      }
      out.push_back(std::move(b));
    }
    return out;
  }
  Result<std::unique_ptr<BrowseFile>> file_open(std::string_view path) override {
    FatFile file = MORVA_TRY(fat_->file_open(path));
    return std::make_unique<Fat32File>(*fat_, std::move(file));
  }

 private:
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
    return {};
  }
  Result<std::vector<BrowseEntry>> list(std::string_view path) override { return ntfs_->list(path); }
  Result<std::unique_ptr<BrowseFile>> file_open(std::string_view path) override {
    std::unique_ptr<NtfsFile> f = MORVA_TRY(ntfs_->file_open(path));
    return std::make_unique<NtfsBrowseFile>(std::move(f));
  }

 private:
  std::unique_ptr<NtfsVolume> ntfs_;
};

}  // namespace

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
