// Reading a file's bytes sequentially, one block at most per call, on top of
// its block walk. Holes read as zeros without any read. There is no seek: to
// read again, open again.
//
// Not here: checking the file type or the encrypted flag (callers do).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "ext4_reader/file_blocks.hpp"
#include "ext4_reader/filesystem.hpp"
#include "ext4_reader/inode.hpp"

namespace morva::ext4_reader {

struct Ext4File {
  Ext4Reader reader;
  Ext4Inode inode;
  Ext4FileBlocks blocks;
  std::uint64_t position = 0;
  std::uint64_t current_block = 0;
  bool loaded = false;
};

Result<Ext4File> ext4_reader_file_open(const Ext4Reader& reader, const Ext4Inode& inode);

// Places up to destination.size() bytes, never crossing a block boundary; 0
// only at the end of the file or for an empty span.
Result<std::size_t> ext4_reader_file_read(Ext4File& file, std::span<std::uint8_t> destination);

}  // namespace morva::ext4_reader
