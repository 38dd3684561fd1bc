// Fuzz target for the ext4 write preflight: any 1024 superblock bytes and any
// device size are parsed and checked without a crash or an overflow (the
// sanitizers trap undefined shifts and products), and a volume that passes
// fits its device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "workspace/ext4_preflight.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva::workspace;
  if (size < 1024 + 9) return 0;
  std::uint64_t device = 0;
  std::memcpy(&device, data, 8);
  const bool recovery = data[8] & 1;
  auto superblock = ext4_superblock_parse(std::span(data + 9, 1024));
  if (!superblock) return 0;
  auto verdict = ext4_write_preflight_check(*superblock, device, recovery);
  if (verdict) {
    if (superblock->log_block_size > 53) std::abort();
    unsigned __int128 bytes = static_cast<unsigned __int128>(superblock->blocks_count) << (10 + superblock->log_block_size);
    if (bytes > device) std::abort();
  }
  return 0;
}
