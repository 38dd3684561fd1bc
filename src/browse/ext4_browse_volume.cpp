// The ext4 branch of browsing: a partition read through the program's own ext4
// reader, whose block reader is the volume's partition reader (so every action's
// read count and budget apply to it). Reader errors are shown with the reader's
// own texts as invalid data; failures of the partition reader below it keep
// their kind (a cancel stays a cancel) behind the "io error: " prefix.
#include <unicode/ustring.h>

#include <algorithm>

#include "browse/directory_listing.hpp"
#include "ext4_reader/ext4_reader.hpp"

namespace morva::browse {
namespace {

using namespace morva::ext4_reader;

Error shown(const Error& e) {
  if (!ext4_fault(e)) return e;
  return Error(ErrorKind::InvalidData, e.message());
}

template <typename T>
Result<T> shown(Result<T> r) {
  if (!r) return fail(shown(r.error()));
  return r;
}

// The name bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(const std::string& bytes) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr,
                       &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return bytes;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), units, nullptr, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return bytes;
  int32_t length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length, wide.data(), units, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return bytes;
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, nullptr, wide.data(), units, &status);
  return U_FAILURE(status) ? bytes : out;
}

Result<ext4_reader::Path> absolute(std::string_view normalized) {
  std::string text = "/";
  text += normalized;
  auto p = ext4_path_from_bytes(text);
  if (!p) return fail(shown(ext4_error(Ext4ErrorKind::MalformedPath)));
  return *p;
}

// About where a file's data starts, from its inode alone: the first block the
// root of its extent tree names (a leaf's first extent, or an index entry's
// child), or its first direct block; 0 when the inode does not tell.
std::uint64_t first_block_hint(const Ext4Inode& inode) {
  const auto& a = inode.block_area;
  const auto le16 = [&](std::size_t at) { return static_cast<std::uint64_t>(a[at] | a[at + 1] << 8); };
  const auto le32 = [&](std::size_t at) { return le16(at) | le16(at + 2) << 16; };
  if (!(inode.flags & kInodeFlagExtents)) return le32(0);
  if (le16(0) != 0xF30A || le16(2) == 0) return 0;
  if (le16(6) == 0) return le16(12 + 6) << 32 | le32(12 + 8);  // leaf: physical start of the first extent
  return le16(12 + 8) << 32 | le32(12 + 4);                     // index: the first child node's block
}

// A regular file; each read fills the caller's buffer from as many blocks as fit.
class Ext4BrowseFile final : public BrowseFile {
 public:
  explicit Ext4BrowseFile(Ext4File file) : file_(std::move(file)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      const std::size_t n = MORVA_TRY(shown(ext4_reader_file_read(file_, buffer.subspan(filled))));
      if (n == 0) break;
      filled += n;
    }
    return filled;
  }

 private:
  Ext4File file_;
};

class Ext4BrowseVolume final : public BrowseVolume {
 public:
  explicit Ext4BrowseVolume(PartitionReader r) : BrowseVolume(std::move(r)) {}

  // The block reader refers to this volume's reader: the volume must outlive
  // the handle and every file opened from it.
  Status open(bool replay_journal) {
    Ext4BlockReader blocks = [this](std::uint64_t offset, std::span<std::uint8_t> out) {
      return partition_reader_read_at(reader, offset, out);
    };
    fs_ = MORVA_TRY(shown(ext4_reader_load(std::move(blocks), replay_journal)));
    block_size_ = fs_->sb.block_size;
    return {};
  }

  Result<EntryReference> folder_find(std::string_view path) override {
    const ext4_reader::Path folder = MORVA_TRY(absolute(path));
    const Ext4Inode dir = MORVA_TRY(shown(ext4_reader_path_resolve(fs_, folder)));
    if (dir.type != Ext4FileType::Directory) return fail(ErrorKind::InvalidData, "path is not a directory");
    return dir.number;
  }

