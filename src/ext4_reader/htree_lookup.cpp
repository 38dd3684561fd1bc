/*
 * Finds the inode number of a name through a directory's hash index. The root block answers the
 * dot names itself and tells which hash to use and how many interior levels follow. The descent
 * then leaves one frame per index block in frames_, with the entry taken at each level, and the
 * leaf under the last frame is scanned record by record. After a miss, the same frames are moved
 * on to the next leaf, as long as its index entry continues the name's hash. The hash must be
 * computed before the first index block is searched.
 */
#include "ext4_reader/htree_lookup.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "ext4_reader/dir.hpp"
#include "ext4_reader/dx_hash.hpp"
#include "ext4_reader/ext4_bytes.hpp"
#include "ext4_reader/ext4_error.hpp"
#include "ext4_reader/file_blocks.hpp"

namespace morva::ext4_reader {

namespace {

// The root's index follows the records of the two dot names, at offsets 0 and 12, and a short
// header whose bytes 28 and 30 are read in run(). An interior block has only 8 bytes in front.
constexpr std::size_t kRootEntries = 32;
constexpr std::size_t kInteriorEntries = 8;
constexpr std::uint8_t kHashHalfMd4 = 1;
constexpr std::uint8_t kHashTea = 2;

// One index block on the way down: its bytes, where its entries start, how
// many there are and the one taken.
struct Frame {
  std::vector<std::uint8_t> block;
  std::size_t base = 0;
  std::size_t count = 0;
  std::size_t at = 0;

  // Entry 0 has no hash field: the count sits in those bytes, at base + 2. It counts as hash 0, so
  // it covers everything below entry 1.
  std::uint32_t hash(std::size_t i) const { return i == 0 ? 0 : le32(block, base + 8 * i); }
  std::uint32_t logical(std::size_t i) const { return le32(block, base + 8 * i + 4); }
};

// Good for one search: frames_ and visited_leaves_ are not reset. It keeps references to the
// reader and the inode, which must outlive it.
class HtreeSearch {
 public:
  HtreeSearch(const Ext4Reader& reader, const Ext4Inode& dir)
      : reader_(reader), fs_(*reader), dir_(dir), ctx_{dir.number, dir.checksum_base} {}

  Result<std::uint32_t> run(std::span<const std::uint8_t> name) {
    Frame root;
    const std::uint64_t root_block = MORVA_TRY(map(0));
    MORVA_CHECK(ext4_dir_block_read(fs_, ctx_, root_block, DirBlockRole::IndexRoot, root.block));
    if (is_dot(name, 1)) return entry_inode(root.block, 0);
    if (is_dot(name, 2)) return entry_inode(root.block, 12);

    const std::uint8_t version = root.block[28];
    if (version != kHashHalfMd4 && version != kHashTea)
      return fail(ext4_incompatible(Ext4Incompatible::HashAlgorithm,
                                    ext4_text("unsupported directory hash algorithm: ", version)));
    const std::uint8_t levels = root.block[30];
    hash_ = ext4_dx_hash(version == kHashTea ? Ext4HashAlgorithm::Tea : Ext4HashAlgorithm::HalfMd4,
                         fs_.sb.unsigned_hash(), fs_.sb.hash_seed, name);

    MORVA_CHECK(take_index(std::move(root), kRootEntries));
    // With zero levels the root's entries point straight at leaves, and this loop does not run.
    for (std::uint8_t level = 0; level < levels; ++level) {
      Frame interior;
      const std::uint64_t block = MORVA_TRY(map(frames_.back().logical(frames_.back().at)));
      MORVA_CHECK(ext4_dir_block_read(fs_, ctx_, block, DirBlockRole::IndexInterior, interior.block));
      MORVA_CHECK(take_index(std::move(interior), kInteriorEntries));
    }
    for (;;) {
      auto found = MORVA_TRY(search_leaf(frames_.back().logical(frames_.back().at), name));
      if (found) return *found;
      const bool more = MORVA_TRY(step_to_next_leaf());
      if (!more) return fail(ext4_error(Ext4ErrorKind::NotFound));
    }
  }

 private:
  static bool is_dot(std::span<const std::uint8_t> name, std::size_t dots) {
    return name.size() == dots && std::ranges::all_of(name, [](std::uint8_t c) { return c == '.'; });
  }

  Result<std::uint32_t> entry_inode(const std::vector<std::uint8_t>& block, std::size_t offset) {
    RawDirEntry e = MORVA_TRY(ext4_dir_entry_parse(block, offset, dir_.number));
    if (e.inode == 0) return fail(ext4_error(Ext4ErrorKind::NotFound));
    return e.inode;
  }

  Result<std::uint64_t> map(std::uint32_t logical) {
    auto block = MORVA_TRY(ext4_file_block_at(reader_, dir_, logical));
    if (!block) return fail(ext4_corrupt_inode(Ext4Corrupt::DirEntryInvalid, dir_.number));
    return *block;
  }

