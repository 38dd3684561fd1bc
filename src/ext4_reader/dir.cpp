/*
 * Reads ext4 directories: it checks block checksums, decodes entries and finds names. An open
 * Ext4ReadDir carries the position; next_raw walks the loaded block and calls load_next_block when
 * it runs out. Listing and linear lookup share that walk, while a hashed directory is looked up
 * through ext4_htree_lookup. Decoded names are views into the block buffer, so they must be used
 * or copied before the next block is loaded.
 */
#include "ext4_reader/dir.hpp"

#include <algorithm>
#include <cstring>

#include "ext4_reader/crc32c.hpp"
#include "ext4_reader/ext4_bytes.hpp"
#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/htree_lookup.hpp"

namespace morva::ext4_reader {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Inode (4 bytes), record length (2), name length (1) and file type (1); the name follows.
constexpr std::size_t kEntryHeader = 8;
// The tail is shaped like an unused 12-byte entry, with the checksum in its last four bytes.
constexpr std::size_t kDirTail = 12;
// Offset of the limit and count pair in the root: 12 bytes each for "." and "..", then 8 bytes of
// index information. An interior block has only one empty entry header before it.
constexpr std::size_t kRootCountBase = 32;
constexpr std::size_t kInteriorCountBase = 8;

bool ordinary_checksum_ok(Bytes block, std::uint32_t base) {
  // In a 4096-byte block the first 4084 bytes are summed and the result is stored at 4092.
  const std::size_t body = block.size() - kDirTail;
  return crc32c(base, block.first(body)) == le32(block, block.size() - 4);
}

// The checksum of an index block covers its header and used entries, then the
// reserved word of the tail and a zero checksum. A count that runs past the
// block is left to the entry-count check of the lookup.
bool index_checksum_ok(Bytes block, std::size_t count_base, std::uint32_t base) {
  const std::size_t count = le16(block, count_base + 2);
  // The limit and count pair fills the hash slot of the first 8-byte entry, so count includes it.
  // A root with a count of 3 has 32 + 24 = 56 bytes in use.
  const std::size_t used = count_base + 8 * count;
  if (used > block.size()) return true;
  std::uint32_t crc = crc32c(base, block.first(used));
  crc = crc32c(crc, block.subspan(block.size() - 8, 4));
  crc = crc32c_zeros(crc, 4);
  return crc == le32(block, block.size() - 4);
}

Result<Ext4FileType> entry_file_type(std::uint8_t type, std::uint32_t inode) {
  switch (type) {
    case 1: return Ext4FileType::Regular;
    case 2: return Ext4FileType::Directory;
    case 3: return Ext4FileType::CharacterDevice;
    case 4: return Ext4FileType::BlockDevice;
    case 5: return Ext4FileType::Fifo;
    case 6: return Ext4FileType::Socket;
    case 7: return Ext4FileType::Symlink;
    default:
      return fail(ext4_corrupt(Ext4Corrupt::DirFileType,
                               ext4_text("directory entry in inode ", inode, " has invalid file type: ", type)));
  }
}

std::optional<DirNameError> check_name(Bytes name) {
  if (name.empty()) return DirNameError::Empty;
  if (name.size() > kMaxNameLength) return DirNameError::TooLong;
  if (std::find(name.begin(), name.end(), 0) != name.end()) return DirNameError::ContainsNull;
  if (std::find(name.begin(), name.end(), '/') != name.end()) return DirNameError::ContainsSeparator;
  return std::nullopt;
}

// Tells an interior index block from a leaf: the former opens with one empty entry that spans the
// block, while a checksummed leaf must leave room for its tail. A length of 65536 does not fit in
// 16 bits, hence the two substitutes.
bool whole_block_record(Bytes block) {
  const std::uint32_t length = le16(block, 4);
  return length == block.size() || (block.size() == 65536 && (length == 0 || length == 65535));
}

Error repeated_block(std::uint32_t inode) { return ext4_corrupt_inode(Ext4Corrupt::DirEntryInvalid, inode); }

}  // namespace

