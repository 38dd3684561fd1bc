// Streams and small builders for the browsing tests: an in-memory stream, a
// stream over a file, placing a filesystem image inside a disk image, and
// GPT/MBR bytes written by hand where the standard tools cannot make them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browse/browse_stream.hpp"
#include "disk/gpt.hpp"

namespace morva::browse::test {

using Bytes = std::vector<std::uint8_t>;

// Owns its bytes, so the vector handed in can be let go. Reads copy from `position` and move it on
// by the bytes given; at the end a read gives 0 bytes, not an error.
struct MemoryStream final : BrowseStream {
  explicit MemoryStream(Bytes b) : bytes(std::move(b)) {}
  Bytes bytes;
  std::uint64_t position = 0;
  Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override {
    const std::int64_t base = whence == SeekFrom::Start ? 0
                              : whence == SeekFrom::End ? static_cast<std::int64_t>(bytes.size())
                                                        : static_cast<std::int64_t>(position);
    // Only a place before the start is refused, and then `position` stays as it was. With 100
    // bytes, End and -10 gives 90, End and -101 fails, and Start and 200 is accepted: the next
    // read there gives 0 bytes.
    if (base + offset < 0) return fail(ErrorKind::InvalidInput, "seek position is out of range");
    position = static_cast<std::uint64_t>(base + offset);
    return position;
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // This test must come before the subtraction below: both values are unsigned, so a position
    // past the end would wrap to a huge count and the copy would run outside the vector.
    if (position >= bytes.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(buffer.size(), bytes.size() - position);
    std::memcpy(buffer.data(), bytes.data() + position, n);
    position += n;
    return n;
  }
};

// Reads a file through a descriptor it owns and closes. The constructor cannot return an error: a
// path that does not open leaves `fd` at -1, and the first read then fails with the errno of
// pread.
struct FileStream final : BrowseStream {
  explicit FileStream(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileStream() override {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  std::uint64_t position = 0;
  Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override {
    // The length is asked anew on each seek, so a file that has grown is seen at its new size. The
    // call also moves the descriptor's own offset, which does no harm because read() uses pread at
    // `position`.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const std::int64_t base = whence == SeekFrom::Start ? 0 : whence == SeekFrom::End ? end
                                                                                      : static_cast<std::int64_t>(position);
    if (base + offset < 0) return fail(ErrorKind::InvalidInput, "seek position is out of range");
    position = static_cast<std::uint64_t>(base + offset);
    return position;
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(position));
    if (n < 0) return fail_errno(errno, "pread");
    // At the end of the file pread gives 0, so the position stays and the caller gets 0 bytes, as
    // from MemoryStream.
    position += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
};

inline std::unique_ptr<BrowseStream> memory(Bytes bytes) { return std::make_unique<MemoryStream>(std::move(bytes)); }
inline std::unique_ptr<BrowseStream> file(const std::filesystem::path& path) {
  return std::make_unique<FileStream>(path);
}

// Copies the whole of `source` into `target` at byte `offset`.
inline bool place_file(const std::filesystem::path& source, const std::filesystem::path& target,
                       std::uint64_t offset) {
  const int in = ::open(source.c_str(), O_RDONLY);
  // Opened without O_CREAT or O_TRUNC: the target must exist already, and its bytes outside the
  // placed range stay, so a partition table written before survives.
  const int out = ::open(target.c_str(), O_WRONLY);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buf(1 << 20);
  for (std::uint64_t at = 0; ok;) {
    const ssize_t n = ::pread(in, buf.data(), buf.size(), static_cast<off_t>(at));
    // Zero is the end of the source and counts as success; a negative count is a read error.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // A short write counts as a failure too, because the result must equal the bytes read.
    ok = ::pwrite(out, buf.data(), static_cast<std::size_t>(n), static_cast<off_t>(offset + at)) == n;
    at += static_cast<std::uint64_t>(n);
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

inline Bytes read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  Bytes out(static_cast<std::size_t>(std::filesystem::file_size(path)));
  std::size_t done = 0;
  // One pread may give fewer bytes than asked, so the loop goes on from `done` until the vector,
  // sized from the file's length beforehand, is full.
  while (fd >= 0 && done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  return out;
}

// Writes the low `width` bytes of `value` at `at`, lowest byte first, as MBR and GPT store their
// numbers.
inline void put(Bytes& b, std::size_t at, std::uint64_t value, int width) { disk::le_write(b, at, value, width); }

inline void boot_signature(Bytes& b, std::size_t sector_at = 0) {
  b[sector_at + 510] = 0x55;
  b[sector_at + 511] = 0xAA;
}

inline void mbr_slot(Bytes& b, std::size_t sector_at, int slot, std::uint8_t type, std::uint64_t start,
                     std::uint64_t count) {
  // The four MBR slots start at byte 446 and take 16 bytes each. Slot 2 of the first sector begins
  // at 446 + 32 = 478, with its type at 482, its start at 486 and its count at 490.
  const std::size_t at = sector_at + 446 + 16 * static_cast<std::size_t>(slot);
  b[at + 4] = type;
  put(b, at + 8, start, 4);
  put(b, at + 12, count, 4);
}

// A GPT on a disk of `total` sectors of 512 bytes: protective MBR, a primary
// header at LBA 1, the entry array at LBA 2 and `used` one-sector partitions,
// each followed by a free sector. No backup is written.
inline Bytes gpt_disk(std::uint64_t total, std::uint32_t entries, std::uint32_t used, std::uint32_t entry_size = 128,
                      std::size_t s = 512) {
  Bytes b(static_cast<std::size_t>(total * s));
  boot_signature(b);
  // The slot's sector count has 32 bits, so on a larger disk it is capped at 0xFFFFFFFF instead of
  // being cut to its low bits.
  mbr_slot(b, 0, 0, 0xEE, 1, total - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFull : total - 1);
  // Rounds up to whole sectors. 128 entries of 128 bytes are 16384 bytes, or 32 sectors of 512, so
  // the first usable sector is 34.
  const std::uint64_t array_sectors = (std::uint64_t{entries} * entry_size + s - 1) / s;
  const std::uint64_t first_usable = 2 + array_sectors;
  // Keeps room at the end for a backup array and header, although neither is written. With 2048
  // sectors and an array of 32, the last usable sector is 2014.
  const std::uint64_t last_usable = total - 2 - array_sectors;
  Bytes array(static_cast<std::size_t>(entries) * entry_size);
  for (std::uint32_t i = 0; i < used; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * entry_size;
    for (int k = 0; k < 16; ++k) array[at + k] = static_cast<std::uint8_t>(0x10 + k);  // a type GUID
    array[at + 16] = static_cast<std::uint8_t>(i);
    // The first and last sector are both inclusive, so equal values make a partition of one
    // sector. With 34 as the first usable sector, entry 3 lies at 40 and entry 4 at 42, which
    // leaves 41 free.
    put(array, at + 32, first_usable + 2ull * i, 8);
    put(array, at + 40, first_usable + 2ull * i, 8);
  }
  std::memcpy(b.data() + 2 * s, array.data(), array.size());
  // A name for the first entry: "data".
  if (used) for (int k = 0; k < 4; ++k) b[2 * s + 56 + 2 * k] = static_cast<std::uint8_t>("data"[k]);
  // The name was written into the disk bytes only. Copying the array back brings it into the
  // checksum stored below, which would otherwise not match.
  array.assign(b.data() + 2 * s, b.data() + 2 * s + array.size());
  Bytes h(s);
  std::memcpy(h.data(), "EFI PART", 8);
  put(h, 8, 0x00010000, 4);
  put(h, 12, 92, 4);
  put(h, 24, 1, 8);
  put(h, 32, total - 1, 8);
  put(h, 40, first_usable, 8);
  put(h, 48, last_usable, 8);
  for (int k = 0; k < 16; ++k) h[56 + k] = static_cast<std::uint8_t>(0xA0 + k);
  put(h, 72, 2, 8);
  put(h, 80, entries, 4);
  put(h, 84, entry_size, 4);
  // The array's checksum is a header field, so it must be in place before the header's own
  // checksum is made.
  put(h, 88, disk::gpt_crc32(array), 4);
  disk::gpt_header_set_crc(h);
  std::memcpy(b.data() + s, h.data(), s);
  return b;
}

// Sets the extent of entry `index` of a gpt_disk and re-seals both checksums.
inline void gpt_entry_set(Bytes& b, std::size_t index, std::uint64_t first, std::uint64_t last, std::size_t s = 512) {
  const std::size_t array_at = 2 * s;
  // Entry count and size come from the header, so the offsets fit whatever values gpt_disk was
  // called with; only the sector size has to be passed again.
  const std::uint64_t entries = disk::le_read(b, s + 80, 4), size = disk::le_read(b, s + 84, 4);
  put(b, array_at + index * size + 32, first, 8);
  put(b, array_at + index * size + 40, last, 8);
  put(b, s + 88, disk::gpt_crc32(std::span<const std::uint8_t>(b.data() + array_at, entries * size)), 4);
  disk::gpt_header_set_crc(std::span<std::uint8_t>(b.data() + s, s));
}

// Re-seals a GPT header at sector 1 after a test changed it.
inline void gpt_reseal(Bytes& b, std::size_t s = 512) {
  std::span<std::uint8_t> h(b.data() + s, s);
  disk::gpt_header_set_crc(h);
}

}  // namespace morva::browse::test
