/*
 * Reads a FAT32 volume by turning names into entries, entries into cluster runs, and runs into
 * byte positions for the partition reader. FatVolume::open validates the geometry first, and the
 * later arithmetic relies on those checks. Path lookup lists one folder per component; a listing
 * follows the folder's chain and joins long-name pieces to the short entry after them. Opening a
 * file resolves its whole chain up front, so reading then needs no FAT access. Chain walks share
 * one cached window of the FAT, which makes them change the volume object.
 */
#include "browse/fat_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/byte_order.hpp"
#include "core/utf8.hpp"
#include "platform/utf8_encode.hpp"

namespace morva::browse {
namespace {

// A FAT32 entry uses its low 28 bits; the top four are reserved and must not affect comparisons.
constexpr std::uint32_t kEntryMask = 0x0FFFFFFF;
// Any masked value from here up ends a chain, so tests use >= rather than equality.
constexpr std::uint32_t kEndOfChain = 0x0FFFFFF8;
constexpr std::uint32_t kBadCluster = 0x0FFFFFF7;
constexpr std::uint32_t kCleanShutdown = 0x08000000;
constexpr std::uint32_t kNoHardError = 0x04000000;
constexpr std::size_t kReadPiece = 65536;
constexpr std::size_t kFatWindow = 65536;

auto invalid(std::string message) { return fail(ErrorKind::InvalidData, std::move(message)); }


// Zero needs its own test, because 0 & (0 - 1) is also 0.
bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The lower-case partner of an upper-case CP437 letter above 0x7F, or the byte itself.
std::uint8_t cp437_lower_high(std::uint8_t b) {
  switch (b) {
    case 0x80: return 0x87;  // Ç
    case 0x8E: return 0x84;  // Ä
    case 0x8F: return 0x86;  // Å
    case 0x90: return 0x82;  // É
    case 0x92: return 0x91;  // Æ
    case 0x99: return 0x94;  // Ö
    case 0x9A: return 0x81;  // Ü
    case 0xA5: return 0xA4;  // Ñ
    default: return b;
  }
}

// The NT case bits lower every letter of the part they cover, as Windows and
// Linux show it (mtools lowers only ASCII letters).
void append_cp437(std::string& out, std::uint8_t b, bool lower) {
  if (b < 0x80) {
    char c = static_cast<char>(b);
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  } else {
    platform::append_utf8(out, kCp437High[(lower ? cp437_lower_high(b) : b) - 0x80]);
  }
}

std::string short_name_decode(const std::uint8_t* e) {
  std::uint8_t name[11];
  std::memcpy(name, e, 11);
  // A stored first byte of 0x05 stands for 0xE5, since a real 0xE5 there marks a deleted entry.
  if (name[0] == 0x05) name[0] = 0xE5;
  const bool lower_base = e[12] & 0x08, lower_ext = e[12] & 0x10;
  int base_len = 8, ext_len = 3;
  while (base_len > 0 && name[base_len - 1] == ' ') --base_len;
  while (ext_len > 0 && name[8 + ext_len - 1] == ' ') --ext_len;
  // Only trailing blanks were trimmed, so inner ones stay: "README  TXT" becomes "README.TXT", and
  // a blank extension adds no dot.
  std::string out;
  for (int i = 0; i < base_len; ++i) append_cp437(out, name[i], lower_base);
  if (ext_len > 0) {
    out += '.';
    for (int i = 0; i < ext_len; ++i) append_cp437(out, name[8 + i], lower_ext);
  }
  return out;
}

std::uint8_t short_name_checksum(const std::uint8_t* e) {
  std::uint8_t sum = 0;
  // Rotates the sum right one bit, then adds the next raw byte modulo 256. With a sum of 0x41 and
  // a next byte of 0x42: 0x80 + 0x20 + 0x42 = 0xE2. The bytes are taken as stored, before the 0x05
  // substitution.
  for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
  return sum;
}

// UTF-16 units up to the first zero unit as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_units_decode(const std::vector<char16_t>& units) {
  std::u16string_view text(units.data(), units.size());
  // With no zero unit find returns npos, and substr then keeps the whole text.
  return utf8_from_utf16_lossy(text.substr(0, text.find(u'\0')));
}

// The long-name entries seen since the last short entry.
struct LongName {
  bool valid = false;
  std::uint8_t checksum = 0;
  std::uint8_t expected = 0;  // the ordinal the next entry must carry
  std::vector<char16_t> units;

