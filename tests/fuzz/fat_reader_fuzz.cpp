// The FAT32 reader over a 40 MiB mkfs.vfat volume filled by mtools (made once
// at start) with the input's patches over its boot sector, the heads of both
// FATs and the first 64 KiB of its data area: open, list the root and the
// folders in it, read every file found. No crash, no hang, nothing read past
// the budget.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "browse/fat_reader.hpp"
#include "browse_fuzz_stream.hpp"

namespace {

// Builds one volume per process and runs each input against it. The first call to base() makes the
// volume and picks its hot regions, and LLVMFuzzerInitialize makes that call so the shell tools
// have finished before the first input. Each input then gets its own patched stream, partition
// reader and volume, while the base bytes stay const. A volume that does not open or a root that
// does not list ends the input normally; a refused partition reader, a read longer than its buffer
// or an overrun budget traps.
struct Base {
  std::vector<std::uint8_t> bytes;
  morva::fuzz::HotRegions hot;
};

Base base_make() {
  using morva::fuzz::fuzz_run;
  char dir[] = "/tmp/morva-fat-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  const std::string d = dir, img = d + "/base.img", m = "MTOOLS_SKIP_CHECK=1 ";
  if (!fuzz_run("truncate -s 40M " + img) || !fuzz_run("mkfs.vfat -F 32 -s 1 -n FUZZ " + img + " >/dev/null 2>&1") ||
      !fuzz_run("mkdir -p " + d + "/sub && echo one > " + d + "/sub/one && echo long > '" + d +
                "/sub/A Long Name.txt' && head -c 9000 /dev/zero | tr '\\0' x > " + d + "/big.bin") ||
      !fuzz_run(m + "mcopy -i " + img + " " + d + "/big.bin ::/ && " + m + "mcopy -s -i " + img + " " + d +
                "/sub ::/"))
    std::abort();
  Base b;
  b.bytes = morva::fuzz::fuzz_file_read(img);
  fuzz_run("rm -rf " + d);
  const auto& v = b.bytes;
  const std::uint64_t sector = v[11] | (v[12] << 8), reserved = v[14] | (v[15] << 8), fats = v[16];
  std::uint64_t fat_sectors = 0;
  // Four bytes go into a zeroed 64-bit value, which gives the right number on a little-endian
  // host.
  std::memcpy(&fat_sectors, v.data() + 36, 4);
  // The data area follows the reserved sectors and every FAT: with 512-byte sectors, 32 reserved
  // and 2 FATs of 630 sectors, fat0 is 16384 and data is 1292 * 512 = 661504.
  const std::uint64_t fat0 = reserved * sector, data = (reserved + fats * fat_sectors) * sector;
  b.hot = {{0, 1024}, {fat0, 8192}, {fat0 + fat_sectors * sector, 8192}, {data, 65536}};
  return b;
}

const Base& base() {
  static const Base b = base_make();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)base();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva::browse;
  const Base& b = base();
  auto image = shared_image_reader_new(std::make_unique<morva::fuzz::PatchedStream>(
      b.bytes, morva::fuzz::patches_parse(data, size, b.bytes.size(), b.hot)));
  auto reader = partition_reader_new(image, 0, b.bytes.size());
  if (!reader) __builtin_trap();
  reader->budget_bytes = 8 << 20;
  auto volume = FatVolume::open(*reader);
  if (!volume) return 0;
  (void)volume->status();
  std::vector<std::uint8_t> buffer(65536);
  auto read_all = [&](const std::string& path) {
    auto file = volume->file_open(path);
    if (!file) return;
    // At most 64 reads of up to 64 KiB, so one file costs no more than 4 MiB here even if a
    // patched cluster chain loops.
    for (int blocks = 0; blocks < 64; ++blocks) {
      auto n = volume->file_read(*file, buffer);
      if (!n || *n == 0) return;
      if (*n > buffer.size()) __builtin_trap();
    }
  };
  auto root = volume->folder_entries("");
  if (!root) return 0;
  for (const FatEntry& e : *root) {
    // Dot entries would lead back to the same folder or its parent, and a patched name holding a
    // slash would be split as a path once joined.
    if (e.name == "." || e.name == ".." || e.name.empty() || e.name.find('/') != std::string::npos) continue;
    if (e.is_folder()) {
      auto inner = volume->folder_entries(e.name);
      if (!inner) continue;
      for (const FatEntry& f : *inner)
        if (!f.is_folder() && !f.name.empty() && f.name.find('/') == std::string::npos) read_all(e.name + "/" + f.name);
    } else {
      read_all(e.name);
    }
  }
  if (reader->read_bytes > reader->budget_bytes) __builtin_trap();
  return 0;
}
