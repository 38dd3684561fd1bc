// Opening an image or a disk for browsing: the partitions of its MBR (with the
// EBR chain of one extended container) or GPT, each with its recognised
// filesystem, over one shared, lock-guarded reader of the stream. Never writes;
// every failure ends the whole open with one invalid-data error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "browse/browse_stream.hpp"
#include "browse/partition_reader.hpp"
#include "core/error.hpp"

namespace morva::browse {

struct FilesystemKind {
  enum class Tag : std::uint8_t { Fat32, Ntfs, Ext4, Ext4NeedsRecovery, Unsupported };
  Tag tag = Tag::Unsupported;
  std::string reason;  // Unsupported only

  static FilesystemKind unsupported(std::string reason) { return {Tag::Unsupported, std::move(reason)}; }
  bool operator==(const FilesystemKind&) const = default;
};

// The short name of a recognised filesystem ("FAT32", "NTFS", "ext4", and
// "ext4*" for one that needs recovery); nullopt for Unsupported.
std::optional<std::string> filesystem_tag_name(FilesystemKind::Tag tag);

struct BrowsePartition {
  std::string name;
  std::string description;
  FilesystemKind filesystem;
  std::size_t index = 0;
  std::uint32_t number = 0;
  std::uint64_t start_sector = 0;
  std::uint64_t sector_count = 0;
  std::uint64_t offset_bytes = 0;
  std::uint64_t length_bytes = 0;
};

enum class TableKind : std::uint8_t { None = 0, Mbr = 1, Gpt = 2 };

struct OpenedImage {
  std::vector<BrowsePartition> partitions;
  SharedImage reader;
  std::uint64_t image_bytes = 0;
  std::uint32_t sector_bytes = 512;
  TableKind table_kind = TableKind::None;
};

inline constexpr std::uint32_t kGptEntryCountMax = 4096;
inline constexpr std::uint32_t kEbrChainMax = 4096;

// `sector_bytes` absent means 512.
Result<OpenedImage> image_browser_open(std::unique_ptr<BrowseStream> stream, std::uint64_t image_bytes,
                                       std::optional<std::uint32_t> sector_bytes = std::nullopt);

// The filesystem of a partition from its first bytes (at most 4096), or the
// error that ends the open (a truncated ext superblock). `type_name` is the
// partition's type name when it has one ("EFI System").
Result<FilesystemKind> browse_filesystem_recognize(std::span<const std::uint8_t> head,
                                                   const std::optional<std::string>& type_name);

// A GUID of 16 stored bytes in the registry text form: the first three fields
// little-endian, then eight bytes in order, lower case, without braces.
std::string guid_text(std::span<const std::uint8_t> bytes);

// UTF-16LE units up to the first zero unit, as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_name(std::span<const std::uint8_t> bytes);

}  // namespace morva::browse