  void reset() { *this = LongName{}; }
  void take(const std::uint8_t* e) {
    const std::uint8_t ordinal = e[0] & 0x1F;
    // The piece flagged 0x40 is stored first and carries the highest ordinal; the rest count down
    // to 1. It therefore sets the total length and starts a new name, dropping an unfinished one.
    if (e[0] & 0x40) {
      reset();
      if (ordinal == 0 || ordinal > 20) return;
      valid = true;
      checksum = e[13];
      // Ordinal 2 gives 26 units: that piece fills 13 to 25, and ordinal 1 then fills 0 to 12.
      units.assign(static_cast<std::size_t>(ordinal) * 13, 0xFFFF);
    } else if (!valid || ordinal == 0 || ordinal != expected || e[13] != checksum) {
      // A gap, repeat or foreign checksum discards the whole name, so the short name is used.
      // Ordinal 0 is refused separately because expected is 0 once a name is complete, and the
      // base index below would wrap.
      reset();
      return;
    }
    static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const std::size_t base = static_cast<std::size_t>(ordinal - 1) * 13;
    for (int k = 0; k < 13; ++k) units[base + k] = static_cast<char16_t>(load_le_u16(e + kOffsets[k]));
    // Reaches 0 after ordinal 1, which is how belongs_to knows that no piece is missing.
    expected = static_cast<std::uint8_t>(ordinal - 1);
  }
  bool belongs_to(const std::uint8_t* e) const {
    // The checksum ties the pieces to this short entry; a tool that knows only short names may
    // have replaced the entry and left the old pieces before it.
    return valid && expected == 0 && checksum == short_name_checksum(e);
  }
  // The long name when it is complete and belongs to the short entry `e`.
  std::string for_short(const std::uint8_t* e) const {
    if (!belongs_to(e)) return {};
    std::vector<char16_t> u = units;
    for (char16_t& c : u)
      if (c == 0xFFFF) c = 0;  // padding after the terminator
    return utf16_units_decode(u);
  }
  // The whole long name with each NUL unit shown as \0, when a NUL unit has
  // more of the name after it (units that are neither NUL nor padding).
  std::optional<std::string> cut_stored(const std::uint8_t* e) const {
    if (!belongs_to(e)) return std::nullopt;
    // Strips the terminator and padding from the end, so a NUL still found before end has real
    // name units after it.
    std::size_t end = units.size();
    while (end > 0 && (units[end - 1] == 0xFFFF || units[end - 1] == 0)) --end;
    const std::size_t nul = std::u16string_view(units.data(), end).find(u'\0');
    if (nul == std::u16string_view::npos) return std::nullopt;
    std::string out;
    std::size_t from = 0;
    // Runs to i == end so that the last piece is flushed too. Units a, NUL, b, NUL, padding give
    // end = 3 and the text a\0b, with the NUL written as a backslash and a zero.
    for (std::size_t i = 0; i <= end; ++i) {
      if (i < end && units[i] != 0) continue;
      out += utf8_from_utf16_lossy(std::u16string_view(units.data() + from, i - from));
      if (i < end) out += "\\0";
      from = i + 1;
    }
    return out;
  }
};

// The short entry `e` at `position` with the long name gathered before it.
FatEntry entry_decode(const std::uint8_t* e, std::uint64_t position, const LongName& long_name) {
  FatEntry entry;
  entry.short_name = short_name_decode(e);
  entry.name = long_name.for_short(e);
  if (auto cut = long_name.cut_stored(e)) {
    entry.long_name_cut = true;
    entry.long_name_stored = std::move(*cut);
  }
  // Covers both a missing or rejected long name and one whose first unit is NUL.
  if (entry.name.empty()) entry.name = entry.short_name;
  entry.attributes = e[11];
  // The cluster number is stored in two halves: the high 16 bits at offset 20, the low 16 at 26.
  entry.first_cluster = static_cast<std::uint32_t>(load_le_u16(e + 20)) << 16 | load_le_u16(e + 26);
  entry.size = load_le_u32(e + 28);
  entry.position = position;
  return entry;
}

}  // namespace