  // Checks the entry count of an index block, searches it for the name's hash
  // and pushes it as the next frame.
  Status take_index(Frame frame, std::size_t base) {
    // With 4096-byte blocks the root has 4064 bytes of room, so at most 508 entries. Checking this
    // before the search keeps every entry read inside the block.
    const std::size_t room = fs_.sb.block_size - base;
    frame.base = base;
    frame.count = le16(frame.block, base + 2);
    if (frame.count * 8 > room)
      return fail(ext4_corrupt(Ext4Corrupt::HtreeTooManyEntries,
                               ext4_text("htree internal node in inode ", dir_.number, " has too large many entries: num_bytes=", room, ", count=", frame.count)));
    if (frame.count == 0) return fail(ext4_corrupt_inode(Ext4Corrupt::DirEntryInvalid, dir_.number));
    // For hashes 0, 0x10, 0x20, 0x30 and a name hash of 0x25, lo ends at 3 and entry 2 is taken.
    // An entry with the continuation bit, such as 0x21, sorts above 0x20, so a search for 0x20
    // lands before it, at the start of the run.
    std::size_t lo = 1, hi = frame.count;  // the last entry whose hash is at most the name's
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (frame.hash(mid) <= hash_)
        lo = mid + 1;
      else
        hi = mid;
    }
    frame.at = lo - 1;
    frames_.push_back(std::move(frame));
    return {};
  }

  Result<std::optional<std::uint32_t>> search_leaf(std::uint32_t logical, std::span<const std::uint8_t> name) {
    const std::uint64_t block = MORVA_TRY(map(logical));
    // A leaf reached twice means the index loops; failing here keeps the search in run() finite.
    if (!visited_leaves_.insert(block).second)
      return fail(ext4_corrupt_inode(Ext4Corrupt::DirEntryInvalid, dir_.number));
    MORVA_CHECK(ext4_dir_block_read(fs_, ctx_, block, DirBlockRole::Ordinary, leaf_));
    std::size_t offset = 0;
    while (offset < leaf_.size()) {
      RawDirEntry e = MORVA_TRY(ext4_dir_entry_parse(leaf_, offset, dir_.number));
      // Inode 0 marks an unused record, whose old name bytes must not count as a match.
      if (e.inode != 0 && std::ranges::equal(e.name, name)) return std::optional<std::uint32_t>(e.inode);
      offset += e.record_length;
    }
    return std::optional<std::uint32_t>();
  }

  // Moves to the next leaf when the next index entry (climbing up where a node
  // ends) continues the name's hash; false when the search is over.
  Result<bool> step_to_next_leaf() {
    // Finds the deepest frame that still has an entry after the current one; 0 means every level
    // is at its end.
    std::size_t level = frames_.size();
    while (level > 0 && frames_[level - 1].at + 1 >= frames_[level - 1].count) --level;
    if (level == 0) return false;
    Frame& frame = frames_[level - 1];
    const std::uint32_t next_hash = frame.hash(frame.at + 1);
    // For a name hash of 0x20 only 0x21 continues the run: 0x20 lacks the low bit and 0x23 belongs
    // to another hash. The test comes before any frame is changed.
    if ((next_hash & 1) == 0 || (next_hash & ~1u) != hash_) return false;
    ++frame.at;
    // Frames below the one that moved still describe the old subtree, so they are reloaded from
    // the top down. Their base stays valid because only frame 0 is the root.
    for (std::size_t below = level; below < frames_.size(); ++below) {
      const Frame& parent = frames_[below - 1];
      const std::uint64_t block = MORVA_TRY(map(parent.logical(parent.at)));
      Frame& child = frames_[below];
      MORVA_CHECK(ext4_dir_block_read(fs_, ctx_, block, DirBlockRole::IndexInterior, child.block));
      child.count = le16(child.block, kInteriorEntries + 2);
      if (child.count * 8 > fs_.sb.block_size - kInteriorEntries || child.count == 0)
        return fail(ext4_corrupt_inode(Ext4Corrupt::DirEntryInvalid, dir_.number));
      // A continued run starts at the left edge of the new subtree, so the first entry is taken
      // without a search.
      child.at = 0;
    }
    return true;
  }

  const Ext4Reader& reader_;
  Ext4Filesystem& fs_;
  const Ext4Inode& dir_;
  DirContext ctx_;
  std::uint32_t hash_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::uint8_t> leaf_;
  std::set<std::uint64_t> visited_leaves_;
};

}  // namespace

Result<std::uint32_t> ext4_htree_lookup(const Ext4Reader& reader, const Ext4Inode& dir,
                                        std::span<const std::uint8_t> name) {
  return HtreeSearch(reader, dir).run(name);
}

}  // namespace morva::ext4_reader
