/*
 * Turns byte ranges inside a partition into whole-sector transfers on the raw disk that holds it.
 * Reads and writes first check the range, then handle a partial first sector, a run of whole
 * sectors and a partial last sector. The partial ones pass through a one-sector bounce buffer;
 * when writing, that sector is read, patched and written back so that its other bytes survive.
 */
#include "disk/partition_io.hpp"

#include <cstring>
#include <vector>

namespace morva::disk {
namespace {

Result<uint64_t> absolute(uint64_t start, uint64_t offset) {
  uint64_t pos;
  if (__builtin_add_overflow(start, offset, &pos)) return fail(ErrorKind::InvalidInput, "partition byte offset overflow");
  return pos;
}

}  // namespace

Result<uint32_t> partition_range_check(uint64_t capacity, uint32_t s, uint64_t start, uint64_t length, uint64_t offset,
                                       uint64_t count) {
  // The lower bound comes before the remainder test, so s cannot be zero there. The sector size is
  // handed back on success for the callers' own arithmetic.
  if (s < 512 || s > 65536 || (s & (s - 1)) != 0 || capacity == 0 || capacity % s != 0)
    return fail(ErrorKind::InvalidInput, "native device geometry is invalid");
  uint64_t end;
  // A wrapped sum would look small and pass the capacity test below.
  if (__builtin_add_overflow(start, length, &end)) return fail(ErrorKind::InvalidInput, "partition extent overflow");
  if (length == 0 || start % s != 0 || length % s != 0 || end > capacity)
    return fail(ErrorKind::InvalidInput, "partition extent is not sector-aligned or exceeds the native device");
  uint64_t range_end;
  if (__builtin_add_overflow(offset, count, &range_end))
    return fail(ErrorKind::InvalidInput, "partition byte range overflow");
  // Ending exactly at the extent's end is allowed, as is an empty range there.
  if (range_end > length) return fail(ErrorKind::InvalidInput, "partition byte range exceeds its extent");
  return s;
}

Status partition_read_at(RawDisk& d, uint64_t start, uint64_t length, uint64_t offset, std::span<uint8_t> buf) {
  uint32_t s = MORVA_TRY(partition_range_check(d.capacity_bytes, d.logical_sector_bytes, start, length, offset, buf.size()));
  // Placed after the check, so an empty request with a bad extent still fails.
  if (buf.empty()) return {};
  uint64_t pos = MORVA_TRY(absolute(start, offset));
  std::vector<uint8_t> bounce(s);
  size_t done = 0;
  // Example with 512-byte sectors, start 1,048,576, offset 500 and 1100 bytes: pos is 1,049,076,
  // which is 500 bytes into its sector. This step takes 12 bytes, the middle 1024 and the tail 64.
  if (pos % s != 0) {
    uint64_t sector_start = pos - pos % s;
    MORVA_CHECK(raw_disk_seek_to(d, sector_start));
    MORVA_CHECK(raw_disk_read_exact(d, bounce));
    size_t in = static_cast<size_t>(pos - sector_start);
    // The minimum covers a request that ends within its first sector; the later steps then find
    // nothing left.
    size_t n = std::min(buf.size(), size_t(s) - in);
    std::memcpy(buf.data(), bounce.data() + in, n);
    done += n;
    pos += n;
  }
  size_t middle = (buf.size() - done) / s * s;
  if (middle > 0) {
    MORVA_CHECK(raw_disk_seek_to(d, pos));
    MORVA_CHECK(raw_disk_read_exact(d, buf.subspan(done, middle)));
    done += middle;
    pos += middle;
  }
  if (done < buf.size()) {
    MORVA_CHECK(raw_disk_seek_to(d, pos));
    MORVA_CHECK(raw_disk_read_exact(d, bounce));
    // Only the wanted bytes leave the bounce buffer. Reading the full sector stays inside the
    // partition, since its extent is sector-aligned.
    std::memcpy(buf.data() + done, bounce.data(), buf.size() - done);
  }
  return {};
}

Status partition_write_at(RawDisk& d, uint64_t start, uint64_t length, uint64_t offset, std::span<const uint8_t> bytes) {
  uint32_t s =
      MORVA_TRY(partition_range_check(d.capacity_bytes, d.logical_sector_bytes, start, length, offset, bytes.size()));
  if (bytes.empty()) return {};
  // This test and the revalidation precede all disk access, so a failure of either leaves the disk
  // unchanged.
  if (trim_white(d.identity).empty()) return fail(ErrorKind::PermissionDenied, "native destination identity is unavailable");
  MORVA_CHECK(raw_disk_revalidate(d));
  uint64_t pos = MORVA_TRY(absolute(start, offset));
  std::vector<uint8_t> bounce(s);
  // A local tally for the write calls that is not returned. After an error in a later step,
  // sectors from earlier steps remain written.
  uint64_t written = 0;
  size_t done = 0;
  if (pos % s != 0) {
    uint64_t sector_start = pos - pos % s;
    MORVA_CHECK(raw_disk_seek_to(d, sector_start));
    MORVA_CHECK(raw_disk_read_exact(d, bounce));
    size_t in = static_cast<size_t>(pos - sector_start);
    size_t n = std::min(bytes.size(), size_t(s) - in);
    std::memcpy(bounce.data() + in, bytes.data(), n);
    // The read moved the position past this sector; without a second seek the patched data would
    // land in the next one.
    MORVA_CHECK(raw_disk_seek_to(d, sector_start));
    MORVA_CHECK(raw_disk_write_all(d, bounce, written));
    done += n;
    pos += n;
  }
  size_t middle = (bytes.size() - done) / s * s;
  if (middle > 0) {
    MORVA_CHECK(raw_disk_seek_to(d, pos));
    MORVA_CHECK(raw_disk_write_all(d, bytes.subspan(done, middle), written));
    done += middle;
    pos += middle;
  }
  if (done < bytes.size()) {
    MORVA_CHECK(raw_disk_seek_to(d, pos));
    // The sector's old contents are needed because the new bytes cover only its beginning.
    MORVA_CHECK(raw_disk_read_exact(d, bounce));
    std::memcpy(bounce.data(), bytes.data() + done, bytes.size() - done);
    MORVA_CHECK(raw_disk_seek_to(d, pos));
    MORVA_CHECK(raw_disk_write_all(d, bounce, written));
  }
  return {};
}

}  // namespace morva::disk
