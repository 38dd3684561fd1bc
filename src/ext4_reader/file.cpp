/*
 * Serves a file's bytes front to back by pairing a byte position with a forward-only block walk: a
 * read that stops inside a block leaves that block current, and the walk advances only once the
 * block is used up.
 */
#include "ext4_reader/file.hpp"

#include <algorithm>
#include <cstring>

#include "ext4_reader/ext4_error.hpp"

namespace morva::ext4_reader {

Result<Ext4File> ext4_reader_file_open(const Ext4Reader& reader, const Ext4Inode& inode) {
  auto blocks = MORVA_TRY(Ext4FileBlocks::open(reader, inode));
  return Ext4File{reader, inode, std::move(blocks), 0, 0, false};
}

Result<std::size_t> ext4_reader_file_read(Ext4File& file, std::span<std::uint8_t> destination) {
  if (destination.empty() || file.position >= file.inode.size) return std::size_t{0};
  const std::uint32_t block_size = file.reader->sb.block_size;
  if (!file.loaded) {
    auto next = MORVA_TRY(file.blocks.next());
    // The walk ended before the size was covered: the map addresses fewer
    // blocks than the size needs.
    if (!next) return fail(ext4_corrupt(Ext4Corrupt::TooManyBlocks));
    file.current_block = *next;
    file.loaded = true;
  }
  const auto offset = static_cast<std::uint32_t>(file.position % block_size);
  // The smallest limit wins. With 4096-byte blocks, position 4000 in a 5000-byte file and a
  // 1000-byte destination, this gives 96, and the next call starts on a new block.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
      {destination.size(), file.inode.size - file.position, static_cast<std::uint64_t>(block_size - offset)}));
  if (file.current_block == 0) {
    std::memset(destination.data(), 0, n);
  } else {
    MORVA_CHECK(ext4_read_from_block(*file.reader, file.current_block, offset, destination.first(n)));
  }
  file.position += n;
  if (offset + n >= block_size) file.loaded = false;
  return n;
}

}  // namespace morva::ext4_reader
