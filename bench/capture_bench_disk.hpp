// The disk image the capture benchmark reads: a GPT disk with a FAT32, an
// NTFS and an ext4 partition, each filled to about two thirds from /usr, and
// free space left unpartitioned at the end, as on a used disk. It is built
// once into a cache folder with the standard tools (sgdisk, mkfs.vfat and
// mcopy, mkntfs and ntfs-3g, mkfs.ext4 -d) and reused by later runs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace bench_disk {

namespace fs = std::filesystem;

// Runs a program with its output thrown away; true when it exits with 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool run_or_say(const std::vector<std::string>& argv) {
  if (run_quietly(argv)) return true;
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  std::fprintf(stderr, "failed: %s\n", line.c_str());
  return false;
}

// A name FAT keeps as it is: no character it refuses.
inline bool fat_name_ok(const std::string& name) {
  for (const unsigned char c : name)
    if (c < 0x20 || c >= 0x7f || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return !name.empty() && name.back() != '.' && name.back() != ' ';
}

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Copies regular files from under `roots` into `dest` (keeping each root's
// own name as the top folder) until about `budget` bytes of space are used,
// counting whole 4 KiB clusters, and skipping files under `min_file` bytes.
// For FAT, names it cannot hold and names that differ from an earlier one only
// in case are left out.
inline bool fill_tree(const std::vector<fs::path>& roots, const fs::path& dest, std::uint64_t budget, bool fat,
                      std::uint64_t min_file = 0) {
  constexpr std::uint64_t kCluster = 4096;
  std::uint64_t used = 0;
  std::set<std::string> taken;  // lower-cased relative paths, for FAT
  std::set<fs::path> made_dirs;
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      const fs::path rel = root.filename() / fs::relative(it->path(), root, ec);
      if (ec) continue;
      if (fat) {
        bool ok = true;
        for (const auto& part : rel) ok = ok && fat_name_ok(part.string());
        if (!ok || !taken.insert(lower(rel.string())).second) continue;
      }
      const std::uint64_t size = it->file_size(ec);
      if (ec || size < min_file) continue;
      const std::uint64_t cost = (size + kCluster - 1) / kCluster * kCluster + kCluster;
      if (used + cost > budget) continue;
      const fs::path target = dest / rel;
      if (made_dirs.insert(target.parent_path()).second) {
        fs::create_directories(target.parent_path(), ec);
        used += kCluster;
      }
      if (!fs::copy_file(it->path(), target, fs::copy_options::skip_existing, ec)) continue;
      used += cost;
      if (used + 64 * kCluster > budget) return true;
    }
  }
  return used > 0;
}

inline bool make_sized_file(const fs::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  return ok;
}

// Copies `part` into `disk` at `offset`, leaving all-zero blocks as holes.
inline bool place_partition(const fs::path& part, const fs::path& disk, std::uint64_t offset) {
  const int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(disk.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buf(1 << 20);
  std::uint64_t at = 0;
  while (ok) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    const auto len = static_cast<std::size_t>(n);
    const bool zero = std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len), [](char c) { return c == 0; });
    if (!zero && ::pwrite(out, buf.data(), len, static_cast<off_t>(offset + at)) != n) ok = false;
    at += len;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// The cached disk image of `disk_mib` MiB under `cache`, built on first use.
