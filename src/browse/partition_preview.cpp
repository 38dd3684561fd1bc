/*
 * Turns a disk into preview rows and a verdict on its backup GPT. The local worker wraps the held
 * disk in a DiskReader, a HeldDiskStream and a PreviewReader, then partition_preview_common opens
 * the image over a copy of that reader and goes on using the original for its own probes. Copies
 * share one stream position, so the steps here read at absolute offsets and do not rely on where
 * an earlier step stopped. Each partition's name comes from its filesystem kind, is refined by a
 * probe of its bytes, and is then split into filesystem and status. A failed open, disk GUID or
 * probe fails the whole preview, while a failed boundary plan or backup check costs just its own
 * field.
 */
#include "browse/partition_preview.hpp"

#include <cstring>
#include <utility>

#include "browse/disk_reader.hpp"
#include "core/cancellation.hpp"
#include "disk/gpt.hpp"
#include "disk/partition_boundary_plan.hpp"
#include "disk/raw_disk.hpp"

namespace morva::browse {
namespace {

using disk::le_read;

constexpr std::uint64_t kProbeBytes = 4096;
constexpr std::uint64_t kSecondSwapProbeBytes = 65536;
// Inclusive cap on an entry array, checked before the array is read, so that counts taken from the
// disk cannot ask for a huge buffer.
constexpr std::uint64_t kBackupArrayMaxBytes = 16ull << 20;
constexpr const char* kSupported = "Supported for read-only browsing";

auto cancelled_interrupted() { return fail(operation_cancelled_error(ErrorKind::Interrupted, kPreviewCancelled)); }
// A null flag means the preview cannot be cancelled.
bool is_cancelled(const PreviewCancel& cancel) { return cancel && cancel->load(); }
bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

// Goes through the free functions because PreviewReader's own seek takes just an absolute offset,
// while a BrowseStream must also seek from the current position and the end.
class PreviewStream final : public BrowseStream {
 public:
  explicit PreviewStream(PreviewReader reader) : reader_(std::move(reader)) {}
  Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override {
    return preview_reader_seek(reader_, whence, offset);
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return preview_reader_read(reader_, buffer); }

 private:
  PreviewReader reader_;
};

// A held disk as the preview reads it, through the one-sector cache.
class HeldDiskStream final : public BrowseStream {
 public:
  explicit HeldDiskStream(DiskReader reader) : reader_(std::move(reader)) {}
  Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override { return reader_.seek(whence, offset); }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return reader_.read(buffer); }

 private:
  DiskReader reader_;
};

Error truncated() { return Error(ErrorKind::InvalidData, "truncated GPT field"); }

// A little-endian field that must lie inside the buffer.
Result<std::uint64_t> field(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  // Reading the 4-byte field at 88, for example, needs at least 92 bytes.
  if (bytes.size() < at + static_cast<std::size_t>(width)) return std::unexpected(truncated());
  return le_read(bytes, at, width);
}

// LBAs come from the disk and can be any 64-bit value. With 512-byte sectors, LBA 2^55 gives byte
// offset 2^64, which would wrap to 0 and read the wrong sector.
Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return fail(ErrorKind::InvalidData, "GPT backup header offset overflow");
  return out;
}
Result<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return fail(ErrorKind::InvalidData, "GPT backup header offset overflow");
  return out;
}

// Bytes 00 00 01 00 are the little-endian value 0x00010000, GPT revision 1.0.
bool revision_one(std::span<const std::uint8_t> h) {
  return h.size() >= 12 && h[8] == 0 && h[9] == 0 && h[10] == 1 && h[11] == 0;
}

// Adding the remainder test after dividing avoids the overflow that a + b - 1 could cause. 16384 /
// 512 gives 32, and 16385 / 512 gives 33.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

std::unique_ptr<BrowseStream> preview_reader_stream(const PreviewReader& reader) {
  return std::make_unique<PreviewStream>(reader);
}

bool gpt_header_crc_ok(std::span<const std::uint8_t> header) {
  if (header.size() < 20) return false;
  const std::uint64_t size = le_read(header, 12, 4);
  // The declared size must be checked before it is used as the end of the copy below.
  if (size < 92 || size > header.size()) return false;
  // Works on a copy because the CRC field has to be zeroed, while the stored value and the
  // caller's bytes are still needed.
  disk::Bytes copy(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(size));
  std::memset(copy.data() + 16, 0, 4);
  return disk::gpt_crc32(copy) == le_read(header, 16, 4);
}

