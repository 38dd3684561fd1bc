// Arbitrary bytes as a stored image stream: the first byte picks the codec, the
// rest is the stored file. Every decoder must end (successfully or with an
// error) without crashing, leaking or writing past the declared limit.
// The zstd whole-image window (2^27 bytes) and its block buffers are one allocation.
// fuzz_options: -malloc_limit_mb=160
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "imaging/format/stored_stream_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto codec = static_cast<morva::imaging::ImageFormat>(data[0] % 4);
  int in = memfd_create("stored", MFD_CLOEXEC);
  int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0) std::abort();
  if (size > 1 && write(in, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  lseek(in, 0, SEEK_SET);

  constexpr std::uint64_t kLimit = 8u << 20;
  std::atomic<std::uint64_t> counter{0};
  morva::imaging::DecodeSink sink{kLimit, morva::Sha256(), out, 0};
  auto decoded = morva::imaging::stored_image_decode(in, codec, counter, sink, 65536, {});
  if (sink.written > kLimit) std::abort();
  if (decoded && *decoded != sink.written) std::abort();

  // The validation form over the same bytes, with a small capacity.
  morva::imaging::ValidationSink validation(1u << 20);
  auto validated = morva::imaging::stored_image_validate_decode(in, size - 1, codec, 4096, validation, {});
  if (validation.written() > (1u << 20) || validation.head().size() > morva::imaging::kValidationKeepBytes)
    std::abort();
  if (validated && validated->decoded != validation.written()) std::abort();
  close(in);
  close(out);
  return 0;
}
