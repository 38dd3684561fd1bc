// What the client makes of the helper's payloads beyond their records: the
// decoding of a data reply into a RemoteBlock, the acknowledgement of a stream,
// the screen over a decoded inventory and the identity comparisons of remote
// disks. The records' own encoders and decoders are helper_protocol's
// (payload_codec.hpp); the ones the client calls are named here.
//
// Everything here is a pure function on byte buffers and records.
//
// Not here: frames (helper_frame_io.hpp), the stream receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "helper_protocol/frame.hpp"
#include "helper_protocol/payload_codec.hpp"
#include "helper_protocol/payloads.hpp"
#include "helper_protocol/transport_chunk.hpp"

namespace morva::ssh {

using helper_protocol::DeviceOpened;
using helper_protocol::HelperCapabilities;
using helper_protocol::HelperErrorPayload;
using helper_protocol::ReadDeviceRequest;
using helper_protocol::RemoteDisk;
using helper_protocol::StreamDeviceRequest;
using helper_protocol::TransportCodec;

// The record codecs the client calls.
using helper_protocol::device_opened_decode;
using helper_protocol::helper_capabilities_decode;
using helper_protocol::helper_error_payload_decode;
using helper_protocol::helper_path_encode;
using helper_protocol::inventory_reply_decode;
using helper_protocol::read_device_request_encode;
using helper_protocol::remote_disk_request_encode;
using helper_protocol::source_read_request_encode;
using helper_protocol::SourceReadRequest;
using helper_protocol::speed_test_request_encode;
using helper_protocol::stream_device_request_decode;
using helper_protocol::stream_device_request_encode;

// A decoded block is exactly this long when it can be stored as an image frame.
inline constexpr size_t kImageFrameBytes = 4'194'304;

// One decoded data reply.
struct RemoteBlock {
  std::shared_ptr<const std::vector<uint8_t>> data;  // the decoded block, immutable
  uint64_t offset = 0;
  helper_protocol::TransportCodec codec = helper_protocol::TransportCodec::Raw;
  int32_t level = 0;
  std::vector<uint8_t> encoded;                // the chunk's data after its 9-byte header, when frame_codec is set
  std::optional<helper_protocol::TransportCodec> frame_codec;  // set when `encoded` can be stored as an image frame
  Sha256Digest frame_digest{};                 // SHA-256 of `encoded` when frame_codec is set, else zero
  std::optional<Sha256Digest> data_digest;     // the helper's SHA-256 of `data`, checked on arrival
};

StreamDeviceRequest stream_request_clone(const StreamDeviceRequest& request);

// What of a decoded inventory may be listed: the helper's words are data, not
// a path or a size to trust. A disk is listed only when its path is a plain
// "/dev/" name (components of [A-Za-z0-9._+:-], none "." or "..", at most 255
// bytes in all) and its geometry is consistent (sector size 512 or 4096, size
// a multiple of it and below 2^63). Each refused disk gets one event-log line
// "Remote disk refused: <path as shown> (<why>)", the path with every byte
// outside printable ASCII written \xNN and cut to 64 characters.
struct InventoryScreen {
  std::vector<RemoteDisk> listed;
  std::vector<std::string> refused;
};
InventoryScreen inventory_screen(std::vector<RemoteDisk> disks);

// The acknowledgement of a stream: kind 0x89 with the stream's id, payload
// equal field for field to what was sent ("device stream acknowledgement
// mismatch").
Status stream_ack_receive(const helper_protocol::HelperFrame& frame, uint32_t request_id,
                          const StreamDeviceRequest& sent);

// "unknown transport codec" (invalid data) above 3.
using helper_protocol::transport_codec_from_byte;

// Decodes a data reply; the checks run in order: empty payload, flag above 1,
// flag or envelope length, the transport chunk, codec and length, digest.
Result<RemoteBlock> data_reply_decode(std::span<const uint8_t> payload, helper_protocol::TransportCodec expected_codec,
                                      uint8_t expected_checksum, uint64_t max_decoded_bytes, uint64_t offset,
                                      int32_t level);

// The same hardware as the selected disk after a re-inventory.
bool remote_disk_identity_eq(const RemoteDisk& candidate, const RemoteDisk& selected);
// The source opened before: source_id, prefix_fingerprint, size and sector size.
bool remote_disk_matches_source(const DeviceOpened& source, const RemoteDisk& disk);

}  // namespace morva::ssh
