// Queries that prove which physical disk an open handle is: that it is the
// whole disk with a given number, and what the disk reports about itself
// (serial, bus type, length, logical sector size). They only read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/disk_handle.hpp"

namespace morva::disk {

struct NativeDiskFacts {
  std::string serial;  // trimmed, non-empty
  uint64_t length_bytes = 0;
  uint32_t logical_sector_bytes = 0;
  uint32_t bus_type = 0;  // STORAGE_BUS_TYPE
};

// The serial and bus type of the storage device descriptor (the first step of
// native_disk_facts_query).
struct DescriptorFacts {
  std::string serial;
  uint32_t bus_type = 0;
};

Result<uint32_t> device_io_control(platform::DeviceHandle& handle, uint32_t code, std::span<const uint8_t> in,
                                   std::span<uint8_t> out);
Status whole_disk_handle_check(platform::DeviceHandle& handle, std::string_view path);
Result<DescriptorFacts> storage_descriptor_query(platform::DeviceHandle& handle);
Result<NativeDiskFacts> native_disk_facts_query(platform::DeviceHandle& handle);

}  // namespace morva::disk
