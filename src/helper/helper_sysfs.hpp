// Small readers of the kernel's text files (sysfs attributes, /proc tables)
// with their size bounds, and the shared grammar of device numbers, hex ids
// and escaped mount paths.
//
// Three readers differ only in their bound and their failure texts:
// sysfs/proc attributes (4 KiB), the inventory's protection metadata (4 MiB)
// and the block-device layer's kernel metadata (1 MiB).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace morva::helper {

// Reads `fd` to its end, keeping at most `limit` bytes: `exceeded` when there
// were more (reading stops there). Closes `fd` on every path.
struct BoundedBytes {
  std::string bytes;
  bool exceeded = false;
};
Result<BoundedBytes> fd_read_bounded(int fd, size_t limit);

// The whole file as UTF-8 text; more than `limit` bytes fails with
// "sysfs/proc file exceeded its read limit", bytes that are not UTF-8 with
// an invalid-data error. Reads at most limit + 1 bytes.
Result<std::string> bounded_text_file_read(const std::string& path, size_t limit);

// A trimmed attribute (at most 4,096 bytes); nullopt when missing, unreadable,
// too long, not UTF-8 or blank.
std::optional<std::string> sysfs_attribute_read(const std::string& path);
// The same without the size bound (sysfs files are small): the whole file
// trimmed, nullopt when unreadable or blank.
std::optional<std::string> sysfs_text_read_optional(const std::string& path);

// /proc/self/mountinfo and /proc/swaps for the inventory: at most 4 MiB
// ("Linux protection metadata exceeds limit" / "Linux protection metadata is
// not UTF-8").
Result<std::string> linux_metadata_file_read(const std::string& path);
// The same for the block-device layer: at most 1 MiB ("kernel protection
// metadata exceeded its bound; refusing disk access" / "kernel protection
// metadata is not valid UTF-8; refusing disk access", kind other).
Result<std::string> kernel_metadata_read(const std::string& path);

std::string trim(std::string_view text);
std::vector<std::string> split_whitespace(std::string_view text);

// An optional "+" then one or more decimal digits, no overflow.
std::optional<uint32_t> parse_u32_decimal(std::string_view text);
// An optional "+" then one or more hexadecimal digits, at most 0xFFFF.
std::optional<uint16_t> parse_u16_hex(std::string_view text);
// "major:minor" with both parts unsigned 32-bit decimal numbers.
bool majmin_is_valid(std::string_view text);
// "major:minor" of a device number.
std::string device_number_text(dev_t dev);

// Undoes the kernel's escapes in mount paths ("\040", "\011", "\012",
// "\134"); nullopt for any other escape or a result that is not UTF-8.
std::optional<std::string> mount_path_unescape(std::string_view text);

// The names in a directory other than "." and ".."; a failure to open it
// carries the system error and the path.
Result<std::vector<std::string>> list_dir(const std::string& path);

// Canonical path (links resolved), or the system error.
Result<std::string> canonical_path(const std::string& path);
bool path_exists_nofollow(const std::string& path);

}  // namespace morva::helper
