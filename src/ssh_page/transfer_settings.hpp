// The advanced transfer settings of the page (block size, image checkpoints
// and buffers, decoded-content verification, the helper stream's compression
// and chunk, the checksum and GPT switches, the two USB transport
// preferences): their values and the rules that keep them in range. They live
// only in memory; a new transfer copies them into its job.
//
// Not here: the helper file and the cipher (the connection form holds them,
// as they enter the endpoint), the drawing (advanced_settings_ui.cpp).
#pragma once

#include <array>
#include <cstdint>

#include "imaging/local_job.hpp"
#include "transfer/ssh_job_config.hpp"
#include "ui/transfer_choices.hpp"

namespace morva::ssh_page {

struct SettingRange {
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
};
inline constexpr SettingRange kBlockMibRange{1, 64};
inline constexpr SettingRange kIntervalMibRange{1, 4096};
inline constexpr SettingRange kIntervalSecondsRange{1, 3600};
inline constexpr SettingRange kPrefetchRamMibRange{64, 500};
inline constexpr SettingRange kRemoteBufferMibRange{64, 512};
inline constexpr std::array<std::uint64_t, 5> kChunkMibChoices = {1, 2, 4, 8, 16};

struct SshTransferSettings {
  std::uint32_t block_mib = 4;
  std::uint32_t interval_mib = 500;
  std::uint32_t interval_seconds = 30;
  std::uint32_t prefetch_ram_mib = 500;   // "Local buffer maximum"
  std::uint32_t remote_buffer_mib = 256;  // "Remote buffer maximum"
  bool verify_decoded_contents = false;
  transfer::TransferCompression transfer_compression = transfer::TransferCompression::Lz4;
  std::int32_t compression_level = 0;
  std::uint64_t chunk_mib = 4;
  bool hash_batches = true;
  bool hash_image = true;
  bool repair_gpt = true;
  imaging::UsbTransportPreference source_usb_transport = imaging::UsbTransportPreference::Auto;
  imaging::UsbTransportPreference destination_usb_transport = imaging::UsbTransportPreference::Auto;
};

// The compression and level as the shared selector holds them, and back.
ui::CompressionChoice settings_compression_choice(const SshTransferSettings& settings);
void settings_compression_apply(SshTransferSettings& settings, const ui::CompressionChoice& choice);
// Choosing another compression sets its default level.
void settings_compression_choose(SshTransferSettings& settings, transfer::TransferCompression compression);
// Every number back inside its range (the level inside its compression's).
void settings_clamp(SshTransferSettings& settings);

}  // namespace morva::ssh_page
