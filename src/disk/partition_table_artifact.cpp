/*
 * Gathers the sectors that describe a disk's partitions into records sorted by offset, checks
 * them, and renders them as sfdisk script text. Records come from a GPT plan or an MBR layout;
 * both collectors sort, because validation demands ascending order and the binary-search lookup
 * depends on it. The text builder validates first, then picks the GPT or DOS renderer by looking
 * for the protective type in the four MBR slots. The renderers find further sectors by computed
 * offset among the records and do no disk I/O.
 */
#include "disk/partition_table_artifact.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "core/utf8.hpp"
#include "disk/gpt.hpp"

#include "disk/gpt_compact_plan.hpp"
#include "disk/partition_mbr.hpp"

namespace morva::disk {
namespace {

std::unexpected<Error> invalid(std::string message) { return fail(ErrorKind::InvalidData, std::move(message)); }

// EBR chains may jump backwards, so chain order is not offset order.
void sort_by_offset(std::vector<PartitionTableRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const PartitionTableRecord& a, const PartitionTableRecord& b) { return a.offset < b.offset; });
}

// Needs records sorted by offset, and matches the start of a record only: one at 512 with 1024
// bytes is found by 512, not by 1024. The pointer refers into the artifact, so it is valid only
// while the records stay unchanged.
const PartitionTableRecord* record_at(const PartitionTableArtifact& artifact, std::uint64_t offset) {
  auto it = std::lower_bound(artifact.records.begin(), artifact.records.end(), offset,
                             [](const PartitionTableRecord& r, std::uint64_t o) { return r.offset < o; });
  if (it == artifact.records.end() || it->offset != offset) return nullptr;
  return &*it;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Lowercase serves the label id, type codes and name escapes; GUIDs use the uppercase table.
const char kHex[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// Appends text and applies the size limit of the sfdisk text.
class SfdiskText {
 public:
  // Appending does not test the limit, so a line can pass it until end_line is called.
  SfdiskText& operator<<(std::string_view part) {
    text_.append(part);
    return *this;
  }
  SfdiskText& operator<<(std::uint64_t number) { return *this << std::string_view(std::to_string(number)); }
  // The newline counts toward the limit. Callers must check the result, as nothing else reports
  // text that is too long.
  Status end_line() {
    text_.push_back('\n');
    if (text_.size() > kSfdiskTextMax) return invalid("sfdisk text exceeds size limit");
    return {};
  }
  // Moves the text out, so it has to be the last call on the writer.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string hex2(std::uint8_t v) { return {kHex[v >> 4], kHex[v & 15]}; }

// The renderer's own entry rules (they differ from the reader's).
struct DosEntry {
  bool used = false;
  std::uint8_t status = 0, type = 0;
  // Held in 64 bits so that a logical's start can be rebased from its EBR to the disk. end stays 0
  // until dos_entry_end sets it.
  std::uint64_t start = 0, count = 0, end = 0;
};

// Rules 2.1 and 2.2 of the renderer: an empty entry is all-zero in status,
// start and count; a used one has status 0x00 or 0x80 and a nonzero extent.
Result<DosEntry> dos_entry_parse(std::span<const std::uint8_t> bytes) {
  auto f = mbr_entry_fields(bytes);
  DosEntry e;
  if (f.type == 0) {
    // The CHS bytes are not tested, so an entry with only those set counts as empty here, whereas
    // mbr_entry_parse refuses it.
    if (f.status != 0 || f.first_lba != 0 || f.sector_count != 0) return invalid("malformed empty MBR entry");
    return e;
  }
  if ((f.status != 0x00 && f.status != 0x80) || f.first_lba == 0 || f.sector_count == 0)
    return invalid("malformed MBR entry");
  e.used = true;
  e.status = f.status;
  e.type = f.type;
  e.start = f.first_lba;
  e.count = f.sector_count;
  return e;
}

// Rule 2.3: the end of an entry starting at e.start, within v sectors.
Status dos_entry_end(DosEntry& e, std::uint64_t v, std::string_view kind) {
  if (__builtin_add_overflow(e.start, e.count, &e.end)) return invalid("partition extent overflow");
  // The end is exclusive and may equal v. For a logical partition, e.start must already be an
  // absolute LBA.
  if (e.end > v) return invalid(std::string(kind) + " partition exceeds image");
  return {};
}

// Number 1 with start 2048, count 4096, type 0x83 and status 0x80 gives "image1 : start=2048,
// size=4096, type=83, bootable".
Status dos_line(SfdiskText& out, std::uint64_t number, const DosEntry& e) {
  out << "image" << number << " : start=" << e.start << ", size=" << e.count << ", type=" << hex2(e.type);
  if (e.status == 0x80) out << ", bootable";
  return out.end_line();
}

bool ranges_overlap(std::uint64_t s1, std::uint64_t e1, std::uint64_t s2, std::uint64_t e2) {
  return s1 < e2 && s2 < e1;
}

// Writes the header, then the primary slots, then the logicals found by walking the EBR chain
// through the captured records. The caller has already validated the records, and checked that mbr
// is signed and holds at least s bytes. v is the image size in sectors.
Result<std::string> render_dos(const PartitionTableArtifact& artifact, const Bytes& mbr, std::uint64_t s,
                               std::uint64_t v) {
  SfdiskText out;
  std::uint32_t signature = static_cast<std::uint32_t>(le_read(mbr, 440, 4));
  std::string id(8, '0');
  // The shift runs 28, 24, down to 0, taking the top digit first and keeping leading zeros:
  // 0x0012ABCD becomes 0012abcd.
  for (int i = 0; i < 8; ++i) id[i] = kHex[(signature >> (28 - 4 * i)) & 15];
  out << "label: dos";
  MORVA_CHECK(out.end_line());
  out << "label-id: 0x" << id;
  MORVA_CHECK(out.end_line());
  out << "unit: sectors";
  MORVA_CHECK(out.end_line());
  out << "sector-size: " << s;
  MORVA_CHECK(out.end_line());
  out << "grain: " << s;
  MORVA_CHECK(out.end_line());
  // Writes the empty line between the header and the partition lines.
  MORVA_CHECK(out.end_line());

  struct Range {
    std::uint64_t start, end;
  };
  std::vector<Range> primaries;
  std::optional<Range> container;
  // j is the partition number in the text. Empty slots are skipped but keep their number, so used
  // slots 1 and 3 give image1 and image3.
  for (std::size_t j = 1; j <= 4; ++j) {
    auto slot = std::span<const std::uint8_t>(mbr).subspan(kMbrEntryOffset + kMbrEntrySize * (j - 1), kMbrEntrySize);
    auto e = MORVA_TRY(dos_entry_parse(slot));
    if (!e.used) continue;
    MORVA_CHECK(dos_entry_end(e, v, "primary"));
    if (mbr_type_is_extended(e.type)) {
      if (container) return invalid("multiple extended MBR containers");
      container = Range{e.start, e.end};
    } else {
      for (const auto& p : primaries)
        if (ranges_overlap(p.start, p.end, e.start, e.end)) return invalid("overlapping MBR primary partitions");
      primaries.push_back({e.start, e.end});
    }
    // The extended container gets a line of its own, under its slot number.
    MORVA_CHECK(dos_line(out, j, e));
  }
  if (primaries.empty() && !container) return invalid("empty MBR is not a partition-table artifact");
  if (!container) return out.take();
  // Done after the loop because a primary can follow the container in the table.
  for (const auto& p : primaries)
    if (ranges_overlap(p.start, p.end, container->start, container->end))
      return invalid("extended container overlaps a primary partition");

  std::unordered_set<std::uint64_t> visited;
  std::vector<Range> logicals;
  // Logical partitions are numbered from 5 however many primary slots are used. The number grows
  // only when a line is written, so an EBR without a logical leaves no gap.
  std::uint64_t n = container->start, number = 5;
  for (std::size_t walked = 0;; ++walked) {
    // Fires at the start of step 4097, so 4096 EBRs are still accepted.
    if (walked == 4096) return invalid("EBR chain exceeds traversal limit");
    // No lower bound is needed: n is the container's start or that start plus a link offset whose
    // addition was checked for overflow.
    if (n >= container->end || visited.contains(n)) return invalid("invalid or cyclic EBR chain");
    visited.insert(n);
    std::uint64_t offset = 0;
    if (__builtin_mul_overflow(n, s, &offset)) return invalid("EBR offset overflow");
    // The EBR must have been captured as a record starting exactly at its own sector.
    const auto* record = record_at(artifact, offset);
    if (!record) return invalid("missing EBR record");
    const Bytes& ebr = record->data;
    if (ebr.size() < s || ebr.size() < 512 || !mbr_signature_valid(ebr)) return invalid("invalid EBR record");
    auto slot = [&](std::size_t i) {
      return std::span<const std::uint8_t>(ebr).subspan(kMbrEntryOffset + kMbrEntrySize * i, kMbrEntrySize);
    };
    auto logical = MORVA_TRY(dos_entry_parse(slot(0)));
    const auto link = MORVA_TRY(dos_entry_parse(slot(1)));
    // Bytes 478 to 509 are slots 2 and 3, which a chain sector must leave zero.
    if (!all_zero(std::span<const std::uint8_t>(ebr).subspan(478, 32))) return invalid("unsupported EBR partition entries");

    if (logical.used) {
      if (mbr_type_is_extended(logical.type) || logical.type == kGptProtectiveType)
        return invalid("unsupported EBR logical partition type");
      // Rebases in place, and has to come before dos_entry_end, which computes the end from start.
      // An EBR at 4096 and a stored start of 2048 give 6144.
      if (__builtin_add_overflow(n, logical.start, &logical.start)) return invalid("logical start overflow");
      MORVA_CHECK(dos_entry_end(logical, v, "logical"));
      bool bad = logical.start <= n || logical.end > container->end;
      for (const auto& r : logicals) bad = bad || ranges_overlap(r.start, r.end, logical.start, logical.end);
      for (const auto& r : primaries) bad = bad || ranges_overlap(r.start, r.end, logical.start, logical.end);
      // visited already includes the current EBR, so the new partition is tested against that
      // sector as well as the earlier ones.
      for (auto ebr_lba : visited) bad = bad || (logical.start <= ebr_lba && ebr_lba < logical.end);
      if (bad) return invalid("invalid or overlapping logical partition");
      logicals.push_back({logical.start, logical.end});
      MORVA_CHECK(dos_line(out, number++, logical));
    }

    if (!link.used) break;
    if (!mbr_type_is_extended(link.type)) return invalid("unsupported EBR link type");
    std::uint64_t next = 0, next_end = 0;
    // Links count from the container's start, unlike logical starts, which count from the current
    // EBR.
    if (__builtin_add_overflow(container->start, link.start, &next)) return invalid("EBR link overflow");
    if (__builtin_add_overflow(next, link.count, &next_end))
      return invalid("EBR link extent overflow");
    if (next >= container->end || next_end > container->end) return invalid("EBR link outside extended container");
    n = next;
  }
  return out.take();
}

// Cross-checks the primary header, both entry arrays, the backup header's signature and the
// protective MBR entry before writing any text. Like the DOS renderer, it relies on records that
// were validated and sorted beforehand.
Result<std::string> render_gpt(const PartitionTableArtifact& artifact, const Bytes& mbr, std::uint64_t s,
                               std::uint64_t image_bytes) {
  const std::uint64_t v = image_bytes / s;
  const auto* primary = record_at(artifact, s);
  if (!primary) return invalid("missing GPT primary header");
  const Bytes& header = primary->data;
  if (header.size() < s || header.size() < 8 || std::memcmp(header.data(), "EFI PART", 8) != 0)
    return invalid("invalid GPT primary header record");
  const std::uint64_t header_size = le_read(header, 12, 4);
  if (header_size < kGptHeaderSizeMin || header_size > s) return invalid("invalid GPT primary header size");
  const std::uint64_t array_lba = le_read(header, 72, 8);
  const std::uint64_t count = le_read(header, 80, 4), size = le_read(header, 84, 4);
  // An entry size of at least 128 keeps the fixed offsets used below in range, as the name field
  // ends at 56 + 72 = 128. The cap on count also means that count * size cannot overflow 64 bits.
  if (array_lba != 2 || count == 0 || count > 131072 || size % 8 != 0 || size < 128)
    return invalid("unsupported GPT partition array layout");
  const std::uint64_t array_bytes = count * size;
  const auto* array = record_at(artifact, 2 * s);
  if (!array) return invalid("missing GPT primary partition array");
  // The record may be longer than the array because it is padded to whole sectors.
  if (array->data.size() < array_bytes) return invalid("truncated GPT primary partition array");
  if (image_bytes < s) return invalid("GPT image is too small");
  const auto* backup = record_at(artifact, image_bytes - s);
  if (!backup) return invalid("missing GPT backup header record");
  if (backup->data.size() < 8 || std::memcmp(backup->data.data(), "EFI PART", 8) != 0)
    return invalid("invalid GPT backup header record");
  // Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes, which is 32 sectors of
  // 512 or 4 of 4096.
  const std::uint64_t a = (array_bytes + s - 1) / s;
  // Keeps v - 1 - a from wrapping below zero.
  if (a >= v) return invalid("GPT backup array is outside image");
  std::uint64_t backup_offset = 0;
  // The backup array must end right before the backup header in the last sector. With v = 2048 and
  // a = 32 it starts at LBA 2015.
  if (__builtin_mul_overflow(v - 1 - a, s, &backup_offset)) return invalid("GPT backup array offset overflow");
  const auto* backup_array = record_at(artifact, backup_offset);
  if (!backup_array) return invalid("missing GPT backup partition array record");
  // The size test guards std::equal, which is given no end for the second range. Padding after
  // array_bytes is not compared.
  if (backup_array->data.size() < array_bytes ||
      !std::equal(array->data.begin(), array->data.begin() + static_cast<std::ptrdiff_t>(array_bytes),
                  backup_array->data.begin()))
    return invalid("GPT backup array differs from primary array");
  std::optional<std::size_t> protective;
  for (std::size_t i = 0; i < 4 && !protective; ++i)
    if (mbr[kMbrEntryOffset + kMbrEntrySize * i + 4] == kGptProtectiveType) protective = i;
  if (!protective) return invalid("missing protective MBR entry");
  auto pf = mbr_entry_fields(std::span<const std::uint8_t>(mbr).subspan(kMbrEntryOffset + kMbrEntrySize * *protective, 16));
  // The entry must cover everything after LBA 0: 2047 sectors for an image of 2048. Larger counts
  // than the 32-bit field can hold are capped at 0xFFFFFFFF.
  if (pf.first_lba != 1 || pf.sector_count != std::min<std::uint64_t>(v - 1, 0xFFFFFFFF))
    return invalid("protective MBR size disagrees with image size");

  SfdiskText out;
  out << "label: gpt";
  MORVA_CHECK(out.end_line());
  out << "label-id: " << gpt_guid_text(std::span(header).subspan(56, 16));
  MORVA_CHECK(out.end_line());
  out << "unit: sectors";
  MORVA_CHECK(out.end_line());
  out << "first-lba: " << le_read(header, 40, 8);
  MORVA_CHECK(out.end_line());
  out << "last-lba: " << le_read(header, 48, 8);
  MORVA_CHECK(out.end_line());
  out << "sector-size: " << s;
  MORVA_CHECK(out.end_line());
  out << "table-length: " << count;
  MORVA_CHECK(out.end_line());
  out << "grain: " << s;
  MORVA_CHECK(out.end_line());
  MORVA_CHECK(out.end_line());

  for (std::uint64_t j = 1; j <= count; ++j) {
    auto entry = std::span<const std::uint8_t>(array->data).subspan((j - 1) * size, size);
    // A zero type GUID marks an unused entry. It is skipped without looking at its other fields,
    // and the numbers of later entries do not shift.
    if (all_zero(entry.first(16))) continue;
    const std::uint64_t first = le_read(entry, 32, 8), last = le_read(entry, 40, 8);
    // last is inclusive, so the size is last - first + 1. The second test refuses the one
    // difference for which that sum would wrap to 0.
    if (last < first || (last - first) == ~0ull) return invalid("invalid GPT partition extent");
    auto attrs = MORVA_TRY(gpt_attributes_text(le_read(entry, 48, 8)));
    auto name = MORVA_TRY(gpt_name_text(entry.subspan(56, 72)));
    // An entry from 2048 to 4095 is written with size=2048.
    out << "image" << j << " : start=" << first << ", size=" << (last - first + 1)
        << ", type=" << gpt_guid_text(entry.first(16)) << ", uuid=" << gpt_guid_text(entry.subspan(16, 16));
    // The name can go between quotes as it is, because gpt_name_text has escaped quotes and
    // backslashes.
    if (!name.empty()) out << ", name=\"" << name << "\"";
    if (!attrs.empty()) out << ", attrs=\"" << attrs << "\"";
    MORVA_CHECK(out.end_line());
  }
  return out.take();
}

}  // namespace

// Checks order, alignment and limits in one pass, and sets up what record_at and the renderers
// depend on. An empty list is an error.
Status partition_table_records_validate(std::uint64_t s, std::uint64_t image_bytes,
                                        std::span<const PartitionTableRecord> records) {
  if (s != 512 && s != 4096) return invalid("unsupported partition-table sector size");
  if (records.empty() || records.size() > kPartitionTableRecordsMax)
    return invalid("invalid partition-table record count");
  std::uint64_t previous_end = 0, total = 0;
  for (const auto& r : records) {
    const std::uint64_t length = r.data.size();
    if (length == 0 || r.offset % s != 0 || length % s != 0) return invalid("partition-table record is empty or unaligned");
    std::uint64_t end = 0;
    if (__builtin_add_overflow(r.offset, length, &end)) return invalid("partition-table record range overflow");
    // Comparing with the previous end proves both order and separation. Since records are not
    // empty, a repeated offset fails here too, while records that touch are allowed.
    if (r.offset < previous_end) return invalid("partition-table records are unsorted or overlap");
    if (end > image_bytes) return invalid("partition-table record extends beyond image");
    total += length;
    // Tested after each record, so the sum stops growing as soon as it passes the limit.
    if (total > kPartitionTableBytesMax) return invalid("partition-table artifact exceeds size limit");
    previous_end = end;
  }
  return {};
}

// Both array records are filled from the same padded entries, so the primary and backup copies
// agree as render_gpt requires.
Result<PartitionTableArtifact> gpt_table_records_collect(const CompactGptPlan& plan, std::uint64_t s) {
  PartitionTableArtifact artifact;
  artifact.logical_sector_bytes = static_cast<std::uint32_t>(s);
  artifact.records.push_back({plan.mbr, 0});
  artifact.records.push_back({plan.primary_header, s});
  artifact.records.push_back({plan.source.entries_padded, 2 * s});
  artifact.records.push_back({plan.source.entries_padded, plan.backup_array_lba * s});
  artifact.records.push_back({plan.backup_header, plan.target_bytes - s});
  sort_by_offset(artifact.records);
  // Also confirms that s is 512 or 4096, and so that the narrowing to 32 bits above lost nothing.
  MORVA_CHECK(partition_table_records_validate(s, plan.target_bytes, artifact.records));
  return artifact;
}

// Performs no validation and cannot report an error; the records are checked when the text is
// built.
PartitionTableArtifact mbr_table_records(const MbrLayout& layout, std::uint32_t sector_bytes) {
  PartitionTableArtifact artifact;
  artifact.logical_sector_bytes = sector_bytes;
  // The member order differs: here the data comes first, in MbrRecord the offset does.
  for (const auto& r : layout.records) artifact.records.push_back({r.data, r.offset});
  sort_by_offset(artifact.records);
  return artifact;
}

Result<std::string> partition_table_artifact_build(const PartitionTableArtifact& artifact, std::uint64_t image_bytes) {
  const std::uint64_t s = artifact.logical_sector_bytes;
  // Must come first: it proves that s is 512 or 4096 before s is used as a divisor, and that the
  // records are sorted before record_at searches them.
  MORVA_CHECK(partition_table_records_validate(s, image_bytes, artifact.records));
  if (image_bytes % s != 0) return invalid("image size is not sector aligned");
  const auto* mbr = record_at(artifact, 0);
  if (!mbr || mbr->data.size() < s) return invalid("artifact has no complete MBR sector");
  if (!mbr_signature_valid(mbr->data)) return invalid("artifact MBR signature is invalid");
  bool gpt = false;
  // Byte 4 of a slot is its type. One 0xEE in any of the four slots selects the GPT renderer, even
  // beside other entries.
  for (std::size_t i = 0; i < 4; ++i) gpt |= mbr->data[kMbrEntryOffset + kMbrEntrySize * i + 4] == kGptProtectiveType;
  if (gpt) return render_gpt(artifact, mbr->data, s, image_bytes);
  return render_dos(artifact, mbr->data, s, image_bytes / s);
}

std::string gpt_guid_text(std::span<const std::uint8_t> g) {
  // The first three groups are stored little-endian and the rest in written order, so stored bytes
  // 28 73 2A C1 print as C12A7328. The span must hold 16 bytes.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    std::uint8_t b = g[kOrder[i]];
    text.push_back(kHexUpper[b >> 4]);
    text.push_back(kHexUpper[b & 15]);
  }
  return text;
}

// Gives an empty string when no bit is set, and the caller then leaves out the attrs field. Bits 0
// and 63 together give "RequiredPartition GUID:63".
Result<std::string> gpt_attributes_text(std::uint64_t attributes) {
  // The mask covers bits 3 to 47, which have no word in the output, so they are refused rather
  // than dropped.
  if (attributes & 0x0000FFFFFFFFFFF8ull) return invalid("unsupported reserved GPT attribute bits");
  std::vector<std::string> words;
  if (attributes & 1) words.emplace_back("RequiredPartition");
  if (attributes & 2) words.emplace_back("NoBlockIOProtocol");
  if (attributes & 4) words.emplace_back("LegacyBIOSBootable");
  if (attributes >> 48) {
    std::string guid = "GUID:";
    bool first = true;
    // Bits 48 to 63 are listed by number in one word: bits 60 and 63 give "GUID:60,63".
    for (int bit = 48; bit < 64; ++bit) {
      if (!((attributes >> bit) & 1)) continue;
      if (!first) guid.push_back(',');
      guid += std::to_string(bit);
      first = false;
    }
    words.push_back(std::move(guid));
  }
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text.push_back(' ');
    text += w;
  }
  return text;
}