Result<FatVolume> FatVolume::open(PartitionReader& reader) {
  std::array<std::uint8_t, 512> bs{};
  if (reader.length_bytes < bs.size()) return invalid("FAT32 boot sector is truncated");
  MORVA_CHECK(partition_reader_read_at(reader, 0, bs));
  if (bs[510] != 0x55 || bs[511] != 0xAA) return invalid("FAT32 boot sector has no boot signature");
  const std::uint32_t sector = load_le_u16(&bs[11]);
  if (sector < 512 || sector > 4096 || !power_of_two(sector))
    return invalid("FAT32 boot sector has an invalid sector size");
  const std::uint32_t per_cluster = bs[13];
  if (!power_of_two(per_cluster)) return invalid("FAT32 boot sector has an invalid cluster size");
  const std::uint32_t reserved = load_le_u16(&bs[14]);
  const std::uint32_t fats = bs[16];
  if (reserved == 0 || fats == 0) return invalid("FAT32 boot sector has no reserved sectors or no FAT");
  // The 16-bit root entry count and 16-bit FAT size must both be zero on FAT32; FAT12 and FAT16
  // use them.
  if (load_le_u16(&bs[17]) != 0 || load_le_u16(&bs[22]) != 0) return invalid("FAT boot sector is not FAT32");
  // The 16-bit sector total wins when set; zero means the count is in the 32-bit field.
  const std::uint64_t total = load_le_u16(&bs[19]) != 0 ? load_le_u16(&bs[19]) : load_le_u32(&bs[32]);
  const std::uint64_t fat_sectors = load_le_u32(&bs[36]);
  const std::uint32_t ext_flags = load_le_u16(&bs[40]);
  const std::uint32_t root = load_le_u32(&bs[44]);
  if (root < 2) return invalid("FAT32 boot sector has an invalid root cluster");
  if (fat_sectors == 0) return invalid("FAT32 boot sector has an empty FAT");
  // 64-bit arithmetic: a 32-bit sector count times at most 4096 cannot overflow here.
  if (total * sector > reader.length_bytes) return invalid("FAT32 volume exceeds its partition");
  const std::uint64_t data_sector = reserved + fats * fat_sectors;
  // Also keeps the subtraction below from wrapping.
  if (data_sector >= total) return invalid("FAT32 volume has no data area");
  // The count is then capped by what the FAT can describe: one 512-byte FAT sector holds 128
  // entries, hence at most 126 clusters.
  std::uint64_t clusters = (total - data_sector) / per_cluster;
  // FAT entries 0 and 1 are reserved; the FAT may not describe clusters it has no room for.
  clusters = std::min<std::uint64_t>(clusters, fat_sectors * sector / 4 - 2);
  // Keeps cluster numbers clear of the special values: the highest, count + 1, is at most
  // 0x0FFFFFF0, below the bad-cluster mark.
  clusters = std::min<std::uint64_t>(clusters, kEntryMask - 0x10);
  if (clusters == 0) return invalid("FAT32 volume has no clusters");
  // Clusters are numbered from 2, so valid numbers run from 2 to count + 1.
  if (root >= clusters + 2) return invalid("FAT32 boot sector has an invalid root cluster");
  std::uint32_t active = 0;
  // Bit 0x80 turns FAT mirroring off, and the low four bits then name the one FAT kept current.
  // Otherwise the copies are mirrored and the first is used.
  if (ext_flags & 0x80) {
    active = ext_flags & 0x0F;
    if (active >= fats) return invalid("FAT32 boot sector names a missing active FAT");
  }

  FatVolume v;
  v.reader_ = &reader;
  v.sector_bytes_ = sector;
  v.cluster_bytes_ = sector * per_cluster;
  v.fat_bytes_ = fat_sectors * sector;
  v.fat_offset_ = reserved * static_cast<std::uint64_t>(sector) + active * v.fat_bytes_;
  v.data_offset_ = data_sector * sector;
  v.cluster_count_ = static_cast<std::uint32_t>(clusters);
  v.root_cluster_ = root;
  // fat_entry depends on the reader, FAT offset and FAT size, so those must be set before this
  // call.
  const std::uint32_t fat1 = MORVA_TRY(v.fat_entry(1));
  const std::uint8_t state = bs[0x41];
  // The two sources have opposite polarity: the FAT bits are set when all is well, the state bits
  // when something is wrong. Either one is enough to raise the flag.
  v.status_.dirty = !(fat1 & kCleanShutdown) || (state & 0x01);
  v.status_.io_error = !(fat1 & kNoHardError) || (state & 0x02);
  return v;
}

