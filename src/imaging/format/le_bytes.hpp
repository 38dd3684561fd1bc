// Little-endian unsigned integers read from raw bytes (index files, frame
// records). The caller has checked that enough bytes are there.
#pragma once

#include <cstdint>

namespace morva {

inline std::uint64_t load_le_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline std::uint32_t load_le_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace morva
