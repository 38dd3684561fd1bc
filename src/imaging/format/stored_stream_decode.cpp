/*
 * Moves decoded blocks from a stored image into a sink, which is either an output descriptor or
 * the ValidationSink that keeps the head and tail. with_decoder picks the reader for the codec,
 * and decode_loop pulls blocks from it, hands them on and reports progress. For large blocks the
 * SHA-256 can run on a BackgroundHasher thread while the next block is decoded, with two buffers
 * taking turns. The count of stored bytes is an atomic shared between the readers that add to it
 * and the loop that reports it.
 */
#include "imaging/format/stored_stream_decode.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/ascii.hpp"
#include "core/background_hasher.hpp"
#include "core/cancellation.hpp"
#include "imaging/format/stored_file_reader.hpp"

namespace morva::imaging {
namespace {

// Compares against the room left instead of adding first, since the sum itself would wrap. With a
// at UINT64_MAX - 3, b = 3 still fits and b = 4 does not.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a; }

// The loop shared by every stored format. `raw_counter` is set for the raw copy,
// which counts the stored bytes itself; `counter` is read for the reports.
// `buffers` (one or two, each of the block size) are the caller's, so that a
// block handed to another thread outlives the loop; with two they alternate.
template <typename WriteFn>
Result<std::uint64_t> decode_loop(ByteReader& source, std::atomic<std::uint64_t>* raw_counter,
                                  const std::atomic<std::uint64_t>& counter, WriteFn&& write,
                                  std::span<std::vector<std::uint8_t>> buffers, const DecodeHooks& hooks) {
  std::uint64_t decoded = 0, output = 0;
  std::size_t turn = 0;
  auto report = [&](bool finished) {
    if (hooks.progress) hooks.progress(counter.load(std::memory_order_relaxed), decoded, finished);
  };
  // One report goes out before the first read and one after each block. The one marked finished
  // comes only at the end of the source, so a cancelled or failed decode never sends it.
  report(false);
  for (;;) {
    // Asked before each read, including the repeat of an interrupted one, so a signal that breaks
    // a blocking read also gives a cancellation its chance.
    if (hooks.stop && hooks.stop()) return std::unexpected(operation_cancelled_error());
    // The buffer changes only after a block was written: a repeated read goes
    // into the same buffer, never into one that may still be hashed.
    std::vector<std::uint8_t>& buffer = buffers[turn];
    auto got = source.read(buffer);
    if (!got) {
      if (is_retryable_interruption(got.error())) continue;
      return std::unexpected(std::move(got).error());
    }
    const std::size_t n = *got;
    if (raw_counter) raw_counter->fetch_add(n, std::memory_order_relaxed);
    if (n == 0) {
      report(true);
      return decoded;
    }
    if (add_overflows(decoded, n)) return fail(ErrorKind::InvalidInput, "input size overflow");
    decoded += n;
    MORVA_CHECK(write(std::span<const std::uint8_t>(buffer.data(), n)));
    // With one buffer the turn stays 0; with two it goes 0, 1, 0.
    turn = (turn + 1) % buffers.size();
    if (add_overflows(output, n)) return fail(ErrorKind::InvalidInput, "output size overflow");
    output += n;
    report(false);
  }
}

// Blocks of at least this size are hashed beside the decoding.
constexpr std::size_t kBackgroundHashMinBlock = 256 * 1024;

Result<std::uint64_t> decode_into_sink(ByteReader& source, std::atomic<std::uint64_t>* raw_counter,
                                       const std::atomic<std::uint64_t>& counter, DecodeSink& sink,
                                       std::size_t block_size, const DecodeHooks& hooks) {
  if (block_size == 0) return fail(ErrorKind::InvalidInput, "decode block size must not be zero");
  auto plain_write = [&](std::span<const std::uint8_t> b) { return decode_sink_write(sink, b); };
  std::vector<std::vector<std::uint8_t>> buffers;
  buffers.emplace_back(block_size);
  // Without a digest there is nothing to hand to a thread, and small blocks are hashed inline by
  // decode_sink_write.
  if (!sink.digest || block_size < kBackgroundHashMinBlock)
    return decode_loop(source, raw_counter, counter, plain_write, buffers, hooks);

  // The digest goes to the hashing thread and the sink only writes; two
  // buffers alternate, one decoded and written while the other is hashed.
  // The buffers outlive the thread, which is joined before they go.
  buffers.emplace_back(block_size);
  std::optional<Sha256> digest = std::move(sink.digest);
  // Moving from an optional leaves it engaged, so the reset is needed: decode_sink_write would
  // otherwise go on updating a moved-from digest.
  sink.digest.reset();
  Result<std::uint64_t> result = 0;
  {
    BackgroundHasher hasher(*digest);
    if (hasher.start("decode-hash")) {
      result = decode_loop(
          source, raw_counter, counter,
          [&](std::span<const std::uint8_t> b) -> Status {
            // The order keeps the buffers apart. Block 0 in the first buffer is submitted; block 1
            // is decoded into the second and written, then wait lets block 0 finish before block 1
            // is submitted. The loop then refills the first buffer, which is no longer being
            // hashed.
            MORVA_CHECK(decode_sink_write(sink, b));
            hasher.wait();
            hasher.submit(b);
            return {};
          },
          buffers, hooks);
      // The last block may still be in work here, also after a failed loop. The digest can be
      // moved back only when the thread is done with it.
      hasher.wait();
    } else {
      // The thread did not start, so the digest goes back into the sink first, where plain_write
      // updates it. One buffer is enough for that.
      sink.digest = std::move(digest);
      return decode_loop(source, raw_counter, counter, plain_write, std::span(buffers).first(1), hooks);
    }
  }
  sink.digest = std::move(digest);
  return result;
}

}  // namespace

// Detects the format from up to four bytes at the descriptor's current offset and leaves the
// offset behind them, so a caller that wants to decode has to seek back. A file shorter than four
// bytes is no error.
Result<ImageFormat> image_stream_header_check(int fd, const std::filesystem::path& image_path) {
  std::uint8_t head[4];
  std::size_t have = 0;
  while (have < sizeof head) {
    const ssize_t n = ::read(fd, head + have, sizeof head - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, "image stream header read");
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ImageFormat detected = ImageFormat::Raw;
  if (have == 4) {
    // Assembled low byte first, whatever the machine's byte order: the bytes 28 B5 2F FD give
    // 0xFD2FB528, the Zstandard value tested below.
    const std::uint32_t m = std::uint32_t(head[0]) | std::uint32_t(head[1]) << 8 | std::uint32_t(head[2]) << 16 |
                            std::uint32_t(head[3]) << 24;
    // Refused outright, because falling through would report these streams as raw images.
    if (m == 0x184C2102 || (m >= 0x184D2A50 && m <= 0x184D2A5F))
      return fail(ErrorKind::InvalidInput, "legacy and skippable LZ4 frames are not supported");
    if (head[0] == 0x1F && head[1] == 0x8B)
      detected = ImageFormat::Gzip;
    else if (m == 0xFD2FB528)
      detected = ImageFormat::Zstandard;
    else if (m == kLz4FrameMagic)
      detected = ImageFormat::Lz4;
  } else if (have >= 2 && head[0] == 0x1F && head[1] == 0x8B) {
    // Two bytes are enough to recognise gzip, so a file of two or three bytes is still tested for
    // it.
    detected = ImageFormat::Gzip;
  }
  // The comparison ignores ASCII case, so DISK.GZ demands a gzip stream as well. A name without
  // one of these endings demands nothing, and the detected format is returned as it is.
  const std::string name = ascii_lower(image_path.string());
  std::optional<ImageFormat> required;
  if (name.ends_with(".gz"))
    required = ImageFormat::Gzip;
  else if (name.ends_with(".zstd") || name.ends_with(".zst"))
    required = ImageFormat::Zstandard;
  else if (name.ends_with(".lz4"))
    required = ImageFormat::Lz4;
  if (required && *required != detected)
    return fail(ErrorKind::InvalidInput, "compressed image extension does not match its stream header");
  return detected;
}

// Repeats until the block is written, since write may take only part of it.
Status decode_sink_write(DecodeSink& sink, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (sink.limit) {
      // The limit is tested against the whole rest before writing. With a limit of 100 and 90
      // written, a block of 20 is refused and none of it reaches the output. The comparison keeps
      // the subtraction from wrapping when written is already past the limit.
      const std::uint64_t left = *sink.limit > sink.written ? *sink.limit - sink.written : 0;
      if (left < bytes.size()) return fail(ErrorKind::InvalidData, "decoded output exceeds image metadata original_size");
    }
    const ssize_t n = ::write(sink.output, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, "decoded output write");
    }
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    const auto count = static_cast<std::size_t>(n);
    if (add_overflows(sink.written, count)) return fail(ErrorKind::InvalidData, "decoded output size overflow");
    sink.written += count;
    // Only the accepted bytes are hashed, so the digest matches the output even when a later write
    // fails.
    if (sink.digest) sink.digest->update(bytes.first(count));
    bytes = bytes.subspan(count);
  }
  return {};
}