// The order of the tests matters. The specific ext prefixes come before the plain "ext" test,
// which returns the reason whole, and "NTFS volume" comes before the dirty and recovery test, so a
// dirty NTFS volume is still named NTFS. The reason "ext4: foo" becomes "ext4 (unsupported: foo)",
// a form that preview_filesystem_status takes apart again.
std::string preview_filesystem_name(const FilesystemKind& kind) {
  if (auto name = filesystem_tag_name(kind.tag)) return *name;
  const std::string& r = kind.reason;
  if (r == "LUKS" || r == "exFAT" || r == "BitLocker") return r;
  if (starts_with(r, "ext4: ")) return "ext4 (unsupported: " + r.substr(6) + ")";
  if (r == "ext2/ext3" || starts_with(r, "ext filesystem:")) return "ext2/ext3";
  if (starts_with(r, "NTFS volume")) return "NTFS";
  if (starts_with(r, "ext")) return r;
  if (r == "unrecognized filesystem") return "Unknown";
  if (r.find("dirty") != std::string::npos || r.find("recovery") != std::string::npos) return r;
  return "Unknown";
}

Result<std::string> preview_filesystem_probe(PreviewReader& reader, std::uint64_t offset, std::uint64_t length,
                                             const std::string& current) {
  // A partition shorter than 4096 bytes is read only to its end, so each signature test below
  // first checks that n covers the bytes it compares.
  const auto n = static_cast<std::size_t>(std::min(length, kProbeBytes));
  const disk::Bytes head = MORVA_TRY(preview_reader_read_at(reader, offset, n));
  // These three signatures override whatever name was passed in, even a recognized filesystem.
  if (n >= 6 && std::memcmp(head.data(), "LUKS\xBA\xBE", 6) == 0) return std::string("LUKS");
  if (n >= 11 && std::memcmp(head.data() + 3, "-FVE-FS-", 8) == 0) return std::string("BitLocker");
  // The swap signature fills the last 10 bytes of the first page, here bytes 4086 to 4095.
  if (n == kProbeBytes && std::memcmp(head.data() + kProbeBytes - 10, "SWAPSPACE2", 10) == 0)
    return std::string("swap");
  // The larger read is made only when nothing else has named the partition.
  if (current == "Unknown" && length > kProbeBytes) {
    const auto m = static_cast<std::size_t>(std::min(length, kSecondSwapProbeBytes));
    const disk::Bytes more = MORVA_TRY(preview_reader_read_at(reader, offset, m));
    // Tries the ends of 8, 16 and 64 KiB pages. A partition of 12288 bytes is long enough just for
    // the first, where the signature would be at bytes 8182 to 8191.
    for (std::size_t end : {std::size_t{8192}, std::size_t{16384}, std::size_t{65536}})
      if (m >= end && std::memcmp(more.data() + end - 10, "SWAPSPACE2", 10) == 0) return std::string("swap");
  }
  return current;
}

std::pair<std::string, std::string> preview_filesystem_status(const FilesystemKind& kind, const std::string& name) {
  // Decided by the kind before the name is looked at, so the probed name has no effect here.
  if (kind.tag == FilesystemKind::Tag::Ext4NeedsRecovery) return {"ext4*", "Journal recovery required"};
  // Must stay equal to the prefix that preview_filesystem_name builds, or these rows fall through
  // to the generic status at the end.
  static constexpr std::string_view kExtUnsupported = "ext4 (unsupported: ";
  if (starts_with(name, kExtUnsupported)) {
    std::string reason = name.substr(kExtUnsupported.size());
    while (!reason.empty() && reason.back() == ')') reason.pop_back();
    return {"ext4", "Unsupported for read-only browsing: " + reason};
  }
  // A dirty NTFS volume is named NTFS but cannot be browsed; the row says why.
  if (kind.tag == FilesystemKind::Tag::Unsupported && name == "NTFS")
    return {name, "Unsupported for read-only browsing: " + kind.reason};
  // Tests the probed name, not the kind, so a partition whose first bytes carry a LUKS or
  // BitLocker signature is not shown as supported.
  if (name == "NTFS" || name == "ext4" || name == "FAT32") return {name, kSupported};
  return {name, "Unsupported for read-only browsing: " + name};
}