std::uint64_t FatVolume::cluster_offset(std::uint32_t cluster) const {
  // Needs a cluster of at least 2, or the subtraction wraps. With 4096-byte clusters, cluster 5
  // starts 12288 bytes into the data area.
  return data_offset_ + static_cast<std::uint64_t>(cluster - 2) * cluster_bytes_;
}

Result<std::uint32_t> FatVolume::fat_entry(std::uint32_t cluster) {
  const std::uint64_t at = static_cast<std::uint64_t>(cluster) * 4;
  // Rounds down to a window start: cluster 20000 is at byte 80000, so the window starts at 65536
  // and the entry is 14464 bytes into it. Callers keep the cluster below count + 2, which keeps
  // this inside the FAT. Entries are 4 bytes and windows are aligned, so none straddles two
  // windows.
  const std::uint64_t window = at / kFatWindow * kFatWindow;
  if (window != fat_window_at_) {
    const std::uint64_t length = std::min<std::uint64_t>(kFatWindow, fat_bytes_ - window);
    fat_window_.resize(static_cast<std::size_t>(length));
    // Marks the cache empty before the read, so a failed read cannot leave half-filled bytes that
    // a later call takes for a valid window.
    fat_window_at_ = UINT64_MAX;
    MORVA_CHECK(partition_reader_read_at(*reader_, fat_offset_ + window, fat_window_));
    fat_window_at_ = window;
  }
  return load_le_u32(&fat_window_[static_cast<std::size_t>(at - window)]) & kEntryMask;
}

Result<std::vector<FatRun>> FatVolume::chain_runs(std::uint32_t first, std::uint64_t clusters_needed) {
  std::vector<FatRun> runs;
  // An empty file owns no clusters, so its first cluster, normally 0, must not be range-checked.
  if (clusters_needed == 0) return runs;
  if (clusters_needed > cluster_count_) return invalid("FAT file is larger than the volume");
  std::uint32_t current = first;
  for (std::uint64_t i = 0;; ++i) {
    if (current < 2 || current >= cluster_count_ + 2) return invalid("FAT cluster chain reaches an out-of-range cluster");
    // Neighbouring clusters are merged: the chain 5, 6, 7, 20 becomes the runs {5, 3} and {20, 1},
    // which lets a read cross cluster borders.
    if (!runs.empty() && runs.back().first + runs.back().clusters == current)
      ++runs.back().clusters;
    else
      runs.push_back({current, 1});
    const std::uint32_t next = MORVA_TRY(fat_entry(current));
    // Counting steps is enough to stop a cycle, so no set of visited clusters is needed as it is
    // for folders.
    if (i + 1 == clusters_needed) {
      // A sound chain ends here; anything else is a cycle or a chain longer than the file.
      if (next < kEndOfChain) return invalid("FAT cluster chain is cyclic or longer than the file");
      return runs;
    }
    if (next >= kEndOfChain) return invalid("FAT cluster chain ends before the file does");
    if (next == 0) return invalid("FAT cluster chain reaches a free cluster");
    if (next == kBadCluster) return invalid("FAT cluster chain reaches a bad cluster");
    current = next;
  }
}

