// Resolving an absolute path to an inode: components left to right, "." and
// ".." through the directories' own entries, and symbolic links followed (a
// final one included) within the limits on links, steps and path length.
#pragma once

#include "core/error.hpp"
#include "ext4_reader/dir.hpp"
#include "ext4_reader/filesystem.hpp"
#include "ext4_reader/inode.hpp"

namespace morva::ext4_reader {

inline constexpr std::size_t kMaxPathLength = 4096;
inline constexpr int kMaxSymlinks = 40;
inline constexpr int kMaxResolveSteps = 1000;

Result<Ext4Inode> ext4_reader_path_resolve(const Ext4Reader& reader, const Path& path);

// The target of a symbolic link inode: short ones from the inode itself, longer
// ones from its data.
Result<Path> ext4_symlink_target(const Ext4Reader& reader, const Ext4Inode& link);

}  // namespace morva::ext4_reader