std::string preview_partition_device_name(const std::string& disk_path, std::uint32_t number) {
  const std::string n = std::to_string(number);
  // Tested before the digit rule, since these paths end in a digit too. PhysicalDrive2 with
  // partition 1 ends in "PhysicalDrive2:Partition1", /dev/nvme0n1 gives /dev/nvme0n1p1, and
  // /dev/sda gives /dev/sda1.
  if (starts_with(disk_path, "\\\\.\\PhysicalDrive")) return disk_path + ":Partition" + n;
  if (!disk_path.empty() && disk_path.back() >= '0' && disk_path.back() <= '9') return disk_path + "p" + n;
  return disk_path + n;
}

Result<std::string> preview_gpt_disk_guid(PreviewReader& reader, std::uint32_t sector_bytes) {
  // The primary header is in LBA 1, so its byte offset equals the sector size. The GUID takes
  // bytes 56 to 71, hence the minimum of 72.
  const disk::Bytes header = MORVA_TRY(preview_reader_read_at(reader, sector_bytes, sector_bytes));
  if (header.size() < 72 || std::memcmp(header.data(), "EFI PART", 8) != 0)
    return fail(ErrorKind::InvalidData, "GPT primary header unavailable");
  return guid_text(std::span<const std::uint8_t>(header).subspan(56, 16));
}

// Judges the sector at LBA c as the backup of `primary`. The tests run from cheap to costly:
// signature, header CRCs, layout, entry arrays, then equality. The first that fails decides the
// status. Read errors and offset overflows are returned as errors, not as a status. The sector
// size s must not be zero.
Result<GptBackupStatus> gpt_backup_header_check(PreviewReader& reader, std::uint32_t s, std::uint64_t length,
                                                std::span<const std::uint8_t> primary, std::uint64_t c) {
  using S = GptBackupStatus;
  const std::uint64_t total = length / s;
  const disk::Bytes cand = MORVA_TRY(preview_reader_read_at(reader, MORVA_TRY(checked_mul(c, s)), s));
  if (std::memcmp(cand.data(), "EFI PART", 8) != 0) return S::Missing;
  // Once both pass, each header is known to hold at least 92 bytes, so the field reads and
  // comparisons below stay inside the buffers.
  if (!gpt_header_crc_ok(cand) || !gpt_header_crc_ok(primary)) return S::Corrupted;

  const std::uint64_t count = MORVA_TRY(field(cand, 80, 4));
  const std::uint64_t size = MORVA_TRY(field(cand, 84, 4));
  const std::uint64_t array_lba = MORVA_TRY(field(cand, 72, 8));
  const std::uint64_t last_usable = MORVA_TRY(field(cand, 48, 8));
  const std::uint64_t reserved = MORVA_TRY(field(cand, 20, 4));
  const std::uint64_t own = MORVA_TRY(field(cand, 24, 8));
  const std::uint64_t alternate = MORVA_TRY(field(cand, 32, 8));
  const std::uint64_t p_reserved = MORVA_TRY(field(primary, 20, 4));
  const std::uint64_t p_alternate = MORVA_TRY(field(primary, 32, 8));
  const std::uint64_t array_bytes = MORVA_TRY(checked_mul(count, size));
  bool malformed = count == 0 || size < 128 || size % 8 != 0 || array_bytes > kBackupArrayMaxBytes || array_lba < 2;
  if (!malformed) {
    // The array must end exactly where the backup header begins. With 512-byte sectors and c =
    // 999, 128 entries of 128 bytes take 32 sectors, so the array must start at LBA 967 and the
    // last usable LBA must be below 967.
    const std::uint64_t array_end = MORVA_TRY(checked_add(array_lba, ceil_div(array_bytes, s)));  // one past
    malformed = array_end != c || array_end > total || last_usable >= array_lba;
  }
  // The two headers must point at each other: the backup at LBA 1 and the primary at c. An intact
  // header that the primary does not point to is therefore a Mismatch.
  malformed = malformed || !revision_one(cand) || reserved != 0 || own != c || alternate != 1 ||
              !revision_one(primary) || p_reserved != 0 || p_alternate != c;
  if (malformed) return S::Mismatch;

  const disk::Bytes cand_array = MORVA_TRY(
      preview_reader_read_at(reader, MORVA_TRY(checked_mul(array_lba, s)), static_cast<std::size_t>(array_bytes)));
  if (disk::gpt_crc32(cand_array) != MORVA_TRY(field(cand, 88, 4))) return S::Corrupted;

  const std::uint64_t p_count = MORVA_TRY(field(primary, 80, 4));
  const std::uint64_t p_size = MORVA_TRY(field(primary, 84, 4));
  const std::uint64_t p_array_lba = MORVA_TRY(field(primary, 72, 8));
  const std::uint64_t p_first_usable = MORVA_TRY(field(primary, 40, 8));
  const std::uint64_t p_array_bytes = MORVA_TRY(checked_mul(p_count, p_size));
  // A bad layout in the primary counts as Corrupted, whereas the same finding in the candidate
  // above is a Mismatch.
  if (p_count == 0 || p_size < 128 || p_size % 8 != 0 || p_array_bytes == 0 || p_array_bytes > kBackupArrayMaxBytes ||
      p_array_lba < 2)
    return S::Corrupted;
  const std::uint64_t p_array_end = MORVA_TRY(checked_add(p_array_lba, ceil_div(p_array_bytes, s)));
  // The primary array must end before the usable area. Starting at LBA 2 with 32 sectors it ends
  // at 34, so the first usable LBA must be 34 or more.
  if (p_array_end > total || p_array_end > p_first_usable) return S::Corrupted;
  const disk::Bytes p_array = MORVA_TRY(preview_reader_read_at(reader, MORVA_TRY(checked_mul(p_array_lba, s)),
                                                                static_cast<std::size_t>(p_array_bytes)));
  if (disk::gpt_crc32(p_array) != MORVA_TRY(field(primary, 88, 4))) return S::Corrupted;

  // Own LBA, alternate LBA, array LBA and header CRC are left out because they differ between a
  // correct primary and its backup.
  const bool same = std::memcmp(cand.data() + 8, primary.data() + 8, 4) == 0 &&          // revision
                    MORVA_TRY(field(cand, 12, 4)) == MORVA_TRY(field(primary, 12, 4)) &&  // header size
                    reserved == p_reserved &&
                    MORVA_TRY(field(cand, 40, 8)) == p_first_usable && last_usable == MORVA_TRY(field(primary, 48, 8)) &&
                    std::memcmp(cand.data() + 56, primary.data() + 56, 16) == 0 &&  // disk GUID
                    count == p_count && size == p_size &&
                    MORVA_TRY(field(cand, 88, 4)) == MORVA_TRY(field(primary, 88, 4)) && cand_array == p_array;
  return same ? S::Valid : S::Mismatch;
}

