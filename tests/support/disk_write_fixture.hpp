// Loop devices presented as SATA disks for the tests that write disks: each
// disk is a sparse backing file attached with losetup; inside the test's
// private mount namespace the disks are presented with their serials, the
// offline store points at the test's folder and the destinations are offline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "disk/local_disk.hpp"
#include "disk/windows_storage.hpp"
#include "platform/offline_store.hpp"
#include "platform/platform_roots.hpp"
#include "support/fixtures.hpp"
#include "support/loop_device.hpp"
#include "support/presented_disks.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace morva::test {

struct FixtureDisk {
  std::string backing;
  std::optional<LoopDevice> loop;
  std::string serial;
  bool destination = false;
};

class DiskSet {
 public:
  // Adds a disk of `size` bytes; its backing file is returned for filling.
  std::string add(const std::string& name, unsigned long long size, bool destination, unsigned sector = 512) {
    FixtureDisk d;
    d.backing = (dir / (name + ".img")).string();
    make_sparse_file(d.backing, size);
    d.serial = "MV-" + name + "-" + std::to_string(::getpid());
    d.destination = destination;
    sectors_.push_back(sector);
    disks.push_back(std::move(d));
    return disks.back().backing;
  }
  // A second disk over the backing file of disk `i` (another loop device).
  void add_alias(std::size_t i, const std::string& name, bool destination) {
    FixtureDisk d;
    d.backing = disks[i].backing;
    d.serial = "MV-" + name + "-" + std::to_string(::getpid());
    d.destination = destination;
    sectors_.push_back(sectors_[i]);
    disks.push_back(std::move(d));
  }
  // Attaches every disk (after the backing files were filled).
  bool attach() {
    for (std::size_t i = 0; i < disks.size(); ++i) {
      if (disks[i].loop) continue;
      std::string why;
      LoopOptions o;
      o.sector_size = sectors_[i];
      auto l = LoopDevice::attach(disks[i].backing, o, &why);
      if (!l) {
        ADD_FAILURE() << why;
        return false;
      }
      disks[i].loop.emplace(std::move(*l));
    }
    return true;
  }
  // In the child: presents the disks and takes the destinations offline.
  bool present() {
    std::vector<PresentedDisk> shown;
    for (auto& d : disks) shown.push_back({d.loop->name(), PresentedBus::Sata, d.serial, "Clone Fixture"});
    std::string why;
    if (!present_disks(shown, &why)) {
      ADD_FAILURE() << why;
      return false;
    }
    auto roots = platform::platform_roots();
    roots.state = (dir / "state").string();
    platform::set_platform_roots(roots);
    for (auto& d : disks)
      if (d.destination && !platform::offline_store_set(d.serial, true)) return false;
    return true;
  }
  // The fresh inventory record of disk `i`.
  std::optional<disk::LocalDisk> local(std::size_t i) {
    auto all = disk::windows_disk_inventory();
    if (!all) {
      ADD_FAILURE() << all.error().message();
      return std::nullopt;
    }
    for (const auto& d : *all)
      if (d.serial == disks[i].serial) return d;
    ADD_FAILURE() << "disk " << disks[i].serial << " not in the inventory";
    return std::nullopt;
  }
  const std::string& device(std::size_t i) const { return disks[i].loop->device(); }

  TempDir dir;
  std::vector<FixtureDisk> disks;

 private:
  std::vector<unsigned> sectors_;
};

// SHA-256 of the first `length` bytes of a file or device (all of it when 0).
inline std::string sha256_of_file(const std::string& path, unsigned long long length = 0) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return {};
  Sha256 digest;
  std::vector<std::uint8_t> buffer(1 << 20);
  unsigned long long done = 0;
  for (;;) {
    std::size_t want = buffer.size();
    if (length && length - done < want) want = static_cast<std::size_t>(length - done);
    if (want == 0) break;
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n <= 0) break;
    digest.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    done += static_cast<unsigned long long>(n);
  }
  ::close(fd);
  return sha256_digest_hex(digest.finish());
}

