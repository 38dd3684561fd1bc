// The helper's readers of what lsblk and the kernel print: lsblk's JSON
// tree, the fallback mount and swap tables, the mount-path escapes and the
// usb-storage quirks value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/utf8.hpp"
#include "helper/helper_linux_inventory.hpp"
#include "helper/helper_lsblk_records.hpp"
#include "helper/helper_sysfs.hpp"
#include "helper/helper_usb_transport.hpp"

using namespace morva::helper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lsblk_records_build(text);
  // The input split in three: lsblk text, mountinfo, swaps.
  size_t a = text.find('\x01'), b = a == std::string_view::npos ? a : text.find('\x01', a + 1);
  if (b != std::string_view::npos) {
    (void)lsblk_fallback_records_build(text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1));
  }
  (void)mount_path_unescape(text);
  (void)majmin_is_valid(text);
  (void)split_whitespace(text);
  (void)morva::utf8_lossy(text);
  if (size <= 256) (void)usb_storage_quirks_merge(std::string(text), 0x0781, 0x5581);
  for (const auto& d : lsblk_records_build(morva::utf8_lossy(text)).value_or(std::vector<morva::disk::LocalDisk>{}))
    (void)mount_source_on_disk(text, d.path);
  return 0;
}
