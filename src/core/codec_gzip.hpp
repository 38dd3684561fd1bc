// gzip members (RFC 1952): the one-shot member encoder and the bounded
// streaming multi-member decoder.
//
// The encoder writes one member with a fixed header (no name, comment or extra
// field, modification time 0, operating system 255), so equal input gives equal
// bytes on every machine. The decoder reads member after member, checks each
// CRC-32 and length trailer, refuses bytes after a member that do not start a
// valid member, and refuses an input that ends inside a member (zlib itself
// only answers Z_BUF_ERROR there).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/codec_input.hpp"
#include "core/codec_output.hpp"
#include "core/codec_reader.hpp"

namespace morva {

inline constexpr int kGzipDefaultLevel = 6;

// Encodes member after member with one deflate stream, reset for each.
class GzipMemberEncoder {
 public:
  // `level` is clamped to 0..9.
  static Result<GzipMemberEncoder> create(int level = kGzipDefaultLevel);
  GzipMemberEncoder(GzipMemberEncoder&&) noexcept;
  GzipMemberEncoder& operator=(GzipMemberEncoder&&) noexcept;
  ~GzipMemberEncoder();

  // One gzip member holding `input`, with MTIME 0, OS 255 and no name.
  Status encode(std::span<const std::uint8_t> input, EncodeBuffer& out);

 private:
  struct Stream;
  explicit GzipMemberEncoder(std::unique_ptr<Stream> stream);
  std::unique_ptr<Stream> stream_;
};

// One gzip member holding `input`, deflated at `level` (clamped to 0..9).
Result<std::vector<std::uint8_t>> gzip_member_encode(std::span<const std::uint8_t> input,
                                                     int level = kGzipDefaultLevel);

class GzipStreamDecoder final : public ByteReader {
 public:
  static Result<GzipStreamDecoder> over_reader(ByteReader& source, std::size_t buffer_bytes = 32 * 1024);
  static Result<GzipStreamDecoder> over_bytes(std::span<const std::uint8_t> bytes);

  // Decoded bytes; 0 after the last member. "gzip stream ended inside a member"
  // (unexpected end of data) for a cut stream, "gzip stream contains no member"
  // (unexpected end of data) for an empty one; damaged data gives
  // "gzip: <zlib message>" (invalid data).
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  std::uint64_t consumed() const { return input_.consumed_total(); }
  std::uint64_t members() const { return members_; }

  GzipStreamDecoder(GzipStreamDecoder&&) noexcept = default;
  GzipStreamDecoder& operator=(GzipStreamDecoder&&) noexcept = default;
  ~GzipStreamDecoder() override;

 private:
  struct StreamFree {
    void operator()(void* strm) const;
  };
  GzipStreamDecoder(codec_detail::DecoderInput input, std::unique_ptr<void, StreamFree> strm)
      : input_(std::move(input)), strm_(std::move(strm)) {}
  static Result<std::unique_ptr<void, StreamFree>> make_stream();

  codec_detail::DecoderInput input_;
  std::unique_ptr<void, StreamFree> strm_;
  bool inside_member_ = false;
  std::uint64_t members_ = 0;
};

Result<std::vector<std::uint8_t>> gzip_decode_bounded(std::span<const std::uint8_t> bytes, std::size_t bound);

}  // namespace morva
