// Feeds arbitrary bytes to the transport-chunk decoder: it must never crash,
// leak or produce anything but exactly the declared length.
// A chunk decodes to at most 16 MiB; the zstd window of a chunk is 2^24 bytes.
// fuzz_options: -malloc_limit_mb=24
#include <cstdint>
#include <cstdlib>
#include <span>

#include "helper_protocol/transport_chunk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> chunk(data, size);
  auto decoded = morva::helper_protocol::transport_chunk_decode(chunk);
  if (decoded) {
    std::uint32_t declared = std::uint32_t(data[5]) << 24 | std::uint32_t(data[6]) << 16 |
                             std::uint32_t(data[7]) << 8 | std::uint32_t(data[8]);
    if (decoded->data.size() != declared || declared > morva::helper_protocol::kTransportDecodedMaxBytes) std::abort();
    if (static_cast<std::uint8_t>(decoded->codec) != data[4]) std::abort();
  }
  // The same bytes as a stored frame of each codec.
  if (size > 0) {
    auto codec = static_cast<morva::helper_protocol::TransportCodec>(1 + data[0] % 3);
    auto frame = morva::helper_protocol::stored_frame_decode(codec, chunk.subspan(1), size * 4);
    if (frame && frame->size() != size * 4) std::abort();
  }
  return 0;
}