  Result<FolderEntries> folder_list(EntryReference folder) override {
    if (folder > UINT32_MAX) return fail(shown(ext4_error(Ext4ErrorKind::NotFound)));
    const Ext4Inode dir = MORVA_TRY(shown(ext4_reader_inode_read(fs_, static_cast<std::uint32_t>(folder))));
    if (dir.type != Ext4FileType::Directory) return fail(ErrorKind::InvalidData, "path is not a directory");
    Ext4ReadDir it = MORVA_TRY(shown(ext4_reader_dir_open(fs_, dir, MORVA_TRY(absolute("")))));
    // The folder's own "." and ".." come first; another entry of either name is skipped.
    bool self_seen = false, parent_seen = false;
    FolderEntries out;
    for (;;) {
      auto entry = MORVA_TRY(shown(ext4_reader_dir_next(it)));
      if (!entry) return out;
      if (entry->name == "." || entry->name == "..") {
        bool& seen = entry->name == "." ? self_seen : parent_seen;
        if (seen) out.skipped.push_back({entry->name, "the name cannot be written beside the folder's own . and .."});
        seen = true;
        continue;
      }
      if (out.entries.size() >= kListingEntriesMax) return fail(ErrorKind::InvalidData, "directory exceeds entry limit");
      const Ext4Inode inode = MORVA_TRY(shown(ext4_reader_inode_read(fs_, entry->inode)));
      VolumeEntry v;
      v.entry.name = utf8_lossy(entry->name);
      v.reference = entry->inode;
      v.permissions = inode.mode & 07777u;
      if (v.entry.name != entry->name) {
        v.stored_name = stored_name_text(entry->name);
        v.rename_reason = "the stored name is not UTF-8";
      }
      if (inode.type == Ext4FileType::Directory) {
        v.entry.kind = EntryKind::Folder;
        subfolder_place(inode, out.subfolder_reads);
      } else if (inode.type == Ext4FileType::Symlink) {
        v.entry.kind = EntryKind::Other;
      } else {
        v.entry.kind = EntryKind::File;
        v.entry.size_bytes = inode.size;
        v.data_position = first_block_hint(inode) * block_size_;
      }
      out.entries.push_back(std::move(v));
    }
  }

  std::vector<StreamRange> subfolder_places(EntryReference folder) override {
    std::vector<StreamRange> out;
    if (folder > UINT32_MAX) return out;
    auto dir = ext4_reader_inode_read(fs_, static_cast<std::uint32_t>(folder));
    if (!dir || dir->type != Ext4FileType::Directory) return out;
    auto root = absolute("");
    if (!root) return out;
    auto it = ext4_reader_dir_open(fs_, *dir, *root);
    if (!it) return out;
    // The records of the folder's entries, which its listing reads, and
    // where its own subfolders keep their entries.
    std::vector<std::uint64_t> records;
    for (std::size_t seen = 0; seen < kListingEntriesMax + 2; ++seen) {
      auto entry = ext4_reader_dir_next(*it);
      if (!entry || !*entry) break;
      if ((*entry)->name == "." || (*entry)->name == "..") continue;
      if (auto at = ext4_inode_position(*fs_, (*entry)->inode)) records.push_back(*at);
      if ((*entry)->type != Ext4FileType::Directory) continue;
      auto inode = ext4_reader_inode_read(fs_, (*entry)->inode);
      if (inode && inode->type == Ext4FileType::Directory) subfolder_place(*inode, out);
    }
    std::ranges::sort(records);
    std::vector<StreamRange> tables;
    for (const std::uint64_t at : records) {
      if (!tables.empty() && at - tables.back().offset < kSubfolderRunBytesMax) {
        tables.back().length = at - tables.back().offset + fs_->sb.inode_size;
        continue;
      }
      tables.push_back({at, fs_->sb.inode_size});
    }
    out.insert(out.end(), tables.begin(), tables.end());
    return out;
  }

  Result<std::unique_ptr<BrowseFile>> file_open(EntryReference file) override {
    if (file > UINT32_MAX) return fail(shown(ext4_error(Ext4ErrorKind::NotFound)));
    const Ext4Inode inode = MORVA_TRY(shown(ext4_reader_inode_read(fs_, static_cast<std::uint32_t>(file))));
    if (inode.type == Ext4FileType::Directory) return fail(shown(ext4_error(Ext4ErrorKind::IsDirectory)));
    if (inode.type != Ext4FileType::Regular) return fail(shown(ext4_error(Ext4ErrorKind::SpecialFile)));
    Ext4File opened = MORVA_TRY(shown(ext4_reader_file_open(fs_, inode)));
    return std::make_unique<Ext4BrowseFile>(std::move(opened));
  }

 private:
  // Where a subfolder keeps its entries: from its first block, as much as it
  // holds (its blocks usually lie together), up to 256 KiB.
  void subfolder_place(const Ext4Inode& folder, std::vector<StreamRange>& out) const {
    const std::uint64_t first = first_block_hint(folder);
    if (first != 0 && folder.size > 0 && first <= UINT64_MAX / block_size_)
      out.push_back({first * block_size_, std::min<std::uint64_t>(folder.size, kSubfolderRunBytesMax)});
  }

  Ext4Reader fs_;
  std::uint64_t block_size_ = 0;
};

}  // namespace

Result<std::unique_ptr<BrowseVolume>> ext4_volume_open(PartitionReader reader, bool replay_journal) {
  auto volume = std::make_unique<Ext4BrowseVolume>(std::move(reader));
  MORVA_CHECK(volume->open(replay_journal));
  return volume;
}

}  // namespace morva::browse
