// Opening arbitrary bytes for browsing, and previewing them: no crash, every
// walk bounded, and every partition found lies inside the image.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "browse/image_browser_open.hpp"
#include "browse/partition_preview.hpp"

namespace {

// Runs the browser and the preview over the same bytes, once for each sector size. Bytes is the
// in-memory stream behind both, with a position moved by seek and read. Each consumer owns its own
// stream, so neither disturbs the other's position. Failed opens and previews are accepted; only
// results that break the checked limits trap.
struct Bytes final : morva::browse::BrowseStream {
  explicit Bytes(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  std::vector<std::uint8_t> bytes;
  std::uint64_t position = 0;
  morva::Result<std::uint64_t> seek(morva::browse::SeekFrom whence, std::int64_t offset) override {
    const std::int64_t base = whence == morva::browse::SeekFrom::Start ? 0
                              : whence == morva::browse::SeekFrom::End ? static_cast<std::int64_t>(bytes.size())
                                                                       : static_cast<std::int64_t>(position);
    // Only positions before the start are refused. One past the end is kept, and read then returns
    // zero bytes.
    if (base + offset < 0) return morva::fail(morva::ErrorKind::InvalidInput, "seek position is out of range");
    position = static_cast<std::uint64_t>(base + offset);
    return position;
  }
  morva::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (position >= bytes.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(buffer.size(), bytes.size() - position);
    std::memcpy(buffer.data(), bytes.data() + position, n);
    position += n;
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva::browse;
  for (std::uint32_t sector : {512u, 4096u}) {
    // Whole sectors only: 5000 bytes become 4608 for 512-byte sectors and 4096 for 4096-byte ones.
    const std::uint64_t usable = size - size % sector;
    if (usable == 0) continue;
    std::vector<std::uint8_t> bytes(data, data + usable);
    auto opened = image_browser_open(std::make_unique<Bytes>(bytes), usable, sector);
    if (opened) {
      for (const auto& p : opened->partitions)
        if (p.offset_bytes + p.length_bytes > usable || p.length_bytes == 0) __builtin_trap();
      // Without a table the list must be empty, and with one it must not be, except that GPT may
      // come with either.
      if (opened->partitions.empty() != (opened->table_kind == TableKind::None) &&
          opened->table_kind != TableKind::Gpt)
        __builtin_trap();
    }
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The buffer can be moved this time because the browser above was given a copy.
    PreviewReader reader(std::make_unique<Bytes>(std::move(bytes)), cancel);
    auto preview = partition_preview_common(reader, "/dev/sdz", usable, sector, cancel);
    if (preview && preview->partitions.size() > kPreviewPartitionLimit) __builtin_trap();
  }
  return 0;
}
