/*
 * Supplies bytes to the streaming decoders and gathers what they produce. DecoderInput shows a
 * window over the caller's memory or over its own buffer, which refill() tops up from a reader;
 * the last two functions drain a reader up to a limit.
 */
#include "core/codec_input.hpp"

#include <cstring>

namespace morva {

Result<std::size_t> SpanReader::read(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  if (n) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

namespace codec_detail {

DecoderInput::DecoderInput(ByteReader& reader, std::size_t buffer_bytes)
    : reader_(&reader), buffer_(buffer_bytes) {}

// ended_ is set from the start, so refill() returns before it touches reader_, which is null here.
DecoderInput::DecoderInput(std::span<const std::uint8_t> bytes)
    : window_(bytes), fill_size_(bytes.size()), ended_(true) {}

Status DecoderInput::refill(std::size_t at_least) {
  if (ended_ || window_.size() >= at_least) return {};
  // Asking for more than the buffer holds would lead to a read into an empty span, whose 0 would
  // pass for the end of the input.
  if (at_least > buffer_.size()) at_least = buffer_.size();
  // Keep what is left at the front of the buffer.
  std::size_t kept = window_.size();
  // With 100 bytes filled and 10 kept, 90 are added here and the new fill of 10 is all unread, so
  // consumed_total() does not change.
  consumed_before_ += fill_size_ - kept;
  if (kept && window_.data() != buffer_.data()) std::memmove(buffer_.data(), window_.data(), kept);
  fill_size_ = kept;
  window_ = std::span<const std::uint8_t>(buffer_.data(), kept);
  while (fill_size_ < at_least) {
    auto got = reader_->read(std::span(buffer_).subspan(fill_size_));
    if (!got) return std::unexpected(std::move(got).error());
    if (*got == 0) {
      ended_ = true;
      break;
    }
    fill_size_ += *got;
    window_ = std::span<const std::uint8_t>(buffer_.data(), fill_size_);
  }
  return {};
}

}  // namespace codec_detail
}  // namespace morva

namespace morva {

Result<std::vector<std::uint8_t>> read_up_to(ByteReader& reader, std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::size_t step = std::min<std::size_t>(limit, 1 << 20);
  while (out.size() < limit) {
    // Grows by at most 1 MiB a turn, so a huge limit is not allocated up front.
    std::size_t want = std::min(limit - out.size(), step);
    std::size_t old = out.size();
    out.resize(old + want);
    auto got = reader.read(std::span(out).subspan(old, want));
    if (!got) return std::unexpected(std::move(got).error());
    out.resize(old + *got);
    if (*got == 0) break;
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_bounded(ByteReader& reader, std::size_t bound, std::string_view what) {
  if (bound == SIZE_MAX) return fail(ErrorKind::InvalidInput, "decode bound too large");
  // The extra byte tells a full result from an oversized one: for bound 100, 100 bytes pass and
  // 101 fail. The SIZE_MAX check keeps the sum from wrapping to 0.
  auto out = MORVA_TRY(read_up_to(reader, bound + 1));
  if (out.size() > bound)
    return fail(ErrorKind::InvalidData, std::string(what) + " decodes to more than " + std::to_string(bound) + " bytes");
  return out;
}

}  // namespace morva
