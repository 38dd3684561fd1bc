// The helper's payload codecs: the binary source-file requests, the JSON
// requests the helper reads and the JSON replies it writes, and the error
// reply. The records and the stream bounds are the shared ones of
// helper_protocol/payloads.hpp.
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
#include "helper_protocol/payloads.hpp"

namespace morva::helper {

using helper_protocol::DeviceOpened;
using helper_protocol::HelperCapabilities;
using helper_protocol::HelperErrorPayload;
using helper_protocol::kDataBound;
using helper_protocol::kErrorMessageMaxChars;
using helper_protocol::kErrorPayloadMaxBytes;
using helper_protocol::kInventoryMaxRecords;
using helper_protocol::kJsonPayloadLimit;
using helper_protocol::kPathMaxBytes;
using helper_protocol::OpenDeviceRequest;
using helper_protocol::PrepareUsbTransportRequest;
using helper_protocol::ReadDeviceRequest;
using helper_protocol::RemoteDisk;
using helper_protocol::SpeedTestRequest;
using helper_protocol::stream_request_check_bounds;
using helper_protocol::StreamDeviceRequest;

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

// Identity rules of a requested disk (invalid data "invalid remote disk identity").
Status remote_disk_identity_validate(const RemoteDisk& disk);

bool remote_disk_equal(const RemoteDisk& a, const RemoteDisk& b);
bool connection_info_equal(const std::optional<ConnectionInfo>& a,
                           const std::optional<ConnectionInfo>& b);

}  // namespace morva::helper