Result<std::vector<FatRun>> FatVolume::folder_runs(std::uint32_t first) {
  // A folder's chain is not measured against a stored size, so the bound comes from the entry
  // limit: 65536 entries of 32 bytes are 2 MiB, or 512 clusters of 4096 bytes.
  const std::uint64_t limit =
      std::min<std::uint64_t>(cluster_count_, (std::uint64_t{kFatFolderEntriesMax} * 32 + cluster_bytes_ - 1) /
                                                  cluster_bytes_);
  std::vector<FatRun> runs;
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t current = first;
  for (;;) {
    // Must come before fat_entry, which does not check its argument.
    if (current < 2 || current >= cluster_count_ + 2)
      return invalid("FAT folder chain reaches an out-of-range cluster");
    if (!seen.insert(current).second) return invalid("FAT folder chain is cyclic");
    if (seen.size() > limit) return invalid("FAT folder exceeds its entry limit");
    if (!runs.empty() && runs.back().first + runs.back().clusters == current)
      ++runs.back().clusters;
    else
      runs.push_back({current, 1});
    const std::uint32_t next = MORVA_TRY(fat_entry(current));
    if (next >= kEndOfChain) return runs;
    if (next == 0) return invalid("FAT folder chain reaches a free cluster");
    if (next == kBadCluster) return invalid("FAT folder chain reaches a bad cluster");
    current = next;
  }
}

Result<std::vector<FatEntry>> FatVolume::folder_entries_at(std::uint32_t first_cluster) {
  const std::vector<FatRun> runs = MORVA_TRY(folder_runs(first_cluster));
  std::vector<FatEntry> entries;
  // Lives outside the loops because the pieces of a name may be spread over two reads or two
  // separate runs.
  LongName long_name;
  std::vector<std::uint8_t> buffer;
  for (const FatRun& run : runs) {
    const std::uint64_t run_bytes = static_cast<std::uint64_t>(run.clusters) * cluster_bytes_;
    for (std::uint64_t done = 0; done < run_bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, run_bytes - done));
      buffer.resize(n);
      const std::uint64_t piece_at = cluster_offset(run.first) + done;
      MORVA_CHECK(partition_reader_read_at(*reader_, piece_at, buffer));
      done += n;
      // Pieces and clusters are both multiples of 32 bytes, so no entry is split between two
      // reads.
      for (std::size_t at = 0; at + 32 <= n; at += 32) {
        const std::uint8_t* e = &buffer[at];
        // A first byte of zero means that no later entry was ever used, so the whole listing ends
        // here, not just this cluster.
        if (e[0] == 0x00) return entries;
        if (e[0] == 0xE5) {
          long_name.reset();
          continue;
        }
        const std::uint8_t attributes = e[11];
        // Tested before the volume label, because 0x0F includes the label bit 0x08 and long-name
        // pieces would otherwise be dropped as labels.
        if ((attributes & 0x3F) == 0x0F) {
          long_name.take(e);
          continue;
        }
        if (attributes & 0x08) {  // volume label
          long_name.reset();
          continue;
        }
        FatEntry entry = entry_decode(e, piece_at + at, long_name);
        // A gathered name serves one short entry; without this it would be offered to the next one
        // as well.
        long_name.reset();
        if (entries.size() >= kFatFolderEntriesMax) return invalid("FAT folder exceeds its entry limit");
        entries.push_back(std::move(entry));
      }
    }
  }
  return entries;
}

FatEntry FatVolume::root_entry() const {
  // The root has no directory entry, so one is made up. Its position stays 0, which cannot clash
  // with a real entry because the boot sector is there.
  FatEntry root;
  root.attributes = 0x10;
  root.first_cluster = root_cluster_;
  return root;
}

Result<FatEntry> FatVolume::path_entry(std::string_view path) {
  FatEntry current = root_entry();
  std::size_t at = 0;
  // The <= lets an empty path or a trailing slash yield one last empty part, which is skipped.
  // "a//b" gives "a", "" and "b"; an empty path returns the root.
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    // Checked only when another name follows, so "file/x" fails here while "file/" still returns
    // the file.
    if (!current.is_folder()) return invalid("FAT path is not a directory");
    const std::vector<FatEntry> entries = MORVA_TRY(folder_entries_of(current));
    const FatEntry* found = nullptr;
    // Exact matches are sought through the whole folder first, so a later exact name beats an
    // earlier one differing only in case.
    for (const FatEntry& e : entries)
      if (e.name == part || e.short_name == part) {
        found = &e;
        break;
      }
    if (!found)
      for (const FatEntry& e : entries)
        if (ascii_iequals(e.name, part) || ascii_iequals(e.short_name, part)) {
          found = &e;
          break;
        }
    if (!found) return invalid("FAT path not found");
    // Copied because found points into entries, which is destroyed at the end of this pass.
    current = *found;
  }
  return current;
}