// Works in three steps: it collects UTF-16 units up to the terminator, converts them to UTF-8,
// then escapes bytes. A field of 36 units with no terminator is accepted.
Result<std::string> gpt_name_text(std::span<const std::uint8_t> field) {
  std::vector<std::uint16_t> units;
  bool ended = false;
  for (std::size_t i = 0; i + 1 < field.size() && i < 72; i += 2) {
    auto unit = static_cast<std::uint16_t>(field[i] | field[i + 1] << 8);
    // Data behind the terminator would be lost in the text, so it is an error.
    if (ended) {
      if (unit != 0) return invalid("nonzero data after GPT name terminator");
      continue;
    }
    if (unit == 0) {
      ended = true;
      continue;
    }
    units.push_back(unit);
  }
  std::string utf8;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return invalid("invalid UTF-16 GPT partition name");
      // Joins a surrogate pair, and ++i consumes its second half: D83D DE00 becomes 0x1F600. The
      // test above has ensured that this second unit exists and is in range.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A low surrogate here has no high one before it, since valid pairs were consumed together.
      return invalid("invalid UTF-16 GPT partition name");
    }
    utf8_append(utf8, cp);
  }
  std::string text;
  // Escaping works on UTF-8 bytes, not characters, so U+00E9 becomes \xc3\xa9. The unsigned type
  // matters: as negative chars, bytes from 0x80 up would be caught by the wrong comparison.
  for (unsigned char c : utf8) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '$' || c == '\\' || c == '`') {
      text += "\\x";
      text += hex2(c);
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
  return text;
}

// Appends to the full name instead of replacing the extension, so disk.img gives disk.img.sfdisk.
std::filesystem::path sfdisk_reference_path(const std::filesystem::path& image_path) {
  return std::filesystem::path(image_path.native() + ".sfdisk");
}

}  // namespace morva::disk
