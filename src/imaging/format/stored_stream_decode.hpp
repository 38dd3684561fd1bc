// Decoding a stored image stream from its first byte to its last: the decode
// loop of the four stored formats, the two sinks the decoded bytes go to, and
// the validation decode that keeps the head and tail of the decoded image.
//
// The loop reads one block at a time from the stored file (raw) or from the
// decoder, asks its cancel hook before every read, and reports progress after
// every write. Interrupted reads are repeated unless they carry a cancellation.
// What the progress means is the caller's: the hook receives the stored bytes
// read and the decoded bytes so far.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec_gzip.hpp"
#include "core/codec_zstd.hpp"
#include "core/error.hpp"
#include "core/sha256.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/format/stored_stream_lz4.hpp"

namespace morva::imaging {

// Reads up to four bytes from the file's current position and tells the
// stream's format from them: gzip (1F 8B), Zstandard (28 B5 2F FD), LZ4 frame
// (04 22 4D 18) or raw. Legacy LZ4 and skippable-frame magics are invalid input
// "legacy and skippable LZ4 frames are not supported". A name ending in ".gz",
// ".zst"/".zstd" or ".lz4" (any case) must match the stream ("compressed image
// extension does not match its stream header", invalid input); any other name
// accepts what was found. The file is left after the bytes read.
Result<ImageFormat> image_stream_header_check(int fd, const std::filesystem::path& image_path);

// Called with the stored bytes read so far and the decoded bytes so far;
// `finished` only on the report after the last block.
using DecodeProgressHook = std::function<void(std::uint64_t stored_read, std::uint64_t decoded, bool finished)>;

struct DecodeHooks {
  StopHook stop;                // empty: never stops
  DecodeProgressHook progress;  // empty: no reports
};

// The decoded bytes' destination when a stored image is restored or copied.
struct DecodeSink {
  std::optional<std::uint64_t> limit;  // the declared decoded size, when known
  std::optional<Sha256> digest;        // kept when the caller wants the decoded SHA-256
  int output = -1;                     // open, writable file
  std::uint64_t written = 0;
};

// Writes all of `bytes` to the sink's file. More than the limit is invalid data
// "decoded output exceeds image metadata original_size" (reaching it exactly is
// allowed).
Status decode_sink_write(DecodeSink& sink, std::span<const std::uint8_t> bytes);

struct DecodedOutput {
  std::uint64_t written = 0;
  std::optional<std::string> sha256;  // lower-case hex, when the digest was kept
};
// The bytes written and, when kept, the finished digest.
DecodedOutput sha256_finish_hex_optional(DecodeSink& sink);

// The decode loop over each compressed stored format. `counter` holds the
// stored bytes read, counted through the reader the decoder pulls from.
// Returns the decoded byte count.
Result<std::uint64_t> stored_image_decode_gzip(GzipStreamDecoder& decoder, const std::atomic<std::uint64_t>& counter,
                                               DecodeSink& sink, std::size_t block_size, const DecodeHooks& hooks);
Result<std::uint64_t> stored_image_decode_zstd(ZstdStreamDecoder& decoder, const std::atomic<std::uint64_t>& counter,
                                               DecodeSink& sink, std::size_t block_size, const DecodeHooks& hooks);
Result<std::uint64_t> stored_image_decode_lz4(Lz4StoredStream& stream, const std::atomic<std::uint64_t>& counter,
                                              DecodeSink& sink, std::size_t block_size, const DecodeHooks& hooks);

// Keeps what the restore to a disk needs to plan partition tables: the first
// and the last 16 MiB + 128 KiB of the decoded image, never more.
inline constexpr std::size_t kValidationKeepBytes = 16'908'288;

class ValidationSink {
 public:
  // `capacity`: the most decoded bytes allowed.
  explicit ValidationSink(std::uint64_t capacity) : capacity_(capacity) {}

  // More than the capacity is invalid input "decoded image exceeds destination
  // capacity or declared original_size". The bytes go to the head (until it is
  // full), the tail ring, the SHA-256 and `decoded_counter`.
  Status write(std::span<const std::uint8_t> bytes, Sha256& digest, std::atomic<std::uint64_t>& decoded_counter);
  // The same without the SHA-256, which the caller keeps.
  Status keep(std::span<const std::uint8_t> bytes, std::atomic<std::uint64_t>& decoded_counter);

  const std::vector<std::uint8_t>& head() const { return head_; }
  // The last min(written, 16,908,288) decoded bytes in order.
  std::vector<std::uint8_t> tail() const;
  std::uint64_t written() const { return written_; }
  std::uint64_t capacity() const { return capacity_; }

 private:
  std::vector<std::uint8_t> head_;
  std::vector<std::uint8_t> ring_;  // grows to kValidationKeepBytes, then wraps
  std::size_t ring_start_ = 0;      // index of the oldest byte once the ring is full
  std::uint64_t capacity_;
  std::uint64_t written_ = 0;
};

struct ValidationDecodeResult {
  std::uint64_t stored_read = 0;
  std::uint64_t decoded = 0;
  std::string decoded_sha256;  // lower-case hex
};

// Decodes the whole stored file (from offset 0) into `sink`, checking `hooks.stop`
// before every read. `stored_size` bounds the progress figures. With
// `hash_beside`, blocks of at least 256 KiB are hashed on a thread of their
// own while the next one is decoded; the samples, the checks, the digest and
// the first error are those of the one-thread loop.
Result<ValidationDecodeResult> stored_image_validate_decode(int fd, std::uint64_t stored_size, ImageFormat codec,
                                                            std::size_t block_size, ValidationSink& sink,
                                                            const DecodeHooks& hooks, bool hash_beside = false);

// Builds the decoder for `codec` over the stored file (positioned at 0) and runs
// the decode loop into `sink`: the one entry the restore and the workspace use.
Result<std::uint64_t> stored_image_decode(int fd, ImageFormat codec, std::atomic<std::uint64_t>& counter,
                                          DecodeSink& sink, std::size_t block_size, const DecodeHooks& hooks);

}  // namespace morva::imaging
