// libntfs-3g through our device operations over a small mkntfs volume (made
// once at start, with two files copied in by ntfscp and, where FUSE is at
// hand, a folder made through an ntfs-3g mount) with the input's patches
// laid over it: mount, list the root and the folders in it, read the files.
// The hot regions are the boot sector and the first 64 KiB of $MFT.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "browse/ntfs_volume.hpp"
#include "browse_fuzz_stream.hpp"

namespace {

constexpr std::uint64_t kVolume = 2 << 20;

struct Base {
  std::vector<std::uint8_t> bytes;
  morva::fuzz::HotRegions hot;
};

Base base_make() {
  using morva::fuzz::fuzz_run;
  char dir[] = "/tmp/morva-ntfs-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  const std::string d = dir, img = d + "/base.img";
  if (!fuzz_run("echo resident > " + d + "/small.txt && head -c 20000 /dev/zero | tr '\\0' y > " + d + "/large.bin") ||
      !fuzz_run("truncate -s 2M " + img) || !fuzz_run("mkntfs -Q -F -c 512 " + img + " >/dev/null 2>&1") ||
      !fuzz_run("ntfscp " + img + " " + d + "/small.txt /small.txt >/dev/null 2>&1") ||
      !fuzz_run("ntfscp " + img + " " + d + "/large.bin /large.bin >/dev/null 2>&1"))
    std::abort();
  // A folder with a file in it, through a read-write mount where FUSE is at hand.
  const std::string mnt = d + "/mnt";
  if (fuzz_run("mkdir " + mnt + " && ntfs-3g " + img + " " + mnt + " >/dev/null 2>&1")) {
    fuzz_run("mkdir " + mnt + "/sub && echo inner > " + mnt + "/sub/inner.txt");
    fuzz_run("umount " + mnt);
  }
  Base b;
  b.bytes = morva::fuzz::fuzz_file_read(img);
  fuzz_run("rm -rf " + d);
  if (b.bytes.size() != kVolume) std::abort();
  std::uint64_t mft = 0;
  std::memcpy(&mft, b.bytes.data() + 48, 8);
  const std::uint64_t cluster = static_cast<std::uint64_t>(b.bytes[11] | (b.bytes[12] << 8)) * b.bytes[13];
  if (mft * cluster + 65536 > kVolume) std::abort();
  b.hot = {{0, 512}, {mft * cluster, 65536}};
  return b;
}

const Base& base() {
  static const Base b = base_make();
  return b;
}

}  // namespace

// libntfs-3g leaks an attribute (ntfs_attr_open inside ntfs_device_mount) when
// the mount of a damaged volume fails (corpus entry "mount_failure_leak"); the
// leak is the library's, and reporting it would stop the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libntfs-3g.so"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)base();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva::browse;
  const Base& b = base();
  auto image = shared_image_reader_new(std::make_unique<morva::fuzz::PatchedStream>(
      b.bytes, morva::fuzz::patches_parse(data, size, kVolume, b.hot)));
  auto reader = partition_reader_new(image, 0, kVolume);
  if (!reader) __builtin_trap();
  reader->budget_bytes = 16 << 20;
  auto mounted = NtfsVolume::mount(*reader, 512);
  if (!mounted) return 0;
  std::vector<std::uint8_t> buffer(65536);
  auto read_all = [&](std::uint64_t reference) {
    auto file = (*mounted)->file_open(reference);
    if (!file) return;
    for (int blocks = 0; blocks < 8; ++blocks) {
      auto n = (*file)->read(buffer);
      if (!n || *n == 0) return;
    }
  };
  auto root = (*mounted)->folder_list(NtfsVolume::root_reference());
  if (!root) return 0;
  for (const VolumeEntry& e : root->entries) {
    if (e.entry.name.find('/') != std::string::npos || e.entry.name.empty()) continue;
    if (e.entry.kind == EntryKind::Folder) {
      // The folder both by the walk of its name and by its listed reference.
      auto found = (*mounted)->folder_find(e.entry.name);
      if (found && *found != e.reference) (void)(*mounted)->folder_list(*found);
      auto inner = (*mounted)->folder_list(e.reference);
      if (!inner) continue;
      for (const VolumeEntry& f : inner->entries)
        if (f.entry.kind == EntryKind::File) read_all(f.reference);
    } else if (e.entry.kind == EntryKind::File) {
      read_all(e.reference);
    }
  }
  if (reader->read_bytes > reader->budget_bytes) __builtin_trap();
  return 0;
}
