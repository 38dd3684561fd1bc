// The Windows constants the disk layer speaks in: control codes, device
// interface classes, registry property numbers, storage bus codes, HRESULTs,
// and the byte layouts of the structures that control calls return. The Linux
// stand-ins answer in these same layouts, so the length and offset checks
// above them run on real bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace morva::platform::win {

// Control codes (DeviceIoControl).
inline constexpr uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
inline constexpr uint32_t IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;
inline constexpr uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
inline constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x700A0;
inline constexpr uint32_t IOCTL_DISK_GET_DISK_ATTRIBUTES = 0x700F0;
inline constexpr uint32_t IOCTL_DISK_SET_DISK_ATTRIBUTES = 0x7C0F4;
inline constexpr uint32_t IOCTL_DISK_UPDATE_PROPERTIES = 0x70140;
inline constexpr uint32_t FSCTL_LOCK_VOLUME = 0x90018;
inline constexpr uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x560000;
inline constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x90020;
inline constexpr uint32_t IOCTL_USB_GET_HUB_INFORMATION_EX = 0x220454;
inline constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME = 0x220420;
inline constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX = 0x220448;
inline constexpr uint32_t IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2 = 0x22045C;

// STORAGE_PROPERTY_QUERY: PropertyId u32 at 0, QueryType u32 at 4, 1 byte of
// additional parameters (12 bytes with padding).
inline constexpr uint32_t StorageDeviceProperty = 0;
inline constexpr uint32_t StorageAccessAlignmentProperty = 6;
inline constexpr uint32_t PropertyStandardQuery = 0;
inline constexpr size_t STORAGE_PROPERTY_QUERY_SIZE = 12;

// STORAGE_DEVICE_DESCRIPTOR (fixed part 36 bytes).
namespace device_descriptor {
inline constexpr size_t Version = 0, Size = 4, DeviceType = 8, DeviceTypeModifier = 9,
                        RemovableMedia = 10, CommandQueueing = 11, VendorIdOffset = 12,
                        ProductIdOffset = 16, ProductRevisionOffset = 20,
                        SerialNumberOffset = 24, BusType = 28, RawPropertiesLength = 32;
inline constexpr size_t FixedSize = 36;
}  // namespace device_descriptor

// STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR (28 bytes).
namespace alignment_descriptor {
inline constexpr size_t Version = 0, Size = 4, BytesPerCacheLine = 8,
                        BytesOffsetForCacheAlignment = 12, BytesPerLogicalSector = 16,
                        BytesPerPhysicalSector = 20, BytesOffsetForSectorAlignment = 24;
inline constexpr size_t FixedSize = 28;
}  // namespace alignment_descriptor

// DISK_GEOMETRY_EX: DISK_GEOMETRY (Cylinders i64 0, MediaType u32 8,
// TracksPerCylinder u32 12, SectorsPerTrack u32 16, BytesPerSector u32 20),
// DiskSize i64 at 24, then variable data.
namespace geometry_ex {
inline constexpr size_t Cylinders = 0, MediaType = 8, TracksPerCylinder = 12,
                        SectorsPerTrack = 16, BytesPerSector = 20, DiskSize = 24;
inline constexpr size_t FixedSize = 32;
inline constexpr uint32_t FixedMedia = 12;
}  // namespace geometry_ex

// STORAGE_DEVICE_NUMBER: DeviceType u32 0, DeviceNumber u32 4, PartitionNumber u32 8.
inline constexpr size_t STORAGE_DEVICE_NUMBER_SIZE = 12;
inline constexpr uint32_t FILE_DEVICE_DISK = 7;

// GET_DISK_ATTRIBUTES: Version u32 0 (= 16), Reserved u32 4, Attributes u64 8.
// SET_DISK_ATTRIBUTES: Version u32 0 (= 40), Persist u8 4, Reserved1 3 bytes,
// Attributes u64 8, AttributesMask u64 16, Reserved2 4 x u32 at 24.
inline constexpr size_t GET_DISK_ATTRIBUTES_SIZE = 16;
inline constexpr size_t SET_DISK_ATTRIBUTES_SIZE = 40;
inline constexpr uint64_t DISK_ATTRIBUTE_OFFLINE = 0x1;
inline constexpr uint64_t DISK_ATTRIBUTE_READ_ONLY = 0x2;

