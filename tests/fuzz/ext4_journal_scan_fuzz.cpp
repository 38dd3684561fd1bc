// Fuzz target for the journal reader of the recovery: any bytes as a journal
// of 1 KiB blocks (its first block the journal superblock, blocks past the
// input unreadable) are checked and scanned without a crash, and every block
// the scan would replay comes from inside the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "workspace/ext4_journal_recovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva::workspace;
  constexpr std::size_t kBlock = 1024;
  if (size < kBlock || size > 64 * kBlock) return 0;
  const std::size_t blocks = size / kBlock;
  auto header = journal_header_parse(std::span(data, kBlock), kBlock);
  if (!header) return 0;
  auto scan = journal_scan(*header, [&](std::uint32_t log, std::span<std::uint8_t> out) -> Ext4Status {
    if (log >= blocks) return std::unexpected(ext4_out_of_bounds_error());
    std::memcpy(out.data(), data + static_cast<std::size_t>(log) * kBlock, out.size());
    return {};
  });
  if (!scan) return 0;
  for (const auto& [fs_block, copy] : scan->committed)
    if (copy.log_block < header->first || copy.log_block >= header->max_blocks) std::abort();
  return 0;
}
