// A disk image whose ext4 journal, written by the kernel, needs recovery and
// runs past its end: a 64 MiB filesystem with a 4 MiB journal on an 80 MiB
// GPT disk, written through a kernel mount until the committed log wraps, and
// copied while still mounted (a crash).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "workspace/ext4_image_fixture.hpp"
#include "workspace/ext4_journal_recovery.hpp"

namespace morva::test {

// A kernel mount of the partition through an offset loop device.
class KernelMount {
 public:
  static std::optional<KernelMount> make(const Ext4Disk& disk, const fs::path& at) {
    LoopOptions options;
    options.offset = disk.offset;
    options.size_limit = disk.partition_bytes;
    std::string why;
    auto loop = LoopDevice::attach(disk.raw, options, &why);
    if (!loop) {
      ADD_FAILURE() << why;
      return std::nullopt;
    }
    fs::create_directories(at);
    if (!run_ok({"mount", "-t", "ext4", loop->device(), at.string()})) return std::nullopt;
    return KernelMount(std::move(*loop), at);
  }
  KernelMount(KernelMount&& other) noexcept : loop_(std::move(other.loop_)), at_(std::exchange(other.at_, {})) {}
  ~KernelMount() {
    if (!at_.empty()) run_child({"umount", at_.string()});
  }
  const fs::path& at() const { return at_; }

 private:
  KernelMount(LoopDevice loop, fs::path at) : loop_(std::move(loop)), at_(std::move(at)) {}
  LoopDevice loop_;
  fs::path at_;
};

// The crashed copy, "crashed.raw" in `dir`; nullopt (with a failure) when the
// log never wrapped.
inline std::optional<Ext4Disk> wrapped_log_crash_make(const fs::path& dir) {
  fs::create_directories(dir / "content");
  auto disk = ext4_disk_make(dir / "disk.raw", dir / "content", {"-b", "4096", "-J", "size=4"}, 80, 64);
  if (!disk) return std::nullopt;
  // Where each journal block lies, from the extents debugfs shows for inode 8.
  std::vector<std::uint64_t> journal_map;
  {
    const std::string stat = debugfs(disk->raw, "stat <8>");
    std::string extents = stat.substr(stat.find("EXTENTS:") + 8);
    std::size_t at = 0;
    while ((at = extents.find('(', at)) != std::string::npos) {
      unsigned long long l0 = 0, l1 = 0, p0 = 0, p1 = 0;
      if (std::sscanf(extents.c_str() + at, "(%llu-%llu):%llu-%llu", &l0, &l1, &p0, &p1) == 4) {
        for (unsigned long long i = 0; i <= l1 - l0; ++i) journal_map.push_back(p0 + i);
      } else if (std::sscanf(extents.c_str() + at, "(%llu):%llu", &l0, &p0) == 2) {
        journal_map.push_back(p0);
      }
      ++at;
    }
  }
  if (journal_map.size() != 1024u) {
    ADD_FAILURE() << "the journal has " << journal_map.size() << " blocks";
    return std::nullopt;
  }
  const auto log_wraps = [&](const fs::path& raw) {
    std::string journal;
    std::ifstream in(raw, std::ios::binary);
    for (const std::uint64_t block : journal_map) {
      std::string bytes(4096, '\0');
      in.seekg(static_cast<std::streamoff>(disk->offset + block * 4096));
      in.read(bytes.data(), 4096);
      journal += bytes;
    }
    auto header =
        workspace::journal_header_parse(std::span(reinterpret_cast<const std::uint8_t*>(journal.data()), 1024), 4096);
    if (!header) return false;
    auto scan = workspace::journal_scan(*header, [&](std::uint32_t log,
                                                     std::span<std::uint8_t> out) -> workspace::Ext4Status {
      std::memcpy(out.data(), journal.data() + static_cast<std::size_t>(log) * 4096, out.size());
      return {};
    });
    return scan && scan->wrapped && scan->transactions > 0;
  };
  bool wrapped = false;
  {
    auto mount = KernelMount::make(*disk, dir / "mnt");
    if (!mount) return std::nullopt;
    for (int round = 0; round < 3000 && !wrapped; ++round) {
      for (int i = 0; i < 6; ++i)
        write_file(mount->at() / ("f" + std::to_string(i)), random_bytes(9000, round * 7 + i));
      fs::create_directories(mount->at() / ("d" + std::to_string(round)));
      ::sync();
      if (!log_wraps(disk->raw)) continue;
      fs::copy_file(disk->raw, dir / "crashed.raw", fs::copy_options::overwrite_existing);
      wrapped = log_wraps(dir / "crashed.raw");
    }
  }
  if (!wrapped) {
    ADD_FAILURE() << "the kernel's log never ran past the end of the 4 MiB journal";
    return std::nullopt;
  }
  return Ext4Disk{dir / "crashed.raw", disk->offset, disk->partition_bytes};
}

}  // namespace morva::test
