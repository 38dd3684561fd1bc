// Storage descriptors, alignment and geometry replies as a device returns them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "disk/disk_handle_queries.hpp"
#include "platform/storage_fixtures.hpp"
#include "platform/windows_layouts.hpp"

// Scripts a fake device handle with slices of the input, then runs the whole-disk check and the
// disk facts query on it, trapping if returned facts lack a serial or have a zero logical sector
// size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is cut into the replies of the four queries.
  size_t q = size / 4;
  // Up to three trailing bytes are dropped: 11 bytes give four replies of 2, and fewer than 4
  // bytes make every reply empty.
  auto part = [&](size_t i) { return std::vector<uint8_t>(data + i * q, data + (i + 1) * q); };
  morva::platform::ScriptedHandle h;
  h.replies[morva::platform::win::IOCTL_STORAGE_GET_DEVICE_NUMBER] = {part(0)};
  h.replies_by_input[{morva::platform::win::IOCTL_STORAGE_QUERY_PROPERTY, 0}] = {part(1)};
  h.replies_by_input[{morva::platform::win::IOCTL_STORAGE_QUERY_PROPERTY, 6}] = {part(2)};
  std::vector<uint8_t> len(8);
  morva::platform::win::put_u64(len, 0, 1ull << 30);
  h.replies[morva::platform::win::IOCTL_DISK_GET_LENGTH_INFO] = {len};
  h.replies[morva::platform::win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX] = {part(3)};
  (void)morva::disk::whole_disk_handle_check(h, "\\\\.\\PhysicalDrive1");
  auto facts = morva::disk::native_disk_facts_query(h);
  if (facts && (facts->serial.empty() || facts->logical_sector_bytes == 0)) __builtin_trap();
  return 0;
}