// Belongs after the last write, as it finishes the digest. Without one, sha256 keeps its default.
DecodedOutput sha256_finish_hex_optional(DecodeSink& sink) {
  DecodedOutput out;
  out.written = sink.written;
  if (sink.digest) out.sha256 = sha256_digest_hex(sink.digest->finish());
  return out;
}

Result<std::uint64_t> stored_image_decode_gzip(GzipStreamDecoder& decoder, const std::atomic<std::uint64_t>& counter,
                                               DecodeSink& sink, std::size_t block_size, const DecodeHooks& hooks) {
  // No raw counter is passed: compressed and decoded sizes differ, so the reader that feeds the
  // decoder has to count the stored bytes.
  return decode_into_sink(decoder, nullptr, counter, sink, block_size, hooks);
}

Result<std::uint64_t> stored_image_decode_zstd(ZstdStreamDecoder& decoder, const std::atomic<std::uint64_t>& counter,
                                               DecodeSink& sink, std::size_t block_size, const DecodeHooks& hooks) {
  return decode_into_sink(decoder, nullptr, counter, sink, block_size, hooks);
}

Result<std::uint64_t> stored_image_decode_lz4(Lz4StoredStream& stream, const std::atomic<std::uint64_t>& counter,
                                              DecodeSink& sink, std::size_t block_size, const DecodeHooks& hooks) {
  return decode_into_sink(stream, nullptr, counter, sink, block_size, hooks);
}

