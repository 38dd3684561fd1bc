/*
 * Turns the raw superblock of an ext4 volume into fields and decides from them whether the volume
 * may be written. The reader fetches the bytes through the device and hands them to the parser;
 * the check then works on the parsed struct alone and returns the first refusal it meets, so the
 * order of its tests decides which message a volume with several problems gets. The path functions
 * need no volume: one applies the rules to the text, the other only cuts it at the last slash.
 */
#include "workspace/ext4_preflight.hpp"

#include <cstdio>

#include "ext4_reader/ext4_reader.hpp"

namespace morva::workspace {
namespace {

constexpr std::uint64_t kSuperblockOffset = 1024;
constexpr std::size_t kSuperblockBytes = 1024;

using ext4_reader::kIncompat64Bit;
using ext4_reader::kIncompatEncrypt;
using ext4_reader::kIncompatExtents;
using ext4_reader::kIncompatRecovery;
using ext4_reader::le16;
using ext4_reader::le32;

std::string hex(std::uint32_t bits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", bits);
  return text;
}

std::unexpected<Ext4PreflightFailure> refuse(Ext4PreflightFailure::Kind kind, std::string message) {
  return std::unexpected(Ext4PreflightFailure{kind, std::move(message)});
}

std::unexpected<Error> path_rule(const char* message) { return fail(ErrorKind::InvalidInput, message); }

}  // namespace

// Offsets count from the start of the span, not of the partition. The length test comes first
// because the fields read below reach as far as byte 340.
Ext4Result<Ext4Superblock> ext4_superblock_parse(std::span<const std::uint8_t> b) {
  if (b.size() < kSuperblockBytes) return std::unexpected(ext4_corrupt_error("superblock is truncated"));
  if (le16(b, 56) != 0xEF53) return std::unexpected(ext4_corrupt_error("superblock magic is invalid"));
  Ext4Superblock s;
  s.incompat = le32(b, 96);
  s.ro_compat = le32(b, 100);
  s.compat = le32(b, 92);
  const bool is64 = (s.incompat & kIncompat64Bit) != 0;
  // The upper word counts only with the 64-bit feature: low word 0 and high word 1 then mean 2^32
  // blocks, while without the feature the high word is ignored.
  s.blocks_count = le32(b, 4) | (is64 ? static_cast<std::uint64_t>(le32(b, 336)) << 32 : 0);
  s.first_data_block = le32(b, 20);
  s.log_block_size = le32(b, 24);
  s.blocks_per_group = le32(b, 32);
  s.state = le16(b, 58);
  s.journal_inode = le32(b, 224);
  s.last_orphan = le32(b, 232);
  // Without the 64-bit feature a group descriptor takes 32 bytes, whatever the size field holds.
  s.desc_size = is64 ? le16(b, 254) : 32;
  return s;
}

Ext4Result<Ext4Superblock> ext4_superblock_read(Ext4BlockDevice& device) {
  std::uint8_t bytes[kSuperblockBytes];
  MORVA_EXT4_CHECK(device.read_at(kSuperblockOffset, bytes));
  return ext4_superblock_parse(bytes);
}

std::string Ext4PreflightFailure::display() const {
  const char* name = kind == Kind::UnsupportedFilesystem ? "UnsupportedFilesystem"
                     : kind == Kind::EncryptedFilesystem ? "EncryptedFilesystem"
                                                         : "FilesystemNotClean";
  return std::string(name) + "(\"" + message + "\")";
}

std::expected<void, Ext4PreflightFailure> ext4_write_preflight_check(const Ext4Superblock& s, std::uint64_t device_bytes,
                                                                     bool recovery_allowed) {
  using Kind = Ext4PreflightFailure::Kind;
  // 1024 << 54 is already 2^64: every larger shift overflows.
  std::uint64_t fs_bytes = 0;
  // The shift is tested first because the operands run left to right and an oversized shift is
  // undefined. With log_block_size 2 a block has 4096 bytes, so 1000 blocks need a device of at
  // least 4096000 bytes.
  if (s.log_block_size > 53 || __builtin_mul_overflow(s.blocks_count, std::uint64_t{1024} << s.log_block_size, &fs_bytes) ||
      fs_bytes > device_bytes)
    return refuse(Kind::UnsupportedFilesystem,
                  "invalid ext4 geometry: corrupt: superblock: blocks_count makes the filesystem larger than the device");
  // A first data block at or past the end gives 0 instead of wrapping to a huge unsigned number.
  const std::uint64_t data_blocks = s.blocks_count > s.first_data_block ? s.blocks_count - s.first_data_block : 0;
  // Zero blocks per group would divide by zero; 1 gives the highest group count, so the size limit
  // below judges the worst case.
  const std::uint64_t per_group = s.blocks_per_group == 0 ? 1 : s.blocks_per_group;
  // Rounds up: 100000 blocks at 32768 per group are 3 full groups with 1696 blocks left over, so 4
  // groups.
  const std::uint64_t groups = data_blocks / per_group + (data_blocks % per_group != 0 ? 1 : 0);
  std::uint64_t table = 0;
  if (__builtin_mul_overflow(groups, static_cast<std::uint64_t>(s.desc_size), &table))
    return refuse(Kind::UnsupportedFilesystem, "ext4 group descriptor table size overflows");
  // With 32-byte descriptors the limit is reached at 524288 groups; one group more is refused.
  if (table > kExt4GdtPreflightLimit)
    return refuse(Kind::UnsupportedFilesystem, "ext4 group descriptor table exceeds the " +
                                                   std::to_string(kExt4GdtPreflightLimit) + "-byte preflight limit");
  if (s.incompat & kIncompatEncrypt)
    return refuse(Kind::EncryptedFilesystem, "ext4 fscrypt feature is enabled; encrypted paths are never opened");
  // The state must be exactly 1, so a further bit set beside it counts as unclean too. Allowing
  // recovery skips these three conditions together but none of the other tests.
  if (!recovery_allowed && (s.state != 1 || s.last_orphan != 0 || (s.incompat & kIncompatRecovery)))
    return refuse(Kind::FilesystemNotClean, "filesystem state or journal requires recovery");
  if (!(s.incompat & kIncompatExtents))
    return refuse(Kind::UnsupportedFilesystem, "only clean ext4 volumes with extents are supported");
  // Both bits of this mask are also in the supported mask, so the last test would let them
  // through; they are refused only here.
  if (const std::uint32_t bits = s.incompat & kExt4IncompatWriteBreaking)
    return refuse(Kind::UnsupportedFilesystem, "filesystem has unsupported write-breaking incompat features " + hex(bits));
  // Reports just the bits outside the mask: 0x47F leaves 0x4.
  if (const std::uint32_t bits = s.ro_compat & ~kExt4RoCompatSupported)
    return refuse(Kind::UnsupportedFilesystem, "filesystem has unmaintained read-only-compatible features " + hex(bits));
  if (const std::uint32_t bits = s.incompat & ~kExt4IncompatSupported)
    return refuse(Kind::UnsupportedFilesystem,
                  "unsupported filesystem features: unsupported INCOMPAT features: " + hex(bits));
  return {};
}

Status ext4_edit_file_path_validate(std::string_view path) {
  // The length is tested before front and back, which must not be called on an empty view. A lone
  // "/" is too short to name a file.
  if (path.size() < 2 || path.size() > 4096 || path.front() != '/' || path.back() == '/' ||
      path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return path_rule("file path must be a bounded absolute ext4 path to a file");
  std::size_t at = 1;
  // For "/a/b" the components start at 1 and 3, then 5 lies past the size of 4 and ends the loop.
  // A doubled slash shows up as an empty component.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(at, end - at);
    if (component.empty() || component.size() > 255 || component == "." || component == "..")
      return path_rule("file path contains an empty, dot, or oversized component");
    at = end + 1;
  }
  return {};
}

Result<std::pair<std::string, std::string_view>> ext4_edit_path_split_parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return fail(ErrorKind::InvalidInput, "invalid absolute path");
  // "/etc/hosts" gives "/etc" and "hosts"; for "/hosts" the text before the slash is empty, so the
  // root is put in.
  std::string parent = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  return std::pair<std::string, std::string_view>(std::move(parent), path.substr(slash + 1));
}

}  // namespace morva::workspace
