#include "ssh/ssh_endpoint.hpp"

namespace morva::ssh {

Status transfer_options_validate(const TransferOptions& t) {
  constexpr std::uint64_t kMiB = 1u << 20;
  const bool chunk_ok = t.chunk_size == kMiB || t.chunk_size == 2 * kMiB || t.chunk_size == 4 * kMiB ||
                        t.chunk_size == 8 * kMiB || t.chunk_size == 16 * kMiB;
  if (!chunk_ok) return fail(ErrorKind::InvalidInput, "chunk size must be 1, 2, 4, 8, or 16 MiB");
  const std::int32_t level = t.compression_level;
  bool level_ok = false;
  switch (t.compression) {
    case TransferCompression::Auto:
    case TransferCompression::Zstd: level_ok = level >= -7 && level <= 22; break;
    case TransferCompression::Gzip: level_ok = level >= 0 && level <= 9; break;
    case TransferCompression::None:
    case TransferCompression::Lz4: level_ok = level == 0; break;
  }
  if (!level_ok) return fail(ErrorKind::InvalidInput, "compression level is out of range for selected codec");
  return {};
}

}  // namespace morva::ssh
