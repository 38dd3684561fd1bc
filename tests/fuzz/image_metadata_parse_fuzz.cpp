// The `.meta.ini` parser on arbitrary bytes: it must never crash, and whatever
// it accepts must render to a file that parses back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imaging/format/image_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = morva::imaging::image_metadata_parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  if (parsed->partition_table_text && parsed->partition_table_text->size() > morva::imaging::kEmbeddedSfdiskMaxBytes)
    std::abort();
  auto again = morva::imaging::image_metadata_parse(morva::imaging::image_metadata_to_text(*parsed));
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
