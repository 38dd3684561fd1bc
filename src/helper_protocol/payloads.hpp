// The records carried by the helper protocol's payloads, their limits, and the
// bounds of a stream request, one rule set for the helper and the client.
//
// Holds plain records and the one shared check. Not here: their codecs
// (payload_codec.hpp, on the JSON entries of payload_json.hpp that saved jobs
// share), the transport chunk (transport_chunk.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/connection_info.hpp"
#include "core/error.hpp"

namespace morva::helper_protocol {

inline constexpr uint32_t kJsonPayloadLimit = 16'842'804;
inline constexpr size_t kPathMaxBytes = 4096;
inline constexpr uint32_t kDataBound = 16'777'216;
inline constexpr size_t kInventoryMaxRecords = 128;
inline constexpr size_t kErrorMessageMaxChars = 256;
inline constexpr size_t kErrorPayloadMaxBytes = 1024;
// A bounded stream (kind 8) covers at most 64 MiB in at most 64 reads.
inline constexpr uint64_t kBoundedStreamMaxBytes = 67'108'864;
inline constexpr uint64_t kBoundedStreamMaxReads = 64;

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

// The binary request of kind 2: one read of a range of a regular file.
struct SourceReadRequest {
  std::string path;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint8_t codec = 0;
  int32_t level = 0;
  bool checksum = false;
  bool operator==(const SourceReadRequest&) const = default;
};

struct StreamDeviceRequest {
  ReadDeviceRequest read;
  uint64_t total_length = 0;
  std::optional<uint32_t> remote_buffer_mib;
  bool operator==(const StreamDeviceRequest&) const = default;
};

struct OpenDeviceRequest {
  RemoteDisk disk;
  bool operator==(const OpenDeviceRequest&) const = default;
};

struct PrepareUsbTransportRequest {
  RemoteDisk disk;
  bool operator==(const PrepareUsbTransportRequest&) const = default;
};

struct SpeedTestRequest {
  uint8_t duration_seconds = 0;
  bool operator==(const SpeedTestRequest&) const = default;
};

struct DeviceOpened {
  uint32_t handle_id = 0;
  std::string source_id;
  uint64_t size_bytes = 0;
  uint32_t logical_sector_bytes = 0;
  std::string prefix_fingerprint;
  bool operator==(const DeviceOpened&) const = default;
};

struct HelperCapabilities {
  std::string architecture;
  bool aes_hardware = false;
  bool device_streaming = false;
  bool continuous_device_streaming = false;
  bool configurable_stream_buffer = false;
  bool operator==(const HelperCapabilities&) const = default;
};

struct HelperErrorPayload {
  std::string code;
  std::string message;
  bool operator==(const HelperErrorPayload&) const = default;
};

// True for exactly 64 characters 0-9, a-f or A-F.
bool is_hex_fingerprint(std::string_view text);

// The bounds of a stream request; any failed rule gives invalid input
// "invalid bounded device stream range or identity". `continuous` (kind 9)
// lifts the 64 MiB and 64-read bounds.
Status stream_request_check_bounds(const StreamDeviceRequest& request, uint64_t disk_size,
                                   uint32_t sector_bytes, bool continuous);

}  // namespace morva::helper_protocol