Result<GptBackupStatus> preview_gpt_backup_status(PreviewReader& reader, std::uint32_t s, std::uint64_t length) {
  using S = GptBackupStatus;
  // The zero test comes first because the modulo would otherwise divide by zero. Two whole sectors
  // are the least that can hold LBA 1.
  if (s == 0 || length < 2ull * s || length % s != 0) return S::Unchecked;
  const std::uint64_t last = length / s - 1;
  const disk::Bytes primary = MORVA_TRY(preview_reader_read_at(reader, s, s));
  const disk::Bytes tail = MORVA_TRY(preview_reader_read_at(reader, last * s, s));
  // A signature in the last sector settles the matter, and the primary's alternate LBA is then not
  // tried, whatever the verdict.
  if (std::memcmp(tail.data(), "EFI PART", 8) == 0) return gpt_backup_header_check(reader, s, length, primary, last);
  if (primary.size() < 40) return std::unexpected(truncated());
  const std::uint64_t alternate = le_read(primary, 32, 8);
  // An alternate equal to `last` was just found to have no signature, and a larger one lies beyond
  // the disk.
  if (alternate >= last) return S::Missing;
  auto at_alternate = gpt_backup_header_check(reader, s, length, primary, alternate);
  if (!at_alternate) return S::Unchecked;
  switch (*at_alternate) {
    // A full match here means the backup is good but space follows it. If a 1000-sector layout
    // sits on a 2000-sector disk, the alternate is 999 while the last sector is 1999.
    case S::Valid: return S::NotAtEnd;
    case S::NotAtEnd:
    case S::Missing: return S::Missing;
    default: return *at_alternate;
  }
}

