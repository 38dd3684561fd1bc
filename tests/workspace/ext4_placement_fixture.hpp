// Files placed on exact blocks of an ext4 volume through libext2fs itself
// (on the last block, next to a copy of the group descriptors, across a group
// boundary), the volume's geometry, and devices that pass calls on (one of
// them failing a read while a change is being made).
#pragma once

#include <gtest/gtest.h>

#include <ext2fs/ext2fs.h>

#include <cstdint>
#include <memory>
#include <string>

#include "workspace/ext4_image_fixture.hpp"
#include "workspace/ext4_library.hpp"

namespace morva::test {

using workspace::Ext4BlockDevice;
using workspace::Ext4Fs;
using workspace::Ext4Status;
using workspace::kExt4RootInode;

struct Geometry {
  std::uint64_t blocks = 0;
  std::uint64_t first_data_block = 0;
  std::uint64_t per_group = 0;
  std::uint64_t descriptor_blocks = 0;  // with the blocks reserved for growth
  std::uint64_t block_size = 0;
  std::uint64_t free_blocks = 0;
};

inline Geometry geometry_of(const Ext4Disk& disk) {
  Geometry g;
  auto fs = Ext4Fs::open(partition_device(disk), false);
  EXPECT_TRUE(fs) << fs.error().text;
  if (!fs) return g;
  ext2_filsys raw = (*fs)->raw();
  g.blocks = ext2fs_blocks_count(raw->super);
  g.first_data_block = raw->super->s_first_data_block;
  g.per_group = raw->super->s_blocks_per_group;
  g.descriptor_blocks = raw->desc_blocks + raw->super->s_reserved_gdt_blocks;
  g.block_size = raw->blocksize;
  g.free_blocks = ext2fs_free_blocks_count(raw->super);
  return g;
}

// Creates /name holding exactly the blocks first, first + step, ... below
// first + count, through libext2fs itself (a step of 2 makes an extent tree
// with a leaf block); the blocks must be free.
inline void file_place(const Ext4Disk& disk, const std::string& name, std::uint64_t first, std::uint64_t count,
                       std::uint64_t step = 1) {
  auto opened = Ext4Fs::open(partition_device(disk), true);
  ASSERT_TRUE(opened) << opened.error().text;
  Ext4Fs& fs = **opened;
  ext2_filsys raw = fs.raw();
  auto ino = fs.create_file(kExt4RootInode, name, 0644);
  ASSERT_TRUE(ino) << ino.error().text;
  std::uint64_t mapped = 0;
  for (std::uint64_t b = first; b < first + count; b += step, ++mapped) {
    ASSERT_FALSE(ext2fs_test_block_bitmap2(raw->block_map, b)) << name << ": block " << b << " is in use";
    ext2fs_block_alloc_stats2(raw, b, +1);
  }
  ext2_inode inode;
  ASSERT_EQ(ext2fs_read_inode(raw, *ino, &inode), 0);
  ext2_extent_handle_t handle = nullptr;
  ASSERT_EQ(ext2fs_extent_open2(raw, *ino, &inode, &handle), 0);
  std::uint64_t logical = 0;
  for (std::uint64_t b = first; b < first + count; b += step)
    ASSERT_EQ(ext2fs_extent_set_bmap(handle, logical++, b, 0), 0);
  ext2fs_extent_free(handle);
  ASSERT_EQ(ext2fs_read_inode(raw, *ino, &inode), 0);
  ASSERT_EQ(ext2fs_iblk_add_blocks(raw, &inode, mapped), 0);
  ASSERT_EQ(ext2fs_inode_size_set(raw, &inode, mapped * raw->blocksize), 0);
  ASSERT_EQ(ext2fs_write_inode(raw, *ino, &inode), 0);
  ASSERT_TRUE(fs.close());
}

// Whether every block of the range is free.
inline bool range_free(const Ext4Disk& disk, std::uint64_t first, std::uint64_t count) {
  auto fs = Ext4Fs::open(partition_device(disk), false);
  EXPECT_TRUE(fs);
  if (!fs) return false;
  EXPECT_EQ(ext2fs_read_bitmaps((*fs)->raw()), 0);
  return ext2fs_test_block_bitmap_range2((*fs)->raw()->block_map, first, static_cast<unsigned>(count));
}

// The leaf block of a file's extent tree (0 when the tree lives in the inode).
inline std::uint64_t extent_leaf_block(const Ext4Disk& disk, const std::string& name) {
  auto fs = Ext4Fs::open(partition_device(disk), false);
  EXPECT_TRUE(fs);
  if (!fs) return 0;
  auto ino = (*fs)->lookup(kExt4RootInode, name);
  EXPECT_TRUE(ino);
  if (!ino) return 0;
  ext2_extent_handle_t handle = nullptr;
  EXPECT_EQ(ext2fs_extent_open((*fs)->raw(), *ino, &handle), 0);
  ext2fs_extent extent;
  EXPECT_EQ(ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent), 0);
  const std::uint64_t leaf = (extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) ? 0 : extent.e_pblk;
  ext2fs_extent_free(handle);
  return leaf;
}

// Passes every call to another device; tests override the calls they watch.
class ForwardingDevice : public Ext4BlockDevice {
 public:
  explicit ForwardingDevice(std::shared_ptr<Ext4BlockDevice> inner) : inner_(std::move(inner)) {}
  Ext4Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    return inner_->read_at(offset, buffer);
  }
  Ext4Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    return inner_->write_at(offset, bytes);
  }
  std::uint64_t size() const override { return inner_->size(); }
  Ext4Status flush() override { return inner_->flush(); }

 private:
  std::shared_ptr<Ext4BlockDevice> inner_;
};

// Fails the n-th read the device sees while the change is being made: after
// the writable open's first write (which marks the volume) and before the
// next one (the change reaching the volume).
class ReadFailsAt final : public ForwardingDevice {
 public:
  ReadFailsAt(std::shared_ptr<Ext4BlockDevice> inner, int n) : ForwardingDevice(std::move(inner)), n_(n) {}
  Ext4Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (writes_ == 1 && ++reads_ == n_)
      return std::unexpected(workspace::ext4_io_error(Error(ErrorKind::Other, "test read failed")));
    return ForwardingDevice::read_at(offset, buffer);
  }
  Ext4Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    ++writes_;
    return ForwardingDevice::write_at(offset, bytes);
  }

 private:
  int n_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace morva::test
