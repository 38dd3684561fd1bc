// GPT validation on arbitrary bytes: no crash, and a validated result keeps its
// own invariants.
#include <cstdint>

#include "disk/gpt.hpp"
#include "fuzz/fuzz_memory_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva;
  for (std::uint64_t sector : {512u, 4096u}) {
    fuzz::InputSource source(data, size);
    auto gpt = disk::gpt_read_validated(source, sector, size / sector);
    if (gpt && gpt->has_value()) {
      const auto& g = **gpt;
      if (g.entries_padded.size() % sector != 0 || g.backup_header.size() != sector ||
          g.first_usable_lba > g.last_usable_lba || g.last_usable_lba >= g.backup_array_lba())
        __builtin_trap();
      auto end = disk::gpt_entries_end_lba(g);
      if (end && *end > g.last_usable_lba + 1) __builtin_trap();
    }
    // Through a captured window with a hole in the middle.
    std::size_t half = size / 2;
    disk::CapturedImageWindow window(disk::Bytes(data, data + half / 2),
                                     disk::Bytes(data + half, data + size), size);
    (void)disk::gpt_read_validated(window, sector, size / sector);
  }
  return 0;
}
