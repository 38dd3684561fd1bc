// Directories: the reader's path type and the entry-name rules, reading one
// directory block with its checksum, parsing entries, iterating a directory in
// on-disk order and looking a name up linearly.
//
// Every walk is bounded: a directory walk that meets one physical block twice is
// corrupt ("invalid directory entry in inode {inode}").
// Not here: the hashed index (htree_lookup.hpp) and path resolution.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ext4_reader/file_blocks.hpp"
#include "ext4_reader/filesystem.hpp"
#include "ext4_reader/inode.hpp"

namespace morva::ext4_reader {

inline constexpr std::size_t kMaxNameLength = 255;

enum class PathError { ContainsNull, ComponentTooLong };

// A byte string without NUL and without a component ('/'-separated) over 255
// bytes. It may be empty or relative.
class Path {
 public:
  Path() = default;
  const std::string& bytes() const { return bytes_; }

 private:
  friend std::expected<Path, PathError> ext4_path_from_bytes(std::string_view bytes);
  std::string bytes_;
};

std::expected<Path, PathError> ext4_path_from_bytes(std::string_view bytes);

enum class DirNameError { Empty, TooLong, ContainsNull, ContainsSeparator };
std::string_view ext4_dir_name_error_text(DirNameError error);

struct Ext4DirEntry {
  Ext4Reader reader;
  std::shared_ptr<const Path> dir_path;
  std::string name;
  std::uint32_t inode = 0;
  Ext4FileType type = Ext4FileType::Regular;
};

// What a directory block is read as, which decides its checksum.
enum class DirBlockRole { Ordinary, IndexRoot, IndexInterior };

// The directory an operation works in: what its block checks need.
struct DirContext {
  std::uint32_t inode = 0;
  std::uint32_t checksum_base = 0;
};

// Reads physical block `block` whole into `out` and checks its checksum as `role`
// (an interior block whose first entry does not span the block is checked as ordinary).
Status ext4_dir_block_read(Ext4Filesystem& fs, const DirContext& dir, std::uint64_t block, DirBlockRole role,
                           std::vector<std::uint8_t>& out);

// One parsed entry; `inode` 0 marks an unused one (its name is not checked).
struct RawDirEntry {
  std::uint32_t inode = 0;
  std::uint32_t record_length = 0;
  Ext4FileType type = Ext4FileType::Regular;
  std::span<const std::uint8_t> name;
};
Result<RawDirEntry> ext4_dir_entry_parse(std::span<const std::uint8_t> block, std::size_t offset,
                                         std::uint32_t dir_inode);

struct Ext4ReadDir {
  Ext4Reader reader;
  std::shared_ptr<const Path> path;
  Ext4FileBlocks blocks;
  std::vector<std::uint8_t> block;
  std::uint64_t current = 0;
  bool loaded = false;
  std::size_t offset = 0;
  bool first_block = true;
  bool hashed = false;
  DirContext dir;
  bool done = false;
  std::set<std::uint64_t> visited;
};

Result<Ext4ReadDir> ext4_reader_dir_open(const Ext4Reader& reader, const Ext4Inode& dir, const Path& path);
// The next entry ("." and ".." included, unused ones never), nullopt at the end.
Result<std::optional<Ext4DirEntry>> ext4_reader_dir_next(Ext4ReadDir& dir);

// The inode number of `name` in `dir`, by reading every block in order.
Result<std::uint32_t> ext4_dir_lookup_linear(const Ext4Reader& reader, const Ext4Inode& dir,
                                             std::span<const std::uint8_t> name);
// Hashed lookup for indexed directories, linear otherwise.
Result<std::uint32_t> ext4_dir_lookup(const Ext4Reader& reader, const Ext4Inode& dir,
                                      std::span<const std::uint8_t> name);

}  // namespace morva::ext4_reader
