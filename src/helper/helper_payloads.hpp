// The payloads of the helper protocol: the binary source-file requests, the
// JSON requests the helper reads and the JSON replies it writes, the bounds of
// a stream request and the error reply.
//
// Readers are lenient where the protocol allows it (missing optional keys,
// unknown keys in RemoteDisk, ConnectionInfo, OpenDeviceRequest and
// ReadDeviceRequest); unknown keys are refused in StreamDeviceRequest's top
// level, SpeedTestRequest and PrepareUsbTransportRequest. Writers emit the
// keys in the protocol's order with no whitespace.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "disk/local_disk.hpp"

namespace morva::helper {

inline constexpr uint32_t kJsonPayloadLimit = 16'842'804;
inline constexpr size_t kPathMaxBytes = 4096;
inline constexpr uint32_t kDataBound = 16'777'216;
inline constexpr size_t kInventoryMaxRecords = 128;
inline constexpr size_t kErrorMessageMaxChars = 256;
inline constexpr size_t kErrorPayloadMaxBytes = 1024;

struct RemoteDisk {
  std::string path;
  uint64_t size_bytes = 0;
  uint32_t logical_sector_bytes = 0;
  std::optional<std::string> model;
  std::string serial;
  std::string source_id;
  std::string prefix_fingerprint;
  std::optional<ConnectionInfo> connection;
  bool operator==(const RemoteDisk&) const = default;
};

struct ReadDeviceRequest {
  uint32_t handle_id = 0;
  std::string source_id;
  std::string prefix_fingerprint;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t codec = 0;
  int32_t level = 0;
  bool checksum = false;
  bool operator==(const ReadDeviceRequest&) const = default;
};

struct StreamDeviceRequest {
  ReadDeviceRequest read;
  uint64_t total_length = 0;
  std::optional<uint32_t> remote_buffer_mib;
  bool operator==(const StreamDeviceRequest&) const = default;
};

struct OpenDeviceRequest {
  RemoteDisk disk;
};

struct PrepareUsbTransportRequest {
  RemoteDisk disk;
};

struct SpeedTestRequest {
  uint8_t duration_seconds = 0;
};

struct DeviceOpened {
  uint32_t handle_id = 0;
  std::string source_id;
  uint64_t size_bytes = 0;
  uint32_t logical_sector_bytes = 0;
  std::string prefix_fingerprint;
};

struct HelperCapabilities {
  std::string architecture;
  bool aes_hardware = false;
  bool device_streaming = false;
  bool continuous_device_streaming = false;
  bool configurable_stream_buffer = false;
};

struct HelperErrorPayload {
  std::string code;
  std::string message;
};

struct SourceReadRequest {
  std::string path;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t codec = 0;
  int32_t level = 0;
  bool checksum = false;
};

// Binary payloads of kinds 1 and 2.
Result<std::string> helper_path_decode(std::span<const uint8_t> payload);
Result<SourceReadRequest> source_read_request_decode(std::span<const uint8_t> payload);

// JSON request decoders. A payload above the frame limit is refused first.
Result<RemoteDisk> remote_disk_decode(std::span<const uint8_t> payload);
Result<OpenDeviceRequest> open_device_request_decode(std::span<const uint8_t> payload);
Result<ReadDeviceRequest> read_device_request_decode(std::span<const uint8_t> payload);
Result<StreamDeviceRequest> stream_device_request_decode(std::span<const uint8_t> payload);
Result<SpeedTestRequest> speed_test_request_decode(std::span<const uint8_t> payload);
Result<PrepareUsbTransportRequest> prepare_usb_request_decode(std::span<const uint8_t> payload);

// JSON reply writers.
Result<std::string> remote_disk_json_write(const RemoteDisk& disk);
Result<std::string> inventory_reply_encode(const std::vector<RemoteDisk>& records);
Result<std::string> device_opened_encode(const DeviceOpened& opened);
Result<std::string> capabilities_reply_encode(const HelperCapabilities& caps);
Result<std::string> stream_ack_encode(const StreamDeviceRequest& request);
Result<std::string> error_reply_encode(const HelperErrorPayload& payload);

// The error reply for an error: code "permission_denied" for that kind, else
// "error"; the message without control characters, at most 256 characters,
// shortened further at a character boundary until the whole payload is at most
// 1,024 bytes. Never fails.
std::string error_reply_build(const Error& error);

// Bounds of a stream request (invalid input "invalid bounded device stream
// range or identity" when any rule fails).
Status stream_request_check_bounds(const StreamDeviceRequest& request, uint64_t disk_size,
                                   uint32_t sector_bytes, bool continuous);

// Identity rules of a requested disk (invalid data "invalid remote disk identity").
Status remote_disk_identity_validate(const RemoteDisk& disk);

bool remote_disk_equal(const RemoteDisk& a, const RemoteDisk& b);
bool connection_info_equal(const std::optional<ConnectionInfo>& a,
                           const std::optional<ConnectionInfo>& b);

}  // namespace morva::helper
