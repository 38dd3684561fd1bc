// Local disks with a GPT and one ext4 partition for the disk change and
// deletion tests: loop devices presented as offline SATA disks (the shared
// disk write fixture), the partition made by mkfs.ext4 -d from a small tree,
// and the standard tools' verdicts on the partition inside the backing file.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <string>

#include "disk/foreign_lock_holder.hpp"
#include "support/disk_write_fixture.hpp"
#include "workspace/ext4_image_fixture.hpp"

namespace morva::test {

inline constexpr unsigned long long kDiskPartitionOffset = 1ull << 20;

// The tree the partitions are made from: /a/hello.txt, /a/sub/, /a/link (a
// symbolic link), /a/twin1 and /a/twin2 (two names of one file), /blob.
inline fs::path disk_content_make(const fs::path& dir) {
  const fs::path content = dir / "content";
  fs::create_directories(content / "a" / "sub");
  write_file(content / "a" / "hello.txt", random_bytes(70000, 3));
  write_file(content / "a" / "twin1", "two names\n");
  fs::create_hard_link(content / "a" / "twin1", content / "a" / "twin2");
  fs::create_symlink("hello.txt", content / "a" / "link");
  write_file(content / "blob", random_bytes(1 << 20, 4));
  return content;
}

// An ext4 disk of `disk_bytes` with its partition of `fs_bytes`; the backing
// file's path.
inline std::string ext4_disk_add(DiskSet& set, const std::string& name, unsigned sector,
                                 unsigned long long disk_bytes, unsigned long long fs_bytes,
                                 const std::vector<std::string>& mkfs_options = {"-b", "4096"}) {
  const std::string file = set.add(name, disk_bytes, true, sector);
  const fs::path content = disk_content_make(set.dir / (name + "-tree"));
  EXPECT_TRUE(make_gpt_ext4_disk(file, sector, content.string(), fs_bytes, mkfs_options));
  return file;
}

}  // namespace morva::test
