// Disk images with an ext4 partition made by the standard tools (sgdisk, then
// mkfs.ext4 -d -E offset= on a sparse file), stored by the engine's own file
// image job, and the standard tools' verdicts on them (e2fsck, debugfs).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/shared_progress.hpp"
#include "support/loop_device.hpp"
#include "imaging/image_create.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "workspace/ext4_edit.hpp"
#include "workspace/working_copy.hpp"

namespace morva::test {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kExt4PartitionOffset = 1'048'576;

struct Ext4Disk {
  fs::path raw;
  std::uint64_t offset = kExt4PartitionOffset;
  std::uint64_t partition_bytes = 0;
};

// A GPT disk of `disk_mib` with one Linux partition from 1 MiB holding an
// ext4 filesystem of `fs_mib` made from `content` with `mkfs_options`.
inline std::optional<Ext4Disk> ext4_disk_make(const fs::path& raw, const fs::path& content,
                                              const std::vector<std::string>& mkfs_options, unsigned disk_mib = 40,
                                              unsigned fs_mib = 30, const std::string& mkfs = "mkfs.ext4") {
  make_sparse_file(raw, static_cast<unsigned long long>(disk_mib) << 20);
  std::vector<std::string> argv{mkfs, "-q", "-F", "-E", "offset=" + std::to_string(kExt4PartitionOffset)};
  argv.insert(argv.end(), mkfs_options.begin(), mkfs_options.end());
  if (!content.empty()) {
    argv.push_back("-d");
    argv.push_back(content.string());
  }
  argv.push_back(raw.string());
  argv.push_back(std::to_string(fs_mib) + "M");
  const ChildResult made = run_child(argv);
  if (made.exit_code != 0) {
    ADD_FAILURE() << mkfs << " failed: " << made.err;
    return std::nullopt;
  }
  // The table comes after the filesystem: mke2fs clears the disk's first sectors.
  if (!run_ok({"sgdisk", "-o", "-n", "1:2048:+" + std::to_string(fs_mib) + "M", "-t", "1:8300", raw.string()}))
    return std::nullopt;
  return Ext4Disk{raw, kExt4PartitionOffset, static_cast<std::uint64_t>(fs_mib) << 20};
}

inline std::string offset_name(const fs::path& raw, std::uint64_t offset = kExt4PartitionOffset) {
  return raw.string() + "?offset=" + std::to_string(offset);
}

// The strict verdict: e2fsck -fn exits 0 and answers no question with "no"
// (it exits 0 on a wrong free count it was not allowed to fix).
inline void expect_fsck_clean(const fs::path& raw, std::uint64_t offset = kExt4PartitionOffset) {
  const ChildResult r = run_child({"e2fsck", "-fn", offset_name(raw, offset)});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::istringstream lines(r.out + "\n" + r.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.size() >= 4 && line.ends_with("? no")) << line;
}

inline std::string debugfs(const fs::path& raw, const std::string& command,
                           std::uint64_t offset = kExt4PartitionOffset) {
  const ChildResult r = run_child({"debugfs", "-R", command, offset_name(raw, offset)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The names of a folder as debugfs lists them ("." and ".." left out).
inline std::vector<std::string> debugfs_names(const fs::path& raw, const std::string& folder,
                                              std::uint64_t offset = kExt4PartitionOffset) {
  std::vector<std::string> names;
  std::istringstream lines(debugfs(raw, "ls -p " + folder, offset));
  for (std::string line; std::getline(lines, line);) {
    // /ino/mode/uid/gid/name/size/
    std::vector<std::string> parts;
    std::string part;
    std::istringstream fields(line);
    while (std::getline(fields, part, '/')) parts.push_back(part);
    // An inline folder keeps a removed entry with inode 0.
    if (parts.size() >= 6 && parts[1] != "0" && parts[5] != "." && parts[5] != "..") names.push_back(parts[5]);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string sha256_of(const fs::path& file) {
  auto out = run_ok({"sha256sum", file.string()});
  return out ? out->substr(0, 64) : std::string();
}

// A folder tree listed with each file's SHA-256, one sorted line per entry.
inline std::string tree_listing(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    if (name.starts_with("lost+found")) continue;
    std::string line = name;
    if (e.is_regular_file() && !e.is_symlink()) line += " " + sha256_of(e.path());
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The tree as debugfs's rdump writes it.
inline std::string rdump_tree(const fs::path& raw, const fs::path& into, std::uint64_t offset = kExt4PartitionOffset) {
  fs::create_directories(into);
  debugfs(raw, "rdump / " + into.string(), offset);
  return tree_listing(into);
}

// The tree as the kernel shows it through a read-only offset loop mount;
// nullopt (the test skipped) without root.
inline std::optional<std::string> kernel_tree(const Ext4Disk& disk, const fs::path& at) {
  if (root_unavailable_reason()) return std::nullopt;
  LoopOptions options;
  options.offset = disk.offset;
  options.size_limit = disk.partition_bytes;
  options.read_only = true;
  std::string why;
  auto loop = LoopDevice::attach(disk.raw, options, &why);
  if (!loop) {
    ADD_FAILURE() << why;
    return std::nullopt;
  }
  fs::create_directories(at);
  if (!run_ok({"mount", "-t", "ext4", "-o", "ro,noload", loop->device(), at.string()})) return std::nullopt;
  std::string listing = tree_listing(at);
  run_child({"umount", at.string()});
  return listing;
}

// The stored image set of `raw`, made by the engine's file image job.
inline bool store_image(const fs::path& raw, const fs::path& image, imaging::ImageFormat format) {
  imaging::ImageJobContext job;
  auto written = imaging::file_image_job(raw, image, format, 1 << 20, job);
  EXPECT_TRUE(written) << (written ? "" : written.error().message());
  return written.has_value();
}

// A finished working copy of `image` in `folder`.
inline std::optional<workspace::Ready> working_copy_make(const fs::path& image, const fs::path& folder) {
  std::atomic<bool> cancel{false};
  SharedProgress progress;
  auto plan = workspace::workspace_space_plan(image, folder);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().message());
  if (!plan) return std::nullopt;
  auto ready = workspace::workspace_create(*plan, cancel, progress);
  EXPECT_TRUE(ready) << (ready ? "" : ready.error().message());
  if (!ready) return std::nullopt;
  return std::move(*ready);
}

// The partition of a disk image file as an edit device (the working copy's window).
inline std::shared_ptr<workspace::Ext4BlockDevice> partition_device(const Ext4Disk& disk) {
  const int fd = ::open(disk.raw.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto file = std::make_shared<PoisonLock<platform::FileHandle>>(platform::FileHandle(fd));
  return workspace::workspace_partition_device(file, disk.offset, disk.partition_bytes);
}


}  // namespace morva::test
