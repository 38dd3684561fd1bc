// The partition-table artifact and its sfdisk text on arbitrary bytes taken as
// a disk image: the records are the sectors a capture would collect (the GPT
// metadata when the MBR carries a protective entry, every sector otherwise).
// No crash, no unbounded walk, and any text is within its size limit.
#include <cstdint>
#include <cstring>

#include "disk/gpt.hpp"
#include "disk/partition_table_artifact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva;
  using namespace morva::disk;
  const std::uint64_t s = 512;
  const std::uint64_t image = size - size % s;
  if (image < s) return 0;
  auto sector = [&](std::uint64_t offset, std::uint64_t length) {
    return PartitionTableRecord{Bytes(data + offset, data + offset + length), offset};
  };
  bool protective = false;
  for (int i = 0; i < 4; ++i) protective |= data[446 + 16 * i + 4] == 0xEE;

  PartitionTableArtifact artifact{{}, 512};
  if (protective && image >= 4 * s) {
    std::span<const std::uint8_t> header(data + s, s);
    std::uint64_t length = le_read(header, 80, 4) * le_read(header, 84, 4);
    std::uint64_t array = (length + s - 1) / s * s;
    artifact.records.push_back(sector(0, s));
    artifact.records.push_back(sector(s, s));
    if (array > 0 && 2 * s + array <= image - s) {
      artifact.records.push_back(sector(2 * s, array));
      if (image - s - array >= 2 * s + array) artifact.records.push_back(sector(image - s - array, array));
    }
    artifact.records.push_back(sector(image - s, s));
  } else {
    for (std::uint64_t at = 0; at < image && artifact.records.size() < 4097; at += s)
      artifact.records.push_back(sector(at, s));
  }
  auto text = partition_table_artifact_build(artifact, image);
  if (text && text->size() > kSfdiskTextMax) __builtin_trap();
  return 0;
}
