/*
 * Writes a SeekIndex as a little-endian binary file, reads it back and checks it against the
 * image's metadata. seek_index_load examines and opens the sidecar, then has seek_index_parse
 * decode it, which checks the format, the entry count and the total length but not the offsets.
 * Entries must therefore pass seek_index_check_against_metadata before they are used to locate
 * frames; it proves that they cover both the stored and the original bytes without a gap. The
 * functions share no state.
 */
#include "imaging/format/seek_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/byte_order.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "platform/file_input.hpp"

namespace morva::imaging {
namespace {

std::unexpected<Error> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, std::move(message));
}

// The magic selects the layout. The hashless one has an extra flags byte after the codec and no
// digests in header or entries. Both strings must stay eight characters long, since the parser
// reads exactly eight bytes.
constexpr std::string_view kHashedMagic = "MVSEEK01";
constexpr std::string_view kHashlessMagic = "MVSEEK02";

// Lowest byte first, as load_le_u64 expects: 0x0102 is written as 02 01 followed by six zero
// bytes.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}


template <std::size_t N>
Status read_field(ByteReader& reader, std::array<std::uint8_t, N>& field) {
  return read_exact(reader, std::span(field));
}

}  // namespace

std::uint64_t seek_index_frames_needed(std::uint64_t original_size) {
  // An empty image still has one entry, of original length 0.
  if (original_size == 0) return 1;
  // Rounds up without adding to original_size first, which could overflow near the top of the
  // range. Two full frames and one byte give 3.
  return original_size / kImageFrameBytes + (original_size % kImageFrameBytes != 0 ? 1 : 0);
}

Result<Sha256Digest> seek_index_hash_from_hex(std::string_view hex) {
  auto digest = sha256_digest_from_hex(hex);
  if (!digest) return invalid("seek index hash is invalid");
  return *digest;
}

// Appends to `out` as it goes, so after an error `out` holds the part that was built before it.
Status seek_index_to_bytes(const SeekIndex& index, std::vector<std::uint8_t>& out) {
  put_text(out, index.hashed ? kHashedMagic : kHashlessMagic);
  if (index.codec == ImageFormat::Raw) return invalid("raw images do not have seek indexes");
  out.push_back(static_cast<std::uint8_t>(index.codec));
  if (!index.hashed) {
    // Digests in an index marked hashless are refused and not dropped, so the caller learns that
    // its flag and its data disagree.
    bool carries_digest = !index.stored_sha256.empty() || !index.original_sha256.empty();
    for (const auto& e : index.entries) carries_digest = carries_digest || e.has_hash;
    if (carries_digest) return invalid("hashless seek index contains SHA-256 values");
    out.push_back(0);
  }
  put_u64(out, index.stored_size);
  put_u64(out, index.original_size);
  if (index.hashed) {
    put_bytes(out, MORVA_TRY(seek_index_hash_from_hex(index.stored_sha256)));
    put_bytes(out, MORVA_TRY(seek_index_hash_from_hex(index.original_sha256)));
  }
  put_u64(out, index.entries.size());
  for (const auto& e : index.entries) {
    put_u64(out, e.stored_offset);
    put_u64(out, e.stored_len);
    put_u64(out, e.original_offset);
    put_u32(out, e.original_len);
    if (index.hashed) {
      if (!e.has_hash) return invalid("seek index chunk is missing its SHA-256");
      put_bytes(out, e.sha256);
    }
  }
  return {};
}

Status seek_index_write(ByteWriter& file, const SeekIndex& index) {
  // The index is laid out in memory first (at most 64 MiB) so the file gets
  // one large write; the writers discard the temporary file on any error.
  std::vector<std::uint8_t> bytes;
  // The hashed sizes are the larger ones, so this reserves enough for either layout.
  bytes.reserve(kSeekHashedHeaderBytes + kSeekHashedEntryBytes * index.entries.size());
  auto built = seek_index_to_bytes(index, bytes);
  MORVA_CHECK(write_all(file, bytes));
  // The build result is returned only after the write, so any error means the file's content is
  // not to be used, even though bytes were written.
  return built;
}

