// What the helper adds to the shared payload codecs (helper_protocol/
// payload_codec.hpp, named here): the error reply built from an error, and
// the identity rules of a requested disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "disk/local_disk.hpp"
#include "helper_protocol/payload_codec.hpp"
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
using helper_protocol::SourceReadRequest;
using helper_protocol::StreamDeviceRequest;

// The record codecs the helper calls.
using helper_protocol::capabilities_reply_encode;
using helper_protocol::device_opened_encode;
using helper_protocol::error_reply_encode;
using helper_protocol::helper_path_decode;
using helper_protocol::inventory_reply_encode;
using helper_protocol::open_device_request_decode;
using helper_protocol::PayloadBytes;
using helper_protocol::prepare_usb_request_decode;
using helper_protocol::read_device_request_decode;
using helper_protocol::remote_disk_decode;
using helper_protocol::remote_disk_json_write;
using helper_protocol::source_read_request_decode;
using helper_protocol::speed_test_request_decode;
using helper_protocol::stream_device_request_decode;
using helper_protocol::stream_device_request_encode;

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
