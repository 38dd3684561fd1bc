/*
 * Translates logical block numbers of an inode into physical ones in two ways. The walk is opened
 * once and then asked for one block after another, keeping its place in a stack of extent nodes or
 * pointer blocks. The single lookup keeps no state and descends from the inode's root each time.
 * In the walk, yielded_ is both the count handed out and the next logical block number, and total_
 * ends it at the file size. Both ways read extent nodes through the same checked helpers.
 */
#include "ext4_reader/file_blocks.hpp"

#include <limits>

#include "ext4_reader/crc32c.hpp"
#include "ext4_reader/ext4_bytes.hpp"
#include "ext4_reader/ext4_error.hpp"

namespace morva::ext4_reader {

namespace {

constexpr std::uint16_t kExtentMagic = 0xF30A;
constexpr std::uint16_t kMaxExtentDepth = 5;
// A stored length above this marks an uninitialised extent: 32768 is an ordinary extent of 32768
// blocks, 32769 an uninitialised one of 1 block.
constexpr std::uint32_t kUninitialisedLength = 32768;
constexpr std::size_t kHeader = 12;
constexpr std::size_t kEntry = 12;

struct NodeView {
  std::uint16_t count = 0;
  std::uint16_t depth = 0;
};

// The header and entry-count checks every node passes, root and children alike.
Result<NodeView> parse_node(std::span<const std::uint8_t> bytes, std::uint32_t inode) {
  if (bytes.size() < kHeader) return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentData, inode));
  if (le16(bytes, 0) != kExtentMagic) return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentMagic, inode));
  NodeView v{le16(bytes, 2), le16(bytes, 6)};
  if (v.depth > kMaxExtentDepth) return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentDepth, inode));
  // Bounds the later entry reads. The 60-byte area in the inode has room for four entries (12 + 4
  // * 12), so a root claiming five fails here.
  if (bytes.size() < kHeader + kEntry * v.count) return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentData, inode));
  return v;
}

// Reads the child node an index entry names, with the magic, depth, size and
// checksum checks; returns its header and entries.
Result<std::vector<std::uint8_t>> read_child_node(Ext4Filesystem& fs, std::uint64_t block, std::uint16_t parent_depth,
                                                  std::uint32_t inode, std::uint32_t checksum_base) {
  std::uint8_t header[kHeader];
  // The header is read alone first because the node's checksum lies behind its full capacity,
  // which only the header tells.
  MORVA_CHECK(ext4_read_from_block(fs, block, 0, header));
  if (le16(header, 0) != kExtentMagic) return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentMagic, inode));
  const std::uint16_t depth = le16(header, 6);
  // Depth must fall by exactly one per level, so a descent always reaches a leaf, whatever the
  // blocks point at.
  if (depth > kMaxExtentDepth || depth + 1 != parent_depth)
    return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentDepth, inode));
  // Sized by capacity (offset 4), not by entries in use (offset 2). A capacity of 340 gives 12 +
  // 4080 + 4 = 4096 bytes, which just fills a 4096-byte block that carries a checksum.
  const std::size_t body = kHeader + kEntry * static_cast<std::size_t>(le16(header, 4));
  const std::size_t size = body + (fs.sb.metadata_csum() ? 4 : 0);
  if (size > fs.sb.block_size) return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentNodeSize, inode));
  std::vector<std::uint8_t> node(size);
  MORVA_CHECK(ext4_read_from_block(fs, block, 0, node));
  // The checksum covers the unused entry slots too, so it has to be verified before the node is
  // cut down to its used entries.
  if (fs.sb.metadata_csum() && crc32c(checksum_base, std::span(node).first(body)) != le32(node, body))
    return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentChecksum, inode));
  const NodeView v = MORVA_TRY(parse_node(node, inode));
  if (v.count == 0) return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentData, inode));
  node.resize(kHeader + kEntry * v.count);
  return node;
}