// USB hub replies.
namespace usb {
inline constexpr size_t HubInformationExSize = 77;
inline constexpr size_t HubInfoHighestPortNumber = 4;
inline constexpr size_t DriverKeyNameActualLength = 4, DriverKeyName = 8;
inline constexpr size_t ConnectionInfoExSpeed = 23, ConnectionInfoExStatus = 31;
inline constexpr size_t ConnectionInfoExMinSize = 35;
inline constexpr size_t ConnectionInfoV2Length = 4, ConnectionInfoV2Protocols = 8,
                        ConnectionInfoV2Flags = 12, ConnectionInfoV2Size = 16;
inline constexpr uint32_t DeviceConnected = 1;
inline constexpr uint8_t UsbLowSpeed = 0, UsbFullSpeed = 1, UsbHighSpeed = 2, UsbSuperSpeed = 3;
inline constexpr uint32_t V2OperatingAtSuperSpeedOrHigher = 0x1;
inline constexpr uint32_t V2OperatingAtSuperSpeedPlusOrHigher = 0x4;
inline constexpr uint32_t SupportedProtocolUsb300 = 0x4;
}  // namespace usb

// VOLUME_DISK_EXTENTS with room for one DISK_EXTENT: NumberOfDiskExtents u32 at
// 0, DiskNumber u32 at 8, StartingOffset i64 at 16, ExtentLength i64 at 24.
inline constexpr size_t VOLUME_DISK_EXTENTS_ONE_SIZE = 32;

inline constexpr int ERROR_NO_MORE_FILES = 18;

// STORAGE_BUS_TYPE codes.
namespace bus {
inline constexpr uint16_t Unknown = 0, Scsi = 1, Atapi = 2, Ata = 3, Ieee1394 = 4, Ssa = 5,
                          Fibre = 6, Usb = 7, Raid = 8, iScsi = 9, Sas = 10, Sata = 11,
                          Sd = 12, Mmc = 13, Virtual = 14, FileBackedVirtual = 15,
                          Spaces = 16, Nvme = 17;
}  // namespace bus

// Configuration-manager registry properties.
inline constexpr uint32_t CM_DRP_SERVICE = 5;
inline constexpr uint32_t CM_DRP_DRIVER = 10;

// Device interface classes, written as SetupAPI shows them.
inline constexpr std::string_view GUID_DEVINTERFACE_DISK = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr std::string_view GUID_DEVINTERFACE_USB_HUB = "{F18A0E88-C30C-11D0-8815-00A0C906BED8}";
inline constexpr std::string_view GUID_DEVINTERFACE_VOLUME = "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}";

// HRESULTs.
inline constexpr uint32_t S_OK = 0x0;
inline constexpr uint32_t S_FALSE = 0x1;
inline constexpr uint32_t WBEM_S_FALSE = 0x1;
inline constexpr uint32_t WBEM_S_TIMEDOUT = 0x40004;
inline constexpr uint32_t RPC_E_TIMEOUT = 0x8001011F;
inline constexpr uint32_t HRESULT_ERROR_TIMEOUT = 0x800705B4;
inline constexpr uint32_t WBEM_E_ACCESS_DENIED = 0x80041003;
inline constexpr uint32_t E_ACCESSDENIED = 0x80070005;
inline constexpr uint32_t WBEM_E_FAILED = 0x80041001;
inline constexpr uint32_t WBEM_E_INVALID_NAMESPACE = 0x8004100E;
inline constexpr uint32_t WBEM_E_INVALID_QUERY = 0x80041017;
inline constexpr uint32_t WBEM_E_INVALID_CLASS = 0x80041010;
inline constexpr long WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr long WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr long WBEM_FLAG_CONNECT_USE_MAX_WAIT = 0x80;

inline bool hresult_failed(uint32_t hr) { return (hr & 0x80000000u) != 0; }

// Little-endian field access on reply buffers. Reads past the end give 0; the
// callers check lengths before they read.
inline uint32_t get_u32(std::span<const uint8_t> b, size_t off) {
  if (off + 4 > b.size()) return 0;
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
         uint32_t(b[off + 3]) << 24;
}
inline uint16_t get_u16(std::span<const uint8_t> b, size_t off) {
  if (off + 2 > b.size()) return 0;
  return uint16_t(b[off] | b[off + 1] << 8);
}
inline uint64_t get_u64(std::span<const uint8_t> b, size_t off) {
  return uint64_t(get_u32(b, off)) | uint64_t(get_u32(b, off + 4)) << 32;
}
inline void put_u32(std::span<uint8_t> b, size_t off, uint32_t v) {
  if (off + 4 > b.size()) return;
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
inline void put_u16(std::span<uint8_t> b, size_t off, uint16_t v) {
  if (off + 2 > b.size()) return;
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
inline void put_u64(std::span<uint8_t> b, size_t off, uint64_t v) {
  put_u32(b, off, uint32_t(v));
  put_u32(b, off + 4, uint32_t(v >> 32));
}

}  // namespace morva::platform::win
