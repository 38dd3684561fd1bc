// The physical block of each logical block of one inode, in logical order
// (0 for a hole): from the extent tree, or from the classic direct and
// indirect block map. A walk only moves forward and holds a clone of the reader.
//
// Every walk is bounded: an extent of length 0, an extent node without entries
// below the root, and an extent node block met twice in one walk are corrupt,
// so no shape of index can make a walk spin over cached blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "core/error.hpp"
#include "ext4_reader/filesystem.hpp"
#include "ext4_reader/inode.hpp"

namespace morva::ext4_reader {

class Ext4FileBlocks {
 public:
  // Fails when the root extent node of the inode is invalid.
  static Result<Ext4FileBlocks> open(const Ext4Reader& reader, const Ext4Inode& inode);

  // The next physical block (0 = hole), nullopt at the end, or an error (after
  // which the walk is finished).
  Result<std::optional<std::uint64_t>> next();

  // How many blocks were handed out so far.
  std::uint32_t yielded() const { return yielded_; }

 private:
  struct ExtentNode {
    std::vector<std::uint8_t> bytes;  // header and entries
    std::uint16_t count = 0;
    std::uint16_t depth = 0;
    std::uint16_t next = 0;
  };
  struct Extent {
    std::uint64_t physical = 0;
    std::uint32_t logical = 0;
    std::uint32_t length = 0;
    bool uninitialised = false;
  };
  struct MapLevel {
    std::vector<std::uint32_t> pointers;
    std::size_t next = 0;
    std::uint32_t depth = 0;  // levels of indirection below these pointers
  };

  Result<std::optional<std::uint64_t>> next_from_extents();
  Result<std::optional<Extent>> next_extent();
  Result<std::optional<std::uint64_t>> next_from_map();
  Result<std::optional<std::uint64_t>> hole();

  Ext4Reader reader_;
  std::uint32_t inode_ = 0;
  std::uint32_t checksum_base_ = 0;
  std::uint32_t total_ = 0;
  std::uint32_t yielded_ = 0;
  bool extents_ = false;
  bool finished_ = false;
  std::uint64_t pending_holes_ = 0;

  std::vector<ExtentNode> stack_;
  std::set<std::uint64_t> visited_nodes_;
  std::optional<Extent> extent_;
  std::uint32_t extent_done_ = 0;

  std::uint32_t pointers_[15] = {};
  std::uint32_t next_pointer_ = 0;
  std::vector<MapLevel> levels_;
};

// The physical block holding logical block `logical` of the inode: nullopt when
// no extent covers it; 0 for a hole of a block map.
Result<std::optional<std::uint64_t>> ext4_file_block_at(const Ext4Reader& reader, const Ext4Inode& inode,
                                                        std::uint32_t logical);

}  // namespace morva::ext4_reader
