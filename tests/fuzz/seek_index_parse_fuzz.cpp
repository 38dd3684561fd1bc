// The `.seek` parser and the entry check on arbitrary bytes: no crash, no
// allocation beyond the declared bounds, and an accepted index writes back to
// exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imaging/format/seek_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morva::imaging::MemoryReader reader(std::span(data, size));
  auto parsed = morva::imaging::seek_index_parse(reader, size);
  if (!parsed) return 0;
  if (parsed->entries.size() > morva::imaging::kSeekIndexMaxEntries) std::abort();
  std::vector<std::uint8_t> bytes;
  if (!morva::imaging::seek_index_to_bytes(*parsed, bytes)) std::abort();
  if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();

  morva::imaging::ImageMetadata m;
  m.version = parsed->hashed ? 1 : 2;
  m.integrity_none = !parsed->hashed;
  m.compression = parsed->codec;
  m.original_size = parsed->original_size;
  m.stored_size = parsed->stored_size;
  m.original_sha256 = parsed->original_sha256;
  m.stored_sha256 = parsed->stored_sha256;
  (void)morva::imaging::seek_index_check_against_metadata(*parsed, m, parsed->stored_size);
  return 0;
}
