// Looking a name up through a directory's hashed index: the root and interior
// index blocks, the binary search by name hash, and the leaf. When the leaf
// misses, the search goes on into the next leaf while the next index entry
// carries the continuation bit with the name's hash (a run of equal hashes
// split over two leaves), as ext4 itself does.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "ext4_reader/filesystem.hpp"
#include "ext4_reader/inode.hpp"

namespace morva::ext4_reader {

Result<std::uint32_t> ext4_htree_lookup(const Ext4Reader& reader, const Ext4Inode& dir,
                                        std::span<const std::uint8_t> name);

}  // namespace morva::ext4_reader