Result<PartitionPreview> partition_preview_common(PreviewReader& reader, const std::string& disk_path,
                                                  std::uint64_t length, std::uint32_t sector_bytes,
                                                  const PreviewCancel& cancel) {
  OpenedImage opened = MORVA_TRY(image_browser_open(preview_reader_stream(reader), length, sector_bytes));
  // Checked before any partition is probed, since each one costs at least one read. Exactly 4096
  // partitions still pass.
  if (opened.partitions.size() > kPreviewPartitionLimit)
    return fail(ErrorKind::InvalidData, "partition count exceeds preview limit");
  PartitionPreview preview;
  if (auto plan = disk::partition_boundary_plan_preview(reader, length, sector_bytes)) preview.planned_copy_end = plan->copy_bytes;
  switch (opened.table_kind) {
    case TableKind::None: preview.table_kind = PreviewTableKind::None; break;
    case TableKind::Mbr: preview.table_kind = PreviewTableKind::Mbr; break;
    case TableKind::Gpt: {
      preview.table_kind = PreviewTableKind::Gpt;
      preview.gpt_disk_guid = MORVA_TRY(preview_gpt_disk_guid(reader, opened.sector_bytes));
      auto backup = preview_gpt_backup_status(reader, opened.sector_bytes, length);
      // A failed check still sets the field, because an empty one means the disk is not GPT.
      preview.gpt_backup = backup ? *backup : GptBackupStatus::Unchecked;
      break;
    }
  }
  if (preview.table_kind == PreviewTableKind::None) return preview;
  for (const auto& p : opened.partitions) {
    if (is_cancelled(cancel)) return cancelled_interrupted();
    const std::string name = preview_filesystem_name(p.filesystem);
    const std::string probed = MORVA_TRY(preview_filesystem_probe(reader, p.offset_bytes, p.length_bytes, name));
    auto [filesystem, status] = preview_filesystem_status(p.filesystem, probed);
    PreviewPartition row;
    row.device_name = preview_partition_device_name(disk_path, p.number);
    row.filesystem = std::move(filesystem);
    row.status = std::move(status);
    row.name = p.name;
    row.number = p.number;
    row.length_bytes = p.length_bytes;
    preview.partitions.push_back(std::move(row));
  }
  // Catches a cancel raised after the last probe, and one whose error was absorbed by the boundary
  // plan or the backup check.
  if (is_cancelled(cancel)) return cancelled_interrupted();
  return preview;
}

namespace {

Result<PartitionPreview> local_preview(const disk::LocalDisk& disk, const PreviewCancel& cancel) {
  if (is_cancelled(cancel)) return cancelled_interrupted();
  disk::RawDisk held = MORVA_TRY(disk::raw_disk_open(disk, false, false));
  if (held.identity.empty()) return fail(ErrorKind::PermissionDenied, "disk identity is unknown");
  if (is_cancelled(cancel)) return cancelled_interrupted();
  // Copied out now because `held` is moved into the DiskReader below.
  const std::uint64_t capacity = held.capacity_bytes;
  const std::uint32_t sector = held.logical_sector_bytes;
  const std::string path = held.path;
  DiskReader disk_reader = MORVA_TRY(DiskReader::make(std::move(held)));
  PreviewReader reader(std::make_unique<HeldDiskStream>(std::move(disk_reader)), cancel);
  return partition_preview_common(reader, path, capacity, sector, cancel);
}

}  // namespace

void partition_preview_local_run(disk::LocalDisk disk, std::string key, PreviewCancel cancel,
                                 Sender<PreviewReply> reply) {
  // Failures travel inside the reply, so the receiver gets its keyed answer on success and on
  // error alike.
  auto result = local_preview(disk, cancel);
  reply.send(PreviewReply{std::move(key), std::move(result)});
}

void partition_preview_cleared_run(std::string key, Sender<PreviewReply> reply) {
  // Reads no disk, and answers with the same error kind as a cancelled preview.
  reply.send(PreviewReply{std::move(key), fail(operation_cancelled_error(ErrorKind::Interrupted, "preview cleared"))});
}

}  // namespace morva::browse
