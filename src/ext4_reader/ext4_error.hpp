// The errors of the ext4 reader. Every failure is a morva::Error whose message is
// the exact display text and whose payload (Ext4Fault) names the kind, so
// callers and tests tell "file not found" from a corrupt structure by type.
//
// Holds: the kinds, the fixed texts and the builders of the parameterised ones.
// Not here: deciding when a check fails (each reader file raises its own).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morva::ext4_reader {

enum class Ext4ErrorKind {
  NotAbsolute,
  NotSymlink,
  NotFound,
  IsDirectory,
  NotDirectory,
  SpecialFile,
  FileTooLarge,
  NotUtf8,
  MalformedPath,
  PathTooLong,
  TooManySymlinks,
  Encrypted,
  Io,
  Incompatible,
  Corrupt,
};

enum class Ext4Incompatible {
  MissingFeatures,
  UnsupportedFeatures,
  HashAlgorithm,
  JournalSuperblockType,
  JournalChecksumType,
  MissingJournalFeatures,
  UnsupportedJournalFeatures,
  JournalBlockType,
  EscapedBlock,
};

// The corrupt-structure kinds, numbered as they are reported.
enum class Ext4Corrupt : std::uint8_t {
  SuperblockMagic = 0,
  SuperblockChecksum = 1,
  BlockSize = 2,
  TooManyBlockGroups = 3,
  InodesPerGroupZero = 4,
  DescriptorSize = 5,
  BlocksPerGroupZero = 6,
  InodeSize = 7,
  JournalInode = 8,
  FirstDataBlock = 9,
  DescriptorInvalid = 10,
  DescriptorChecksum = 11,
  JournalSize = 12,
  JournalMagic = 13,
  JournalSuperblockChecksum = 14,
  JournalBlockSize = 15,
  JournalTruncated = 16,
  JournalSequence = 17,
  JournalCommitChecksum = 18,
  JournalDescriptorChecksum = 19,
  JournalTagChecksum = 20,
  JournalRevokeChecksum = 21,
  JournalRevokeSize = 22,
  JournalSequenceOverflow = 23,
  JournalDescriptorTruncated = 24,
  InodeChecksum = 25,
  InodeTruncated = 26,
  InodeGroup = 27,
  InodeLocation = 28,
  InodeFileType = 29,
  InodeTimestamp = 30,
  SymlinkPath = 31,
  TooManyBlocks = 32,
  ExtentMagic = 33,
  ExtentChecksum = 34,
  ExtentDepth = 35,
  ExtentData = 36,
  ExtentBlock = 37,
  ExtentNodeSize = 38,
  DirBlockChecksum = 39,
  DirTooSmall = 40,
  DirRecordLength = 41,
  DirNameLength = 42,
  DirFileType = 43,
  DirName = 44,
  HtreeNodeTooSmall = 45,
  HtreeTooManyEntries = 46,
  DirEntryInvalid = 47,
  InvalidRead = 48,
  BlockCount = 49,
};

// The payload of every error this module raises. `detail` is the
// Ext4Incompatible or Ext4Corrupt value for those kinds, else 0.
struct Ext4Fault {
  Ext4ErrorKind kind = Ext4ErrorKind::Corrupt;
  int detail = 0;
};

namespace detail {
inline void text_append(std::string& out, std::string_view piece) { out += piece; }
template <std::integral T>
void text_append(std::string& out, T value) {
  out += std::to_string(value);
}
}  // namespace detail

// Joins text pieces and decimal numbers: ext4_text("inode ", 12, " is bad").
template <typename... Pieces>
std::string ext4_text(const Pieces&... pieces) {
  std::string out;
  (detail::text_append(out, pieces), ...);
  return out;
}

// `value` in lower-case hexadecimal, zero-padded to at least `width` digits.
std::string ext4_hex(std::uint64_t value, int width = 1);

// An error of one of the simple kinds (not io, incompatible or corrupt), with its fixed text.
Error ext4_error(Ext4ErrorKind kind);
// "io error: {cause}", keeping the cause's kind and payload so a cancel stays a cancel.
Error ext4_io_error(const Error& cause);
// "incompatible filesystem: {detail}".
Error ext4_incompatible(Ext4Incompatible kind, std::string_view detail);
// "corrupt filesystem: {detail}".
Error ext4_corrupt(Ext4Corrupt kind, std::string_view detail);
// "corrupt filesystem: {fixed text}" for the kinds without placeholders, and
// "{fixed text} in inode {inode}" kinds that take only the inode number.
Error ext4_corrupt(Ext4Corrupt kind);
Error ext4_corrupt_inode(Ext4Corrupt kind, std::uint32_t inode);

// The fault of an error raised here, or nullptr (an io error carries none).
const Ext4Fault* ext4_fault(const Error& error);
bool ext4_is_corrupt(const Error& error, Ext4Corrupt kind);
bool ext4_is_corrupt(const Error& error);
bool ext4_is_incompatible(const Error& error);
bool ext4_is(const Error& error, Ext4ErrorKind kind);

}  // namespace morva::ext4_reader