std::expected<Path, PathError> ext4_path_from_bytes(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected(PathError::ContainsNull);
  std::size_t start = 0;
  // The <= lets an empty last component take its turn; start then becomes size + 1 and ends the
  // loop. Empty components pass, so "/a//b" is accepted, and only each component's length is
  // limited, not the whole path's.
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('/', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (end - start > kMaxNameLength) return std::unexpected(PathError::ComponentTooLong);
    start = end + 1;
  }
  Path p;
  p.bytes_ = std::string(bytes);
  return p;
}

std::string_view ext4_dir_name_error_text(DirNameError error) {
  switch (error) {
    case DirNameError::Empty: return "direntry name is empty";
    case DirNameError::TooLong: return "directory entry name is longer than 255 bytes";
    case DirNameError::ContainsNull: return "directory entry name contains a null byte";
    case DirNameError::ContainsSeparator: return "directory entry name contains a path separator";
  }
  return "direntry name is empty";
}

Status ext4_dir_block_read(Ext4Filesystem& fs, const DirContext& dir, std::uint64_t block, DirBlockRole role,
                           std::vector<std::uint8_t>& out) {
  out.resize(fs.sb.block_size);
  MORVA_CHECK(ext4_read_from_block(fs, block, 0, out));
  // Without the metadata checksum feature there is nothing to compare, and the role has no effect.
  if (!fs.sb.metadata_csum()) return {};
  bool ok = true;
  if (role == DirBlockRole::IndexRoot) {
    ok = index_checksum_ok(out, kRootCountBase, dir.checksum_base);
  } else if (role == DirBlockRole::IndexInterior && whole_block_record(out)) {
    ok = index_checksum_ok(out, kInteriorCountBase, dir.checksum_base);
  } else {
    ok = ordinary_checksum_ok(out, dir.checksum_base);
  }
  if (!ok) return fail(ext4_corrupt_inode(Ext4Corrupt::DirBlockChecksum, dir.inode));
  return {};
}

Result<RawDirEntry> ext4_dir_entry_parse(std::span<const std::uint8_t> block, std::size_t offset,
                                         std::uint32_t dir_inode) {
  // The offset must not exceed the block size, or the subtraction wraps; next_raw calls this only
  // while it is below.
  const std::size_t remaining = block.size() - offset;
  if (remaining < kEntryHeader)
    return fail(ext4_corrupt(Ext4Corrupt::DirTooSmall,
                             ext4_text("directory in inode ", dir_inode, " is too small to contain header: ", remaining)));
  RawDirEntry e;
  e.inode = le32(block, offset);
  e.record_length = le16(block, offset + 4);
  // 64 KiB blocks store a whole-block record length as 0 or 65535.
  if (block.size() == 65536 && (e.record_length == 0 || e.record_length == 65535)) e.record_length = 65536;
  // The minimum of 8 also guarantees that a caller stepping by record_length moves forward.
  if (e.record_length < kEntryHeader)
    return fail(ext4_corrupt(Ext4Corrupt::DirRecordLength,
                             ext4_text("directory entry in inode ", dir_inode, " record length is too small: ", e.record_length)));
  // An unused entry returns before its name and type are looked at, since those may hold anything;
  // the caller needs just the length to step over it. The checksum tail passes this way too.
  if (e.inode == 0) return e;
  const std::uint8_t name_length = block[offset + 6];
  // Keeps the name inside the block: at offset 4080 of 4096, 16 bytes remain, so a name of up to 8
  // bytes fits.
  if (remaining < name_length + kEntryHeader)
    return fail(ext4_corrupt(Ext4Corrupt::DirNameLength,
                             ext4_text("name of directory entry in inode ", dir_inode, " is too large: ", name_length)));
  e.type = MORVA_TRY(entry_file_type(block[offset + 7], dir_inode));
  e.name = block.subspan(offset + kEntryHeader, name_length);
  if (auto bad = check_name(e.name))
    return fail(ext4_corrupt(Ext4Corrupt::DirName,
                             ext4_text("directory entry in inode ", dir_inode, " has invalid name: ", ext4_dir_name_error_text(*bad))));
  return e;
}