// Block numbers in index entries have 48 bits: the low 32 at offset 4, the high 16 at offset 8.
std::uint64_t index_child(std::span<const std::uint8_t> node, std::size_t i) {
  const std::size_t at = kHeader + kEntry * i;
  return static_cast<std::uint64_t>(le32(node, at + 4)) | static_cast<std::uint64_t>(le16(node, at + 8)) << 32;
}

// Logical blocks covered by one pointer with `depth` levels of indirection under it. With 1024
// pointers per block: 1, 1024, 1048576 and 1073741824 for depths 0 to 3.
std::uint64_t span_of_depth(std::uint32_t per_block, std::uint32_t depth) {
  std::uint64_t span = 1;
  for (std::uint32_t i = 0; i < depth; ++i) span *= per_block;
  return span;
}

Result<std::vector<std::uint32_t>> read_pointer_block(Ext4Filesystem& fs, std::uint64_t block) {
  std::vector<std::uint8_t> raw(fs.sb.block_size);
  MORVA_CHECK(ext4_read_from_block(fs, block, 0, raw));
  std::vector<std::uint32_t> pointers(fs.sb.block_size / 4);
  for (std::size_t i = 0; i < pointers.size(); ++i) pointers[i] = le32(raw, 4 * i);
  return pointers;
}

}  // namespace

Result<Ext4FileBlocks> Ext4FileBlocks::open(const Ext4Reader& reader, const Ext4Inode& inode) {
  Ext4FileBlocks walk;
  walk.reader_ = reader;
  walk.inode_ = inode.number;
  walk.checksum_base_ = inode.checksum_base;
  walk.total_ = inode.blocks;
  walk.extents_ = (inode.flags & kInodeFlagExtents) != 0;
  if (walk.extents_) {
    const NodeView root = MORVA_TRY(parse_node(inode.block_area, inode.number));
    ExtentNode node;
    // The root is copied out of the inode, so the walk does not depend on the caller's Ext4Inode
    // staying alive. Child nodes are read and checked only when the walk reaches them.
    node.bytes.assign(inode.block_area.begin(), inode.block_area.begin() + kHeader + kEntry * root.count);
    node.count = root.count;
    node.depth = root.depth;
    walk.stack_.push_back(std::move(node));
  } else {
    for (std::size_t i = 0; i < 15; ++i) walk.pointers_[i] = le32(inode.block_area, 4 * i);
  }
  return walk;
}

Result<std::optional<std::uint64_t>> Ext4FileBlocks::next() {
  if (finished_) return std::nullopt;
  // Checked before any further lookup, so extents or pointers beyond the file size are not
  // followed.
  if (yielded_ >= total_) {
    finished_ = true;
    return std::nullopt;
  }
  auto got = extents_ ? next_from_extents() : next_from_map();
  if (!got || !*got) finished_ = true;
  return got;
}

// Callers must have seen pending_holes_ above zero, since the unsigned counter would wrap
// otherwise.
Result<std::optional<std::uint64_t>> Ext4FileBlocks::hole() {
  --pending_holes_;
  ++yielded_;
  return std::optional<std::uint64_t>(0);
}

// Pending holes go first, then the rest of the current extent, then the next extent is fetched.
// For 8 blocks with extents at 0 (length 2) and 5 (length 1), the results are two blocks, three
// holes, one block and two holes.
Result<std::optional<std::uint64_t>> Ext4FileBlocks::next_from_extents() {
  for (;;) {
    if (pending_holes_ > 0) return hole();
    if (extent_ && extent_done_ < extent_->length) {
      std::uint64_t block = 0;
      // The blocks of an uninitialised extent are allocated but hold no file data, so they are
      // reported as holes and read as zeros.
      if (extent_->uninitialised) {
        block = 0;
      } else if (__builtin_add_overflow(extent_->physical, static_cast<std::uint64_t>(extent_done_), &block)) {
        return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentBlock, inode_));
      }
      ++extent_done_;
      ++yielded_;
      return std::optional<std::uint64_t>(block);
    }
    auto extent = MORVA_TRY(next_extent());
    if (!extent) {
      // The extents ran out before the file's end: the rest is holes.
      pending_holes_ = total_ - yielded_;
      // next() gets here only while yielded_ is below total_, so at least one hole is pending and
      // the loop cannot spin.
      extent_.reset();
      continue;
    }
    extent_ = *extent;
    extent_done_ = 0;
    if (extent->logical > yielded_) {
      pending_holes_ = extent->logical - yielded_;
    } else {
      // An extent that starts at or before the next logical block continues there.
      const std::uint64_t overlap = yielded_ - extent->logical;
      // With yielded_ at 5, an extent at 3 of length 4 resumes at its third block. One that lies
      // wholly behind gets extent_done_ equal to its length and is passed over.
      extent_done_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(overlap, extent->length));
    }
  }
}