// Writes `bytes` at `offset` of a file.
inline void pwrite_file(const std::string& path, unsigned long long offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline std::string pread_file(const std::string& path, unsigned long long offset, std::size_t length) {
  std::string out(length, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return {};
  EXPECT_EQ(::pread(fd, out.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  ::close(fd);
  return out;
}

// A GPT disk file: two partitions, the second formatted ext4 (through an
// offset loop device), random bytes in the first.
inline bool make_gpt_source(const std::string& file, unsigned sector) {
  // Partitions in sectors of `sector` bytes: 1 MiB .. 9 MiB, 9 MiB .. 41 MiB.
  const unsigned long long mib = (1ull << 20) / sector;
  {
    // sgdisk takes the sector size from the device it works on.
    LoopOptions whole;
    whole.sector_size = sector;
    std::string why;
    auto disk = LoopDevice::attach(file, whole, &why);
    if (!disk) {
      ADD_FAILURE() << why;
      return false;
    }
    if (!sgdisk_run(disk->device(), {"-o", "-n", "1:" + std::to_string(mib) + ":" + std::to_string(9 * mib - 1),
                                     "-t", "1:8300", "-n",
                                     "2:" + std::to_string(9 * mib) + ":" + std::to_string(41 * mib - 1), "-t",
                                     "2:8300"}))
      return false;
  }
  pwrite_file(file, 1ull << 20, random_bytes(4 << 20, 5));
  LoopOptions o;
  o.sector_size = sector;
  o.offset = 9ull << 20;
  o.size_limit = 32ull << 20;
  std::string why;
  auto part = LoopDevice::attach(file, o, &why);
  if (!part) {
    ADD_FAILURE() << why;
    return false;
  }
  return mkfs("ext4", part->device(), {"-q", "-b", "4096"});
}

// The ext4 filesystem of make_gpt_source's second partition in `file`, seen
// through `sector`-byte sectors, passes e2fsck -fn.
inline void expect_gpt_source_ext4_clean(const std::string& file, unsigned sector) {
  LoopOptions o;
  o.sector_size = sector;
  o.offset = 9ull << 20;
  o.size_limit = 32ull << 20;
  auto ext4 = LoopDevice::attach(file, o);
  ASSERT_TRUE(ext4);
  auto fsck = run_child({"e2fsck", "-fn", ext4->device()});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
}

// A GPT disk file with one Linux partition from 1 MiB to 1 MiB + `fs_bytes`,
// holding ext4 made by mkfs.ext4 -d from `content` (empty: no tree) with
// `mkfs_options`; the table is written through a loop device of
// `sector`-byte sectors (mke2fs clears the first sectors, so it comes last).
inline bool make_gpt_ext4_disk(const std::string& file, unsigned sector, const std::string& content,
                               unsigned long long fs_bytes, const std::vector<std::string>& mkfs_options = {}) {
  std::vector<std::string> argv{"mkfs.ext4", "-q", "-F", "-E", "offset=1048576"};
  argv.insert(argv.end(), mkfs_options.begin(), mkfs_options.end());
  if (!content.empty()) {
    argv.push_back("-d");
    argv.push_back(content);
  }
  argv.push_back(file);
  argv.push_back(std::to_string(fs_bytes / 1024) + "k");
  if (!run_ok(argv)) return false;
  LoopOptions whole;
  whole.sector_size = sector;
  std::string why;
  auto disk = LoopDevice::attach(file, whole, &why);
  if (!disk) {
    ADD_FAILURE() << why;
    return false;
  }
  const unsigned long long first = (1ull << 20) / sector;
  const unsigned long long last = first + fs_bytes / sector - 1;
  return sgdisk_run(disk->device(),
                    {"-o", "-n", "1:" + std::to_string(first) + ":" + std::to_string(last), "-t", "1:8300"});
}

}  // namespace morva::test
