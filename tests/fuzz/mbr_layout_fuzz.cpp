// The MBR/EBR reader and the captured-prefix boundary on arbitrary bytes: no
// crash, and every chain ends (the walk is bounded).
#include <cstdint>

#include "disk/partition_mbr.hpp"
#include "fuzz/fuzz_memory_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva;
  for (std::uint64_t sector : {512u, 4096u}) {
    std::uint64_t usable = size - size % sector;
    fuzz::InputSource source(data, size);
    auto layout = disk::mbr_layout_read(source, usable, sector);
    if (layout && layout->has_value()) {
      const auto& l = **layout;
      if (l.records.empty() || l.records.front().offset != 0 || l.boundary_bytes > usable) __builtin_trap();
      for (const auto& r : l.records)
        if (r.data.size() != sector || r.offset + sector > usable) __builtin_trap();
    }
    // The same table claimed to sit on a much larger disk.
    fuzz::InputSource larger(data, size);
    (void)disk::mbr_layout_read(larger, usable * 64 + sector * 64, sector);
    (void)disk::mbr_boundary_from_prefix(std::span(data, size), usable, sector);
  }
  return 0;
}