namespace {

// Runs `body` with the reader that decodes `codec` from the stored file.
template <typename Body>
Result<std::uint64_t> with_decoder(int fd, ImageFormat codec, std::atomic<std::uint64_t>& counter,
                                   const StopHook& stop, Body&& body) {
  // The gzip and Zstandard decoders pull from this reader, so it has to live until body returns.
  StoredFileReader file(fd, &counter);
  switch (codec) {
    case ImageFormat::Raw: {
      // Has no counter of its own because decode_loop adds the bytes through the pointer passed
      // along. Counting in both places would report a 1,000-byte image as 2,000.
      StoredFileReader plain(fd);
      return body(plain, &counter);
    }
    case ImageFormat::Gzip: {
      auto decoder = MORVA_TRY(GzipStreamDecoder::over_reader(file, 32 * 1024));
      return body(decoder, nullptr);
    }
    case ImageFormat::Zstandard: {
      auto decoder = MORVA_TRY(ZstdStreamDecoder::over_reader(file, kZstdWindowLogWholeImage));
      return body(decoder, nullptr);
    }
    case ImageFormat::Lz4: {
      auto stream = MORVA_TRY(Lz4StoredStream::open(fd, &counter, stop));
      return body(stream, nullptr);
    }
  }
  return fail(ErrorKind::InvalidInput, "unknown stored image compression");
}

}  // namespace

// Does not seek: a raw, gzip or Zstandard image is read from wherever the descriptor's offset
// stands, so the caller positions it first.
Result<std::uint64_t> stored_image_decode(int fd, ImageFormat codec, std::atomic<std::uint64_t>& counter,
                                          DecodeSink& sink, std::size_t block_size, const DecodeHooks& hooks) {
  return with_decoder(fd, codec, counter, hooks.stop, [&](ByteReader& source, std::atomic<std::uint64_t>* raw) {
    return decode_into_sink(source, raw, counter, sink, block_size, hooks);
  });
}

// Hashes and keeps a block on the calling thread. The capacity is tested before the digest is
// touched, so a refused block is not hashed; keep repeats the test because the path with a hashing
// thread calls it directly.
Status ValidationSink::write(std::span<const std::uint8_t> bytes, Sha256& digest,
                             std::atomic<std::uint64_t>& decoded_counter) {
  const std::uint64_t n = bytes.size();
  if (add_overflows(written_, n) || written_ + n > capacity_)
    return fail(ErrorKind::InvalidInput, "decoded image exceeds destination capacity or declared original_size");
  digest.update(bytes);
  return keep(bytes, decoded_counter);
}

