// Arbitrary bytes as one stored zstd frame: the first byte picks the window
// limit, the rest is the frame. The one-frame decoder must end without
// crashing, and whenever it accepts the bytes, the stream decoder over the
// same bytes must hand out exactly the same bytes and end cleanly (the frame
// decoder never takes what the stream decoder refuses).
// The whole-image window (2^27 bytes) and its block buffers are one allocation.
// fuzz_options: -malloc_limit_mb=160
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/codec_zstd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int window_log = (data[0] & 1) ? morva::kZstdWindowLogWholeImage : 20;
  const std::span<const std::uint8_t> frame(data + 1, size - 1);
  constexpr std::size_t kOut = 1u << 20;
  auto decoder = morva::ZstdFrameDecoder::create(window_log);
  if (!decoder) std::abort();
  std::vector<std::uint8_t> out(kOut);
  auto n = decoder->decode(frame, out);
  if (!n) return 0;
  if (*n > kOut) std::abort();
  auto stream = morva::zstd_decode_bounded(frame, kOut, window_log);
  if (!stream) std::abort();
  if (stream->size() != *n || !std::equal(stream->begin(), stream->end(), out.begin())) std::abort();
  return 0;
}