Result<Ext4ReadDir> ext4_reader_dir_open(const Ext4Reader& reader, const Ext4Inode& dir, const Path& path) {
  if (dir.flags & kInodeFlagEncrypted) return fail(ext4_error(Ext4ErrorKind::Encrypted));
  auto blocks = MORVA_TRY(Ext4FileBlocks::open(reader, dir));
  // The path is held by a shared pointer, so the entries handed out share one copy of it.
  Ext4ReadDir out{reader, std::make_shared<const Path>(path), std::move(blocks)};
  out.hashed = (dir.flags & kInodeFlagHashedIndex) != 0;
  out.dir = DirContext{dir.number, dir.checksum_base};
  return out;
}

namespace {

Status load_next_block(Ext4ReadDir& d, bool& end) {
  auto next = MORVA_TRY(d.blocks.next());
  if (!next) {
    end = true;
    return {};
  }
  d.current = *next;
  // A block number seen before is an error, so a damaged block map that leads back to itself
  // cannot keep the listing running or repeat entries.
  if (!d.visited.insert(d.current).second) return fail(repeated_block(d.dir.inode));
  // In a hashed directory each block after the first is announced as IndexInterior, leaves
  // included; ext4_dir_block_read tells them apart by the first record.
  const DirBlockRole role = d.hashed ? (d.first_block ? DirBlockRole::IndexRoot : DirBlockRole::IndexInterior)
                                     : DirBlockRole::Ordinary;
  MORVA_CHECK(ext4_dir_block_read(*d.reader, d.dir, d.current, role, d.block));
  d.loaded = true;
  d.offset = 0;
  return {};
}

// Gives the next entry in use, or none at the end. Index blocks need no special case: their index
// data lies inside the record of an entry, so stepping by record length passes over it.
Result<std::optional<RawDirEntry>> next_raw(Ext4ReadDir& d) {
  for (;;) {
    if (!d.loaded) {
      bool end = false;
      MORVA_CHECK(load_next_block(d, end));
      if (end) return std::nullopt;
    }
    while (d.offset < d.block.size()) {
      RawDirEntry e = MORVA_TRY(ext4_dir_entry_parse(d.block, d.offset, d.dir.inode));
      // Advances before returning, so the next call resumes behind this entry. A record that
      // reaches past the block simply ends the inner loop.
      d.offset += e.record_length;
      if (e.inode != 0) return std::optional<RawDirEntry>(e);
    }
    d.loaded = false;
    // Cleared once the first block is used up, before the next load picks its role.
    d.first_block = false;
  }
}

}  // namespace

Result<std::optional<Ext4DirEntry>> ext4_reader_dir_next(Ext4ReadDir& dir) {
  if (dir.done) return std::nullopt;
  auto raw = next_raw(dir);
  if (!raw || !*raw) {
    // Both the end and an error close the listing: an error is reported once, and later calls
    // return none.
    dir.done = true;
    if (!raw) return std::unexpected(std::move(raw).error());
    return std::nullopt;
  }
  const RawDirEntry& e = **raw;
  return std::optional<Ext4DirEntry>(Ext4DirEntry{dir.reader, dir.path,
                                                  std::string(reinterpret_cast<const char*>(e.name.data()),
                                                              e.name.size()),
                                                  e.inode, e.type});
}

Result<std::uint32_t> ext4_dir_lookup_linear(const Ext4Reader& reader, const Ext4Inode& dir,
                                             std::span<const std::uint8_t> name) {
  // The empty path will do, because the raw entries used here never refer to it.
  Ext4ReadDir d = MORVA_TRY(ext4_reader_dir_open(reader, dir, Path()));
  for (;;) {
    auto raw = MORVA_TRY(next_raw(d));
    // Not found is reported only after the whole directory was read; a damaged entry before the
    // match fails the lookup with its own error.
    if (!raw) return fail(ext4_error(Ext4ErrorKind::NotFound));
    if (std::ranges::equal(raw->name, name)) return raw->inode;
  }
}

Result<std::uint32_t> ext4_dir_lookup(const Ext4Reader& reader, const Ext4Inode& dir,
                                      std::span<const std::uint8_t> name) {
  // The flag alone picks the method, and the result of the hashed lookup is final here, with no
  // linear retry.
  if (dir.flags & kInodeFlagHashedIndex) return ext4_htree_lookup(reader, dir, name);
  return ext4_dir_lookup_linear(reader, dir, name);
}

}  // namespace morva::ext4_reader
