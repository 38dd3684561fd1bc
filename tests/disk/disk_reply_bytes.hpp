// Control replies of a disk handle in the Windows byte layouts, for scripted
// handles: device number, device descriptor, access alignment, length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows_layouts.hpp"

namespace morva::test {

// STORAGE_DEVICE_NUMBER: device type (7 is a disk), number, partition.
inline std::vector<uint8_t> device_number_reply(uint32_t number, uint32_t type = 7, uint32_t partition = 0) {
  std::vector<uint8_t> b(12);
  platform::win::put_u32(b, 0, type);
  platform::win::put_u32(b, 4, number);
  platform::win::put_u32(b, 8, partition);
  return b;
}

// STORAGE_DEVICE_DESCRIPTOR with the serial right after the fixed part.
inline std::vector<uint8_t> descriptor_reply(const std::string& serial, uint32_t bus) {
  std::vector<uint8_t> b(36);
  b.insert(b.end(), serial.begin(), serial.end());
  b.push_back(0);
  platform::win::put_u32(b, 0, 36);
  platform::win::put_u32(b, 4, static_cast<uint32_t>(b.size()));
  platform::win::put_u32(b, 24, 36);
  platform::win::put_u32(b, 28, bus);
  return b;
}

// STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR with its version and size fields.
inline std::vector<uint8_t> alignment_reply(uint32_t logical, uint32_t version = 28, uint32_t size = 28) {
  std::vector<uint8_t> b(28);
  platform::win::put_u32(b, 0, version);
  platform::win::put_u32(b, 4, size);
  platform::win::put_u32(b, 16, logical);
  return b;
}

// One little-endian 64-bit value (GET_LENGTH_INFORMATION).
inline std::vector<uint8_t> u64_reply(uint64_t v) {
  std::vector<uint8_t> b(8);
  platform::win::put_u64(b, 0, v);
  return b;
}

}  // namespace morva::test
