/*
 * Sends control codes to an open disk handle and checks the byte count and fields of a reply
 * before using its values. One path compares the device number with the number in a drive path.
 * The other collects facts in steps: the descriptor for serial and bus type, then the length, then
 * the sector size, which must divide that length. The sector size comes from the alignment
 * property, or from the extended geometry when the alignment call fails. Nothing is kept between
 * calls; results are returned by value.
 */
#include "disk/disk_handle_queries.hpp"

#include <vector>

#include "disk/local_disk.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::disk {

namespace win = platform::win;

namespace {

using platform::DeviceHandle;
namespace dd = win::device_descriptor;
namespace ad = win::alignment_descriptor;

// v & (v - 1) clears the lowest set bit, so 4096 gives 0 while 520 leaves 512. Zero would also
// give 0 and is excluded first, which lets callers use a passing value as a divisor.
bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::vector<uint8_t> property_query(uint32_t property) {
  std::vector<uint8_t> q(win::STORAGE_PROPERTY_QUERY_SIZE, 0);
  win::put_u32(q, 0, property);
  win::put_u32(q, 4, win::PropertyStandardQuery);
  return q;
}

// Rebuilds each code point so that overlong forms, surrogates and values above 0x10FFFF are
// refused as well as broken sequences. The bytes C0 80 have a valid shape but decode to 0, below
// the two-byte minimum of 0x80, and fail. Empty input passes.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { len = 1; cp = c; }
    else if ((c >> 5) == 6) { len = 2; cp = c & 0x1F; }
    else if ((c >> 4) == 14) { len = 3; cp = c & 0x0F; }
    else if ((c >> 3) == 30) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

Result<uint32_t> device_io_control(DeviceHandle& h, uint32_t code, std::span<const uint8_t> in,
                                   std::span<uint8_t> out) {
  return h.io_control(code, in, out);
}

Status whole_disk_handle_check(DeviceHandle& h, std::string_view path) {
  auto number = platform::parse_physical_drive_number(path);
  if (!number) return fail(ErrorKind::Other, "invalid Windows physical disk path");
  std::vector<uint8_t> out(win::STORAGE_DEVICE_NUMBER_SIZE, 0);
  uint32_t n = MORVA_TRY(device_io_control(h, win::IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, out));
  uint32_t partition = win::get_u32(out, 8);
  // The reply holds the device type at 0, the disk number at 4 and the partition number at 8.
  // Partition 0 or 0xFFFFFFFF is accepted as the whole disk; another number means the handle is on
  // a partition.
  if (n < win::STORAGE_DEVICE_NUMBER_SIZE || win::get_u32(out, 0) != win::FILE_DEVICE_DISK ||
      win::get_u32(out, 4) != *number || (partition != 0 && partition != 0xFFFFFFFFu))
    return fail(ErrorKind::Other, "native handle does not identify the selected whole physical disk");
  return {};
}

Result<DescriptorFacts> storage_descriptor_query(DeviceHandle& h) {
  std::vector<uint8_t> out(4096, 0);
  auto q = property_query(win::StorageDeviceProperty);
  uint32_t n = MORVA_TRY(device_io_control(h, win::IOCTL_STORAGE_QUERY_PROPERTY, q, out));
  if (n < dd::FixedSize || n > 4096) return fail(ErrorKind::Other, "incomplete Windows storage descriptor");
  uint32_t size = win::get_u32(out, dd::Size);
  // The size the descriptor claims must lie within the bytes returned, because the offset check
  // and the scan below use it as their limit inside the buffer.
  if (size < dd::FixedSize || size > n) return fail(ErrorKind::Other, "invalid Windows storage descriptor size");
  uint32_t off = win::get_u32(out, dd::SerialNumberOffset);
  // An offset of 0 also ends here, being smaller than the fixed part of the descriptor.
  if (off < dd::FixedSize || off >= size)
    return fail(ErrorKind::PermissionDenied, "USB disk has no valid stable serial number");
  size_t end = off;
  while (end < size && out[end] != 0) ++end;
  // A serial that runs to the end without a zero byte is refused, not cut, as a shortened serial
  // could match a different disk.
  if (end >= size) return fail(ErrorKind::PermissionDenied, "USB disk serial is not terminated within the descriptor");
  std::string_view raw(reinterpret_cast<const char*>(out.data()) + off, end - off);
  if (!valid_utf8(raw)) return fail(ErrorKind::PermissionDenied, "USB disk serial is not valid UTF-8");
  std::string_view trimmed = trim_white(raw);
  if (trimmed.empty()) return fail(ErrorKind::PermissionDenied, "USB disk has empty serial number");
  // The trimmed text is a view into the local reply buffer, so it has to be copied into a string
  // before returning.
  return DescriptorFacts{std::string(trimmed), win::get_u32(out, dd::BusType)};
}

Result<NativeDiskFacts> native_disk_facts_query(DeviceHandle& h) {
  DescriptorFacts desc = MORVA_TRY(storage_descriptor_query(h));

  std::vector<uint8_t> len_out(8, 0);
  uint32_t n = MORVA_TRY(device_io_control(h, win::IOCTL_DISK_GET_LENGTH_INFO, {}, len_out));
  if (n < 8) return fail(ErrorKind::Other, "incomplete Windows disk length response");
  uint64_t length = win::get_u64(len_out, 0);

  std::vector<uint8_t> al(ad::FixedSize, 0);
  auto q = property_query(win::StorageAccessAlignmentProperty);
  // Kept as a Result instead of returning on error, because a failed call leads to the geometry
  // fallback. A call that succeeds with bad fields is an error and does not fall back.
  Result<uint32_t> al_result = device_io_control(h, win::IOCTL_STORAGE_QUERY_PROPERTY, q, al);

  // Read as a signed number, so both 0 and lengths of 2^63 or more are refused before the
  // remainder checks.
  if (static_cast<int64_t>(length) <= 0) return fail(ErrorKind::Other, "Windows returned invalid disk capacity");

  uint32_t sector = 0;
  if (al_result) {
    uint32_t got = *al_result;
    uint32_t version = win::get_u32(al, ad::Version), size = win::get_u32(al, ad::Size);
    sector = win::get_u32(al, ad::BytesPerLogicalSector);
    // The power-of-two test comes before the remainder, so a reported sector size of 0 never
    // becomes a divisor.
    if (got < ad::FixedSize || version < ad::FixedSize || size < ad::FixedSize || size > got ||
        !power_of_two(sector) || length % sector != 0)
      return fail(ErrorKind::Other, "Windows returned invalid storage alignment data");
  } else {
    const Error& alignment_error = al_result.error();
    std::vector<uint8_t> geo(64, 0);
    auto g = device_io_control(h, win::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, geo);
    if (!g) {
      return fail(g.error().kind(), "storage alignment query failed (" + alignment_error.message() +
                                        "); extended disk geometry fallback failed (" + g.error().message() + ")");
    }
    std::optional<std::string> inner;
    uint32_t bps = win::get_u32(geo, win::geometry_ex::BytesPerSector);
    uint64_t disk_size = win::get_u64(geo, win::geometry_ex::DiskSize);
    // The fallback must also agree with the length queried earlier: a geometry whose disk size
    // differs by a single byte is refused. The reply size is tested first, since a short reply
    // leaves zeros in the buffer.
    if (*g < win::geometry_ex::FixedSize)
      inner = "incomplete Windows extended disk geometry response";
    else if (!power_of_two(bps) || disk_size != length || length % bps != 0)
      inner = "Windows extended disk geometry does not match queried capacity";
    if (inner)
      return fail(ErrorKind::Other, "storage alignment query was unsupported (" + alignment_error.message() +
                                        "); extended disk geometry fallback failed validation (" + *inner + ")");
    sector = bps;
  }
  return NativeDiskFacts{std::move(desc.serial), length, sector, desc.bus_type};
}

}  // namespace morva::disk