Status ValidationSink::keep(std::span<const std::uint8_t> bytes, std::atomic<std::uint64_t>& decoded_counter) {
  const std::uint64_t n = bytes.size();
  if (add_overflows(written_, n) || written_ + n > capacity_)
    return fail(ErrorKind::InvalidInput, "decoded image exceeds destination capacity or declared original_size");
  constexpr std::size_t K = kValidationKeepBytes;
  // The head fills once, over as many blocks as it takes, and then stays as it is.
  if (head_.size() < K) {
    const std::size_t take = std::min(K - head_.size(), bytes.size());
    head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  }
  if (bytes.size() >= K) {
    // A block of K bytes or more replaces the whole tail, so what was kept before no longer
    // matters.
    ring_.assign(bytes.end() - static_cast<std::ptrdiff_t>(K), bytes.end());
    ring_start_ = 0;
  } else {
    auto rest = bytes;
    // ring_start_ stays 0 until the ring is full. From then on it marks the oldest byte, which is
    // the next to be overwritten.
    const std::size_t room = K - ring_.size();
    const std::size_t append = std::min(room, rest.size());
    ring_.insert(ring_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(append));
    rest = rest.subspan(append);
    while (!rest.empty()) {
      // Copies up to the end of the ring and then wraps. If K were 8 and the start 6, five bytes
      // would go two to places 6 and 7 and three to places 0 to 2, leaving the start at 3.
      const std::size_t c = std::min(rest.size(), K - ring_start_);
      std::memcpy(ring_.data() + ring_start_, rest.data(), c);
      ring_start_ = (ring_start_ + c) % K;
      rest = rest.subspan(c);
    }
  }
  written_ += n;
  decoded_counter.fetch_add(n, std::memory_order_relaxed);
  return {};
}

std::vector<std::uint8_t> ValidationSink::tail() const {
  std::vector<std::uint8_t> out;
  out.reserve(ring_.size());
  // Unrolls the ring, oldest byte first: from the start mark to the end, then the part before the
  // mark. While the ring is not full the mark is 0 and the second part is empty.
  out.insert(out.end(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_start_), ring_.end());
  out.insert(out.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_start_));
  return out;
}

Result<ValidationDecodeResult> stored_image_validate_decode(int fd, std::uint64_t stored_size, ImageFormat codec,
                                                            std::size_t block_size, ValidationSink& sink,
                                                            const DecodeHooks& hooks, bool hash_beside) {
  std::atomic<std::uint64_t> stored{0}, decoded{0};
  Sha256 digest;
  DecodeHooks clamped{hooks.stop, nullptr};
  if (hooks.progress)
    clamped.progress = [&](std::uint64_t s, std::uint64_t, bool finished) {
      hooks.progress(std::min(s, stored_size), decoded.load(std::memory_order_relaxed), finished);
    };
  // Goes out before the seek and the decoder's set-up, so the caller hears something before that
  // work begins.
  if (clamped.progress) clamped.progress(0, 0, false);
  MORVA_CHECK(stored_file_seek(fd, 0));
  const std::uint64_t count = MORVA_TRY(with_decoder(
      fd, codec, stored, hooks.stop, [&](ByteReader& source, std::atomic<std::uint64_t>* raw) {
        // The Result type is spelled out because the lambda's return type is deduced, and each
        // return has to give the same one.
        if (block_size == 0) return Result<std::uint64_t>(fail(ErrorKind::InvalidInput, "decode block size must not be zero"));
        std::vector<std::vector<std::uint8_t>> buffers;
        buffers.emplace_back(block_size);
        if (hash_beside && block_size >= kBackgroundHashMinBlock) {
          // Two buffers alternate, one decoded and kept while the other is
          // hashed; they outlive the hashing thread.
          buffers.emplace_back(block_size);
          BackgroundHasher hasher(digest);
          if (hasher.start("decode-hash")) {
            auto count = decode_loop(
                source, raw, stored,
                [&](std::span<const std::uint8_t> b) -> Status {
                  // Uses keep and not write, since the hashing thread updates the digest and write
                  // would add each block a second time.
                  MORVA_CHECK(sink.keep(b, decoded));
                  hasher.wait();
                  hasher.submit(b);
                  return {};
                },
                buffers, clamped);
            // digest.finish() runs after this lambda, so the last block has to be hashed before it
            // returns.
            hasher.wait();
            return count;
          }
        }
        // Also taken when the hashing thread did not start. The loop may then still alternate two
        // buffers, which changes nothing because write hashes each block before it returns.
        return decode_loop(
            source, raw, stored, [&](std::span<const std::uint8_t> b) { return sink.write(b, digest, decoded); },
            buffers, clamped);
      }));
  ValidationDecodeResult result;
  result.stored_read = stored.load();
  result.decoded = count;
  // Reached only after a complete decode; an error or a cancellation has already returned above,
  // without a digest.
  result.decoded_sha256 = sha256_digest_hex(digest.finish());
  return result;
}

}  // namespace morva::imaging
