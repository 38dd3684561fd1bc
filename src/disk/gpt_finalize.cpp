/*
 * Puts the planned GPT onto a copied destination, or clears an old backup header there. The local
 * and SSH entry points run the same steps and differ only in whether a byte counter is passed. All
 * checks come before the first write, and the backup structures are flushed before the primary
 * ones are touched. Transfers go through two helpers that seek once and then loop until the whole
 * range has moved.
 */
#include "disk/gpt_finalize.hpp"

#include <algorithm>
#include <cstring>

namespace morva::disk {
namespace {

void add_saturating(std::uint64_t& count, std::uint64_t n) {
  // The builtin stores the wrapped sum on overflow, so the count is then set to the maximum.
  if (__builtin_add_overflow(count, n, &count)) count = ~0ull;
}

Status read_exact_at(GptDestination& d, std::uint64_t offset, std::span<std::uint8_t> buffer,
                     const char* short_message) {
  MORVA_CHECK(d.seek(offset));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = d.read(buffer.subspan(filled));
    if (!got) {
      // Nothing was added to `filled`, so the same remaining part is asked for again. No new seek
      // is needed, because successful reads move the position on.
      if (got.error().kind() == ErrorKind::Interrupted) continue;
      return std::unexpected(std::move(got).error());
    }
    if (*got == 0) return fail(ErrorKind::UnexpectedEof, short_message);
    filled += *got;
  }
  return {};
}

Status write_all_at(GptDestination& d, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                    std::uint64_t* written) {
  MORVA_CHECK(d.seek(offset));
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto put = d.write(bytes.subspan(done));
    if (!put) {
      if (put.error().kind() == ErrorKind::Interrupted) continue;
      return std::unexpected(std::move(put).error());
    }
    if (*put == 0) return fail(ErrorKind::WriteZero, "destination accepted zero bytes");
    // The cap keeps `done` within the span, so the next subspan call stays valid.
    done += std::min(*put, bytes.size() - done);
    if (written) add_saturating(*written, *put);
  }
  return {};
}

Status flush_both(GptDestination& d) {
  MORVA_CHECK(d.flush());
  MORVA_CHECK(d.flush_buffers());
  return {};
}

constexpr const char* kPrefixEnded = "destination ended before the copied GPT prefix";

Status finalize(GptDestination& d, std::uint64_t* written, const CompactGptPlan& plan) {
  const std::uint64_t b = plan.sector_bytes;
  const std::uint64_t capacity = MORVA_TRY(d.stream_len());
  // The backup array and header positions were planned from this size; with another capacity the
  // header would miss the last sector.
  if (capacity != plan.target_bytes) return fail(ErrorKind::InvalidData, "target capacity changed after planning");

  const ValidatedGpt& source = plan.source;
  struct Expected {
    std::uint64_t offset;
    const Bytes& bytes;
  };
  // MBR, primary header and entry array lie in sectors 0, 1 and 2 onwards: byte offsets 0, 512 and
  // 1024 for 512-byte sectors, or 0, 4096 and 8192 for 4096-byte ones.
  const Expected prefix[] = {{0, source.mbr}, {b, source.primary_header}, {2 * b, source.entries_padded}};
  for (const auto& e : prefix) {
    Bytes found(e.bytes.size());
    MORVA_CHECK(read_exact_at(d, e.offset, found, kPrefixEnded));
    if (found != e.bytes) return fail(ErrorKind::InvalidData, "copied GPT prefix no longer matches validated source");
  }

  MORVA_CHECK(write_all_at(d, plan.backup_array_lba * b, source.entries_padded, written));
  // The last sector: 1,048,576 bytes of 512-byte sectors give 2048 sectors, so the header goes to
  // sector 2047 at byte 1,048,064.
  MORVA_CHECK(write_all_at(d, (capacity / b - 1) * b, plan.backup_header, written));
  MORVA_CHECK(flush_both(d));
  // Follows the flush, so the copied primary header is replaced only once the flush of the new
  // backup has succeeded.
  MORVA_CHECK(write_all_at(d, b, plan.primary_header, written));
  MORVA_CHECK(write_all_at(d, 0, plan.mbr, written));
  MORVA_CHECK(flush_both(d));
  return {};
}

}  // namespace

Status gpt_finalize_destination_local(GptDestination& destination, std::uint64_t& written, const CompactGptPlan& plan) {
  return finalize(destination, &written, plan);
}

Status gpt_finalize_destination_ssh(GptDestination& destination, const CompactGptPlan& plan) {
  return finalize(destination, nullptr, plan);
}

Status stale_backup_gpt_header_clear(GptDestination& d, std::uint64_t copied, std::uint64_t capacity,
                                     std::uint64_t b, std::uint64_t& written) {
  // Does nothing if the copy reached into the last sector, since that sector then holds copied
  // data. The earlier tests ensure that capacity is at least b, so the subtraction cannot wrap.
  if (copied >= capacity || b == 0 || capacity % b != 0 || capacity - b < copied) return {};
  Bytes last(static_cast<std::size_t>(b));
  MORVA_CHECK(read_exact_at(d, capacity - b, last, "source ended before reported device size"));
  // Only a sector that starts with the GPT signature is zeroed; other contents stay. The size test
  // keeps memcmp inside the buffer.
  if (b < 8 || std::memcmp(last.data(), "EFI PART", 8) != 0) return {};
  const Bytes zeros(static_cast<std::size_t>(b));
  MORVA_CHECK(write_all_at(d, capacity - b, zeros, &written));
  MORVA_CHECK(flush_both(d));
  return {};
}

}  // namespace morva::disk