// Walks the tree depth first, using stack_ in place of recursion; leaves come out in the order
// their entries are stored.
Result<std::optional<Ext4FileBlocks::Extent>> Ext4FileBlocks::next_extent() {
  Ext4Filesystem& fs = *reader_;
  while (!stack_.empty()) {
    ExtentNode& top = stack_.back();
    if (top.next >= top.count) {
      stack_.pop_back();
      continue;
    }
    // The index moves on before the entry is used, so when a child is popped later, its parent
    // resumes at the following entry.
    const std::size_t at = kHeader + kEntry * top.next++;
    if (top.depth == 0) {
      const std::uint16_t stored = le16(top.bytes, at + 4);
      if (stored == 0) return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentData, inode_));
      Extent e;
      e.logical = le32(top.bytes, at);
      e.physical = static_cast<std::uint64_t>(le16(top.bytes, at + 6)) << 32 | le32(top.bytes, at + 8);
      e.uninitialised = stored > kUninitialisedLength;
      e.length = e.uninitialised ? stored - kUninitialisedLength : stored;
      return std::optional<Extent>(e);
    }
    const std::uint64_t child = index_child(top.bytes, top.next - 1);
    if (!visited_nodes_.insert(child).second) return fail(ext4_corrupt_inode(Ext4Corrupt::ExtentData, inode_));
    const std::uint16_t parent_depth = top.depth;
    ExtentNode node;
    node.bytes = MORVA_TRY(read_child_node(fs, child, parent_depth, inode_, checksum_base_));
    node.count = le16(node.bytes, 2);
    node.depth = le16(node.bytes, 6);
    // Pushing may move the stack's nodes, so `top` must not be used after this; the loop takes a
    // new reference.
    stack_.push_back(std::move(node));
  }
  return std::nullopt;
}

// Drains pending holes, then the deepest open pointer block, and only then takes the inode's next
// slot. That order keeps the results in logical order.
Result<std::optional<std::uint64_t>> Ext4FileBlocks::next_from_map() {
  Ext4Filesystem& fs = *reader_;
  const std::uint32_t per_block = fs.sb.block_size / 4;
  for (;;) {
    if (pending_holes_ > 0) return hole();
    if (!levels_.empty()) {
      MapLevel& top = levels_.back();
      if (top.next >= top.pointers.size()) {
        levels_.pop_back();
        continue;
      }
      const std::uint32_t p = top.pointers[top.next++];
      if (top.depth == 0) {
        ++yielded_;
        return std::optional<std::uint64_t>(p);
      }
      const std::uint32_t depth = top.depth;
      if (p == 0) {
        // One zero pointer stands for everything below it: at depth 1 with 4096-byte blocks, 1024
        // holes. The count may run past the file end, where next() stops.
        pending_holes_ = span_of_depth(per_block, depth);
        continue;
      }
      auto pointers = MORVA_TRY(read_pointer_block(fs, p));
      levels_.push_back(MapLevel{std::move(pointers), 0, depth - 1});
      continue;
    }
    // All 15 slots are used up although the file size still asks for blocks.
    if (next_pointer_ >= 15) return fail(ext4_corrupt(Ext4Corrupt::TooManyBlocks));
    const std::uint32_t i = next_pointer_++;
    const std::uint32_t p = pointers_[i];
    if (i < 12) {
      ++yielded_;
      return std::optional<std::uint64_t>(p);
    }
    // Slots 12, 13 and 14 are the single, double and triple indirect pointers, so the block each
    // names holds pointers with 0, 1 or 2 further levels below.
    const std::uint32_t depth = i - 12;
    if (p == 0) {
      pending_holes_ = span_of_depth(per_block, depth + 1);
      continue;
    }
    auto pointers = MORVA_TRY(read_pointer_block(fs, p));
    levels_.push_back(MapLevel{std::move(pointers), 0, depth});
  }
}

