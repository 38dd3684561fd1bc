#include "ssh_page/transfer_settings.hpp"

namespace morva::ssh_page {
namespace {

std::uint32_t clamp_range(std::uint32_t v, SettingRange r) { return ui::clamp_to(v, r.minimum, r.maximum); }

}  // namespace

ui::CompressionChoice settings_compression_choice(const SshTransferSettings& s) {
  return ui::CompressionChoice{static_cast<std::uint8_t>(s.transfer_compression), s.compression_level};
}

void settings_compression_apply(SshTransferSettings& s, const ui::CompressionChoice& choice) {
  if (choice.index >= ui::kCompressionChoiceCount) return;
  s.transfer_compression = static_cast<ssh::TransferCompression>(choice.index);
  s.compression_level = choice.level;
  settings_clamp(s);
}

void settings_compression_choose(SshTransferSettings& s, ssh::TransferCompression compression) {
  ui::CompressionChoice choice = settings_compression_choice(s);
  ui::compression_choice_set(choice, static_cast<std::uint8_t>(compression));
  settings_compression_apply(s, choice);
}

void settings_clamp(SshTransferSettings& s) {
  s.block_mib = clamp_range(s.block_mib, kBlockMibRange);
  s.interval_mib = clamp_range(s.interval_mib, kIntervalMibRange);
  s.interval_seconds = clamp_range(s.interval_seconds, kIntervalSecondsRange);
  s.prefetch_ram_mib = clamp_range(s.prefetch_ram_mib, kPrefetchRamMibRange);
  s.remote_buffer_mib = clamp_range(s.remote_buffer_mib, kRemoteBufferMibRange);
  ui::CompressionChoice choice = settings_compression_choice(s);
  ui::compression_level_clamp(choice);
  s.compression_level = choice.level;
  bool chunk_offered = false;
  for (std::uint64_t c : kChunkMibChoices) chunk_offered = chunk_offered || c == s.chunk_mib;
  if (!chunk_offered) s.chunk_mib = 4;
}

}  // namespace morva::ssh_page
