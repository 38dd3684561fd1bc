// The payload codecs of the helper protocol: one encoder and one decoder for
// every record a frame carries, called by the helper for the requests it reads
// and the replies it writes, and by the client for the other halves.
//
// Binary payloads (kinds 1 and 2): a u16 big-endian path length and the path,
// then for a source read offset u64, length u32, codec u8, level i32 and the
// checksum flag u8, all big-endian.
//
// JSON payloads are written as compact objects in table order through
// payload_json.hpp (no whitespace; the StreamAccepted reply is the request
// written back with the same encoder) and read through the strict JSON layer
// (a key given twice is refused). Any record is also accepted as an array of
// its values in table order. Unknown keys are ignored, except at the top level
// of StreamDeviceRequest, SpeedTestRequest, PrepareUsbTransportRequest and
// HelperErrorPayload, where they are refused. Decoding errors are invalid data
// with the reader's text; a record of the wrong JSON type names
// "struct <Name>".
//
// Limits: an encoder whose result is above the frame payload limit fails with
// invalid input "SSH helper JSON payload exceeds frame limit"; a decoder
// refuses a payload above it with invalid data and the same text before
// parsing. An encoder given a text that is not UTF-8 fails with invalid input
// carrying the JSON library's message.
//
// Not here: what either side does with a record (helper/, the client), the
// frames (frame.hpp), the data reply's transport chunk (transport_chunk.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "helper_protocol/payloads.hpp"

namespace morva::helper_protocol {

using PayloadBytes = std::vector<std::uint8_t>;

// Kind 1: 1 to 4,096 bytes without a zero byte, else invalid input "invalid
// helper path". Decoding: "truncated path" below 2 bytes; "invalid path
// length" for a length of 0, above 4,096 or not the rest of the payload; "path
// is not UTF-8"; "NUL in path" (all invalid data).
Result<PayloadBytes> helper_path_encode(std::string_view path);
Result<std::string> helper_path_decode(std::span<const std::uint8_t> payload);

// Kind 2. Decoding: "truncated read request" below 20 bytes; "invalid read
// request length" for a path length of 0, above 4,096 or not the payload less
// 20; the path rules of kind 1; "invalid checksum flag" above 1.
Result<PayloadBytes> source_read_request_encode(const SourceReadRequest& request);
Result<SourceReadRequest> source_read_request_decode(std::span<const std::uint8_t> payload);

// One RemoteDisk object.
Result<PayloadBytes> remote_disk_json_write(const RemoteDisk& disk);
Result<RemoteDisk> remote_disk_decode(std::span<const std::uint8_t> payload);

// {"disk":<RemoteDisk>}: the open request (kind 4) and the USB preparation
// request share the form; only the latter refuses unknown keys.
Result<PayloadBytes> remote_disk_request_encode(const RemoteDisk& disk);
Result<OpenDeviceRequest> open_device_request_decode(std::span<const std::uint8_t> payload);
Result<PrepareUsbTransportRequest> prepare_usb_request_decode(std::span<const std::uint8_t> payload);

// Kind 5.
Result<PayloadBytes> read_device_request_encode(const ReadDeviceRequest& request);
Result<ReadDeviceRequest> read_device_request_decode(std::span<const std::uint8_t> payload);

// Kinds 8 and 9, and their acknowledgement 0x89.
Result<PayloadBytes> stream_device_request_encode(const StreamDeviceRequest& request);
Result<StreamDeviceRequest> stream_device_request_decode(std::span<const std::uint8_t> payload);

// Kind 7.
Result<PayloadBytes> speed_test_request_encode(std::uint8_t duration_seconds);
Result<SpeedTestRequest> speed_test_request_decode(std::span<const std::uint8_t> payload);

// 0x83: an array of RemoteDisk objects; more than 128 fail with invalid input
// (encoding) or invalid data (decoding) "remote disk inventory exceeds count
// limit".
Result<PayloadBytes> inventory_reply_encode(const std::vector<RemoteDisk>& records);
Result<std::vector<RemoteDisk>> inventory_reply_decode(std::span<const std::uint8_t> payload);

// 0x84.
Result<PayloadBytes> device_opened_encode(const DeviceOpened& opened);
Result<DeviceOpened> device_opened_decode(std::span<const std::uint8_t> payload);

// 0x85; the three streaming flags read as false when missing.
Result<PayloadBytes> capabilities_reply_encode(const HelperCapabilities& capabilities);
Result<HelperCapabilities> helper_capabilities_decode(std::span<const std::uint8_t> payload);

// 0xff.
Result<PayloadBytes> error_reply_encode(const HelperErrorPayload& payload);
Result<HelperErrorPayload> helper_error_payload_decode(std::span<const std::uint8_t> payload);

}  // namespace morva::helper_protocol