inline fs::path disk_image(const fs::path& cache, std::uint64_t disk_mib) {
  const fs::path image = cache / ("morva-bench-gpt-fat32-ntfs-ext4-" + std::to_string(disk_mib) + "mib.img");
  std::error_code ec;
  if (fs::is_regular_file(image, ec)) return image;
  fs::create_directories(cache, ec);
  const fs::path work = cache / ("building-" + std::to_string(::getpid()));
  fs::create_directories(work, ec);
  const std::uint64_t fat_mib = disk_mib / 4, ntfs_mib = disk_mib * 5 / 16, ext4_mib = disk_mib * 3 / 8;
  const std::uint64_t mib = 1 << 20;
  std::fprintf(stderr, "building %s (FAT32 %llu MiB, NTFS %llu MiB, ext4 %llu MiB) ...\n", image.c_str(),
               static_cast<unsigned long long>(fat_mib), static_cast<unsigned long long>(ntfs_mib),
               static_cast<unsigned long long>(ext4_mib));
  auto budget = [&](std::uint64_t part_mib) { return part_mib * mib * 2 / 3; };

  const fs::path fat = work / "fat32.img", ntfs = work / "ntfs.img", ext4 = work / "ext4.img";
  const fs::path fat_stage = work / "fat-stage", ext4_stage = work / "ext4-stage", mnt = work / "ntfs-mnt";
  const fs::path disk = work / "disk.img";
  bool ok = true;

  // FAT32: filled through mtools, so no mount is needed; mcopy is slow with
  // many small files, so this one holds larger files only.
  ok = ok && make_sized_file(fat, fat_mib * mib) && run_or_say({"mkfs.vfat", "-F", "32", "-n", "MORVAFAT", fat.string()});
  ok = ok && fill_tree({"/usr/share", "/usr/lib"}, fat_stage, budget(fat_mib), true, 64 * 1024);
  if (ok) {
    std::vector<std::string> argv{"mcopy", "-s", "-Q", "-i", fat.string()};
    for (const auto& e : fs::directory_iterator(fat_stage)) argv.push_back(e.path().string());
    argv.push_back("::/");
    ok = run_or_say(argv);
  }
  // NTFS: mounted through ntfs-3g (FUSE) on the partition file itself.
  ok = ok && make_sized_file(ntfs, ntfs_mib * mib) && run_or_say({"mkntfs", "-Q", "-F", "-q", "-L", "MORVANTFS", ntfs.string()});
  if (ok) {
    fs::create_directories(mnt, ec);
    ok = run_or_say({"ntfs-3g", ntfs.string(), mnt.string()});
    if (ok) {
      ok = fill_tree({"/usr/lib"}, mnt, budget(ntfs_mib), false);
      ok = run_or_say({"umount", mnt.string()}) && ok;
    }
  }
  // ext4: mkfs.ext4 -d copies the staged tree in.
  ok = ok && fill_tree({"/usr/bin", "/usr/sbin", "/usr/libexec", "/usr/lib/x86_64-linux-gnu", "/usr/share"}, ext4_stage,
                       budget(ext4_mib), false);
  ok = ok && make_sized_file(ext4, ext4_mib * mib) &&
       run_or_say({"mkfs.ext4", "-F", "-q", "-L", "morva-ext4", "-d", ext4_stage.string(), ext4.string()});

  // The disk: GPT, the three partitions 1 MiB-aligned, the rest left free.
  const std::uint64_t fat_at = 1, ntfs_at = fat_at + fat_mib, ext4_at = ntfs_at + ntfs_mib;
  auto sectors = [](std::uint64_t at_mib) { return std::to_string(at_mib * 2048); };
  auto plus = [](std::uint64_t size_mib) {
    std::string text = std::to_string(size_mib);
    text.insert(text.begin(), '+');
    text.push_back('M');
    return text;
  };
  ok = ok && make_sized_file(disk, disk_mib * mib) &&
       run_or_say({"sgdisk", "-o", "-n", "1:" + sectors(fat_at) + ":" + plus(fat_mib), "-t", "1:0700", "-c", "1:fat32",
                   "-n", "2:" + sectors(ntfs_at) + ":" + plus(ntfs_mib), "-t", "2:0700", "-c", "2:ntfs", "-n",
                   "3:" + sectors(ext4_at) + ":" + plus(ext4_mib), "-t", "3:8300", "-c", "3:ext4", disk.string()});
  ok = ok && place_partition(fat, disk, fat_at * mib) && place_partition(ntfs, disk, ntfs_at * mib) &&
       place_partition(ext4, disk, ext4_at * mib);
  ok = ok && run_or_say({"sgdisk", "-v", disk.string()});
  if (ok) fs::rename(disk, image, ec);
  ok = ok && !ec;
  fs::remove_all(work, ec);
  if (!ok) {
    std::fprintf(stderr, "could not build the disk image\n");
    return {};
  }
  return image;
}

}  // namespace bench_disk
