// Loading an ext4 filesystem: the superblock and its checks in their fixed
// order, the incompatible-feature policy, the group descriptors with their
// checksums, the block cache, and (on request) the in-memory journal replay.
//
// Not here: the replay itself (journal.hpp), inodes, files, directories.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "ext4_reader/block_cache.hpp"
#include "ext4_reader/filesystem.hpp"

namespace morva::ext4_reader {

// The incompatible-feature bits.
enum Ext4IncompatBit : std::uint32_t {
  kIncompatCompression = 0x1,
  kIncompatFileType = 0x2,
  kIncompatRecovery = 0x4,
  kIncompatJournalDev = 0x8,
  kIncompatMetaBg = 0x10,
  kIncompatExtents = 0x40,
  kIncompat64Bit = 0x80,
  kIncompatMmp = 0x100,
  kIncompatFlexBg = 0x200,
  kIncompatEaInode = 0x400,
  kIncompatDirData = 0x1000,
  kIncompatCsumSeed = 0x2000,
  kIncompatLargeDir = 0x4000,
  kIncompatInlineData = 0x8000,
  kIncompatEncrypt = 0x10000,
};
inline constexpr std::uint32_t kIncompatKnownMask = 0x1F7DF;
inline constexpr std::uint32_t kIncompatRefusedMask = 0xD519;

// "IncompatibleFeatures(LARGE_DIRECTORIES | DATA_IN_INODE)", "IncompatibleFeatures(0x20000)".
std::string ext4_incompat_features_text(std::uint32_t bits);

// Loads the filesystem the block reader reads. With replay_journal the journal
// of a filesystem that needs recovery is replayed in memory; without it the
// filesystem is read as it lies.
Result<Ext4Reader> ext4_reader_load(Ext4BlockReader reader, bool replay_journal);

}  // namespace morva::ext4_reader