Result<FatEntry> FatVolume::entry_at(std::uint64_t position) {
  if (position == 0) return root_entry();
  if (position < data_offset_ || (position - data_offset_) % 32 != 0)
    return invalid("FAT directory entry position is not inside the data area");
  std::uint8_t e[32];
  MORVA_CHECK(partition_reader_read_at(*reader_, position, e));
  // Refuses the same kinds of slot that a listing ends at or skips, in case the position now holds
  // something else.
  if (e[0] == 0x00 || e[0] == 0xE5 || (e[11] & 0x3F) == 0x0F || (e[11] & 0x08))
    return invalid("FAT directory entry is no longer a file or folder");
  // The long-name pieces before the entry are not read, so name is the short name here and
  // long_name_cut stays false.
  return entry_decode(e, position, LongName{});
}

Result<std::vector<FatEntry>> FatVolume::folder_entries_of(const FatEntry& folder) {
  if (!folder.is_folder()) return invalid("FAT path is not a directory");
  // The ".." of a first-level folder names the root as cluster 0.
  return folder_entries_at(folder.first_cluster == 0 ? root_cluster_ : folder.first_cluster);
}

Result<std::vector<FatRun>> FatVolume::folder_runs_of(const FatEntry& folder) {
  if (!folder.is_folder()) return invalid("FAT path is not a directory");
  return folder_runs(folder.first_cluster == 0 ? root_cluster_ : folder.first_cluster);
}

Result<std::vector<FatEntry>> FatVolume::folder_entries(std::string_view path) {
  const FatEntry folder = MORVA_TRY(path_entry(path));
  return folder_entries_of(folder);
}

Result<FatFile> FatVolume::file_open_entry(const FatEntry& entry) {
  if (entry.is_folder()) return invalid("FAT path is a directory");
  FatFile file;
  file.size = entry.size;
  // Rounds up: 10000 bytes in 4096-byte clusters need 3. Widening to 64 bits first keeps sizes
  // near 4 GiB from overflowing in the addition.
  const std::uint64_t clusters = (std::uint64_t{entry.size} + cluster_bytes_ - 1) / cluster_bytes_;
  file.runs = MORVA_TRY(chain_runs(entry.first_cluster, clusters));
  return file;
}

Result<FatFile> FatVolume::file_open(std::string_view path) {
  const FatEntry entry = MORVA_TRY(path_entry(path));
  return file_open_entry(entry);
}

Result<std::size_t> FatVolume::file_read(FatFile& file, std::span<std::uint8_t> buffer) {
  if (buffer.empty() || file.position >= file.size) return std::size_t{0};
  // Find the run holding the position.
  std::uint64_t run_start = 0;
  for (const FatRun& run : file.runs) {
    const std::uint64_t run_bytes = static_cast<std::uint64_t>(run.clusters) * cluster_bytes_;
    if (file.position < run_start + run_bytes) {
      const std::uint64_t within = file.position - run_start;
      // The smallest limit wins, so a read may return less than asked and callers must loop. With
      // 4096-byte clusters, runs {5, 1} and {20, 2}, size 10000 and position 5000, the second run
      // is chosen with within = 904; a large buffer then gets min(65536, 7288, 5000) = 5000 bytes.
      const std::uint64_t n = std::min<std::uint64_t>(
          {std::uint64_t{buffer.size()}, std::uint64_t{kReadPiece}, run_bytes - within, std::uint64_t{file.size} - file.position});
      auto piece = buffer.first(static_cast<std::size_t>(n));
      MORVA_CHECK(partition_reader_read_at(*reader_, cluster_offset(run.first) + within, piece));
      // Advances only after a successful read, so a failed one leaves the position unchanged.
      file.position += n;
      return static_cast<std::size_t>(n);
    }
    run_start += run_bytes;
  }
  // Not reached for a file from file_open_entry with its size and runs unaltered, as those runs
  // cover the whole size.
  return invalid("FAT file position lies outside its clusters");
}

}  // namespace morva::browse