Result<std::optional<std::uint64_t>> ext4_file_block_at(const Ext4Reader& reader, const Ext4Inode& inode,
                                                        std::uint32_t logical) {
  Ext4Filesystem& fs = *reader;
  if (inode.flags & kInodeFlagExtents) {
    std::vector<std::uint8_t> node(inode.block_area.begin(), inode.block_area.end());
    NodeView view = MORVA_TRY(parse_node(node, inode.number));
    for (;;) {
      if (view.depth == 0) {
        for (std::size_t i = 0; i < view.count; ++i) {
          const std::size_t at = kHeader + kEntry * i;
          const std::uint32_t first = le32(node, at);
          std::uint32_t length = le16(node, at + 4);
          if (length > kUninitialisedLength) length -= kUninitialisedLength;
          // The first test also protects the unsigned subtraction, which would wrap for a block
          // before the extent.
          if (logical < first || logical - first >= length) continue;
          const std::uint64_t physical =
              static_cast<std::uint64_t>(le16(node, at + 6)) << 32 | le32(node, at + 8);
          return std::optional<std::uint64_t>(physical + (logical - first));
        }
        return std::nullopt;
      }
      // Takes the last entry starting at or before the block, which relies on ascending entries:
      // with starts 0, 100 and 200, block 150 goes to the second.
      std::optional<std::size_t> chosen;
      for (std::size_t i = 0; i < view.count; ++i)
        if (le32(node, kHeader + kEntry * i) <= logical) chosen = i;
      if (!chosen) return std::nullopt;
      node = MORVA_TRY(read_child_node(fs, index_child(node, *chosen), view.depth, inode.number, inode.checksum_base));
      view = NodeView{le16(node, 2), le16(node, 6)};
    }
  }
  const std::uint32_t per_block = fs.sb.block_size / 4;
  std::uint64_t rest = logical;
  if (rest < 12) return std::optional<std::uint64_t>(le32(inode.block_area, 4 * rest));
  rest -= 12;
  for (std::uint32_t depth = 1; depth <= 3; ++depth) {
    const std::uint64_t span = span_of_depth(per_block, depth);
    if (rest >= span) {
      rest -= span;
      continue;
    }
    // With 4096-byte blocks, logical 5000 leaves 4988 after the direct slots and 3964 after the
    // single indirect range. Slot 13 is then followed through pointer 3 (3964 / 1024) and pointer
    // 892 of the next block.
    std::uint64_t block = le32(inode.block_area, 4 * (11 + depth));
    for (std::uint32_t level = depth; level > 0; --level) {
      if (block == 0) return std::optional<std::uint64_t>(0);
      const std::uint64_t below = span_of_depth(per_block, level - 1);
      std::uint32_t pointer = 0;
      std::uint8_t raw[4];
      // Only the four bytes of the wanted pointer are asked for, not the whole pointer block as in
      // the walk.
      MORVA_CHECK(ext4_read_from_block(fs, block, static_cast<std::uint32_t>(4 * (rest / below)), raw));
      pointer = le32(raw, 0);
      rest %= below;
      block = pointer;
    }
    return std::optional<std::uint64_t>(block);
  }
  return std::nullopt;
}

}  // namespace morva::ext4_reader
