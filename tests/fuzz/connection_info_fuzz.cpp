// Connection facts as JSON from a remote helper or a saved job.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "disk/local_disk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = morva::disk::connection_info_from_json(text);
  if (info) {
    auto again = morva::disk::connection_info_from_json(morva::disk::connection_info_to_json(*info));
    if (!again || !(*again == *info)) __builtin_trap();
  }
  return 0;
}