Result<SeekIndex> seek_index_parse(ByteReader& reader, std::uint64_t length) {
  SeekIndex index;
  std::array<std::uint8_t, 8> magic{};
  MORVA_CHECK(read_field(reader, magic));
  const std::string_view magic_text(reinterpret_cast<const char*>(magic.data()), magic.size());
  if (magic_text == kHashedMagic) {
    index.hashed = true;
  } else if (magic_text == kHashlessMagic) {
    index.hashed = false;
  } else {
    return invalid("seek index has an unsupported format");
  }

  std::array<std::uint8_t, 1> codec{};
  MORVA_CHECK(read_field(reader, codec));
  // Checked before the cast, so that only the three accepted numbers become an ImageFormat.
  if (codec[0] < 1 || codec[0] > 3) return invalid("seek index codec is unsupported");
  index.codec = static_cast<ImageFormat>(codec[0]);

  if (!index.hashed) {
    std::array<std::uint8_t, 1> flags{};
    MORVA_CHECK(read_field(reader, flags));
    if (flags[0] != 0) return invalid("seek index contains unsupported integrity flags");
  }

  std::array<std::uint8_t, 8> u64{};
  MORVA_CHECK(read_field(reader, u64));
  index.stored_size = load_le_u64(u64.data());
  MORVA_CHECK(read_field(reader, u64));
  index.original_size = load_le_u64(u64.data());
  if (index.hashed) {
    std::array<std::uint8_t, 32> digest{};
    MORVA_CHECK(read_field(reader, digest));
    index.stored_sha256 = hex_lower(digest);
    MORVA_CHECK(read_field(reader, digest));
    index.original_sha256 = hex_lower(digest);
  }

  MORVA_CHECK(read_field(reader, u64));
  const std::uint64_t n = load_le_u64(u64.data());
  // The count comes from the file and must be bounded before it is multiplied or used for an
  // allocation. An original size of one and a half frames allows at most 2 entries.
  if (n == 0 || n > kSeekIndexMaxEntries || n > seek_index_frames_needed(index.original_size))
    return invalid("seek index chunk count is out of bounds");
  const std::uint64_t entry_bytes = index.hashed ? kSeekHashedEntryBytes : kSeekHashlessEntryBytes;
  const std::uint64_t header_bytes = index.hashed ? kSeekHashedHeaderBytes : kSeekHashlessHeaderBytes;
  // By the fields read here, a hashed header takes 97 bytes and an entry 60, so three entries need
  // exactly 277 bytes. A hashless file has 34 and 28 instead.
  if (length != header_bytes + entry_bytes * n) return invalid("seek index length does not match its chunk count");

  // n is bounded above, so the entries fit in at most 60 MB; they are read in
  // one piece and decoded from memory.
  std::vector<std::uint8_t> raw(entry_bytes * n);
  MORVA_CHECK(read_exact(reader, raw));
  index.entries.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Within an entry the stored offset is at 0, the stored length at 8, the original offset at 16
    // and the original length at 24. A digest follows at 28 only in the hashed layout. This must
    // match the order in seek_index_to_bytes.
    const std::uint8_t* p = raw.data() + i * entry_bytes;
    SeekIndexEntry& e = index.entries[i];
    e.stored_offset = load_le_u64(p);
    e.stored_len = load_le_u64(p + 8);
    e.original_offset = load_le_u64(p + 16);
    e.original_len = load_le_u32(p + 24);
    e.has_hash = index.hashed;
    if (index.hashed) std::memcpy(e.sha256.data(), p + 28, 32);
  }
  return index;
}

Status seek_index_check_against_metadata(const SeekIndex& x, const ImageMetadata& m, std::uint64_t stored_length) {
  // stored_length is the caller's own figure for the image, so index, metadata and caller must all
  // agree on it.
  bool matches = x.codec == m.compression && x.stored_size == stored_length && x.stored_size == m.stored_size &&
                 x.original_size == m.original_size && x.hashed == !m.integrity_none;
  if (matches) {
    if (x.hashed)
      matches = x.stored_sha256 == m.stored_sha256 && x.original_sha256 == m.original_sha256;
    else
      matches = x.stored_sha256.empty() && x.original_sha256.empty();
  }
  if (!matches) return invalid("seek index does not match image metadata");

  // `s` and `o` are where the next entry must start in the stored and the original bytes. Stored
  // lengths of 100 and 80 need offsets 0 and 100 and leave `s` at 180, which must then equal
  // stored_length.
  std::uint64_t s = 0;
  std::uint64_t o = 0;
  const std::size_t n = x.entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    const SeekIndexEntry& e = x.entries[i];
    const bool last = i + 1 == n;
    const bool empty_image = x.original_size == 0 && n == 1;
    // Every frame but the last must be full, so the frame holding an original offset follows from
    // dividing by kImageFrameBytes. A zero original length passes only for the single entry of an
    // empty image.
    const bool bounds_ok = e.stored_offset == s && e.stored_len >= 1 && e.stored_len <= kSeekEntryStoredMaxBytes &&
                           e.original_offset == o && (e.original_len != 0 || empty_image) &&
                           e.original_len <= kImageFrameBytes && e.has_hash == x.hashed &&
                           (last || e.original_len == kImageFrameBytes);
    if (!bounds_ok) return invalid("seek index contains invalid chunk bounds");
    // Overflow is tested before the bounds, because a wrapped sum could look small enough to pass
    // them.
    if (__builtin_add_overflow(e.stored_offset, e.stored_len, &s) ||
        __builtin_add_overflow(o, static_cast<std::uint64_t>(e.original_len), &o))
      return invalid("seek index offset overflow");
    if (o > x.original_size || s > stored_length) return invalid("seek index chunk exceeds image bounds");
  }
  // The loop stops entries that reach too far; this catches a list that ends too early, an empty
  // one included.
  if (s != stored_length || o != x.original_size) return invalid("seek index does not cover the complete image");
  return {};
}

Result<SeekIndex> seek_index_load(const std::string& image_path) {
  const std::string path = seek_sidecar_path(image_path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  // Anything but a regular file is refused here: a link or a folder, and also a
  // FIFO or a device node, which could block or bypass the disk layer.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kSeekIndexFileMaxBytes)
    return invalid("seek index must be a bounded regular file");
  platform::FileHandle file = MORVA_TRY(platform::input_file_open_regular(path));
  struct stat through {};
  if (::fstat(file.fd(), &through) != 0) return fail_errno(errno);
  // The path was examined before the open, so this compares the opened file with the size that was
  // accepted.
  if (through.st_size != st.st_size) return invalid("seek index changed while it was opened");
  FdReader reader(file.fd());
  auto index = seek_index_parse(reader, static_cast<std::uint64_t>(st.st_size));
  if (!index) return index;
  // Bytes past the declared length mean the file grew after it was measured.
  std::uint8_t extra = 0;
  // A successful parse has consumed exactly st_size bytes through this same reader, so the next
  // read must report the end of the file. Each outcome leaves the loop on its first pass.
  for (;;) {
    auto got = reader.read(std::span(&extra, 1));
    if (!got) return fail(std::move(got).error());
    if (*got != 0) return invalid("seek index changed while it was read");
    break;
  }
  return index;
}

}  // namespace morva::imaging
