// Kernel device notices as they arrive on the uevent socket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "disk/device_events.hpp"
#include "platform/device_notifications.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto notice = morva::platform::parse_uevent(std::string_view(reinterpret_cast<const char*>(data), size));
  if (notice) (void)morva::disk::device_notice_counts(*notice);
  return 0;
}
