// The checks made before an ext4 volume is opened for writing, and again
// after a change: the volume check on the superblock (size and geometry,
// encryption, clean state, extents, the supported features) and the path
// rules of every path an edit names.
//
// The superblock is parsed here, from its 1024 bytes at byte 1024 of the
// partition, so the order and texts of the checks are ours. Every shift and
// product taken from it is checked before use.
// Not here: the directory walk on an open filesystem (ext4_edit_steps.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "workspace/ext4_library.hpp"

namespace morva::workspace {

inline constexpr std::uint32_t kExt4IncompatWriteBreaking = 0x20100;
inline constexpr std::uint32_t kExt4IncompatSupported = 0x3E7D6;
inline constexpr std::uint32_t kExt4RoCompatSupported = 0x47B;
inline constexpr std::uint64_t kExt4GdtPreflightLimit = 16'777'216;

// The superblock fields the preflight and the journal recovery read.
struct Ext4Superblock {
  std::uint64_t blocks_count = 0;
  std::uint32_t log_block_size = 0;
  std::uint32_t first_data_block = 0;
  std::uint32_t blocks_per_group = 0;
  std::uint32_t desc_size = 32;
  std::uint16_t state = 1;
  std::uint32_t last_orphan = 0;
  std::uint32_t incompat = 0;
  std::uint32_t ro_compat = 0;
  std::uint32_t compat = 0;
  std::uint32_t journal_inode = 0;
};

// Parses the 1024 superblock bytes; a wrong magic is the corruption error
// "superblock magic is invalid".
Ext4Result<Ext4Superblock> ext4_superblock_parse(std::span<const std::uint8_t> bytes);
// Reads and parses the superblock through the device.
Ext4Result<Ext4Superblock> ext4_superblock_read(Ext4BlockDevice& device);

struct Ext4PreflightFailure {
  enum class Kind { UnsupportedFilesystem, EncryptedFilesystem, FilesystemNotClean };
  Kind kind = Kind::UnsupportedFilesystem;
  std::string message;
  // The kind's name, then the message in parentheses and double quotes.
  std::string display() const;
};

std::expected<void, Ext4PreflightFailure> ext4_write_preflight_check(const Ext4Superblock& superblock,
                                                                     std::uint64_t device_bytes,
                                                                     bool recovery_allowed);

// "file path must be a bounded absolute ext4 path to a file" or "file path
// contains an empty, dot, or oversized component" (invalid input).
Status ext4_edit_file_path_validate(std::string_view path);

// The parent ("/" for a name in the root) and the final name, a view into `path`.
Result<std::pair<std::string, std::string_view>> ext4_edit_path_split_parent(std::string_view path);

}  // namespace morva::workspace
