// Block reads of a remote source: one request and its reply (a single read),
// or the next chunk of a device stream, bounded (64 MiB windows, with the next
// window requested as soon as the current one is acknowledged when follow-on
// requests are on) or continuous; the chunks are read on the calling thread or
// through the "ssh-frame-receive" thread when the receive buffer holds 4 or
// more chunks. And remote_stream_restart, which brings the helper channel back
// to a frame boundary: by draining the running stream (and a requested
// follow-on) under one deadline, or, for a continuous stream, by ending the
// helper and reopening the same disk.
//
// Every failure on the streaming path marks the source failed; from then on
// block reads fail with "device stream failed; reconnect before reading" until
// a reconnect rebuilds the source. Single reads never mark it.
//
// Memory: the receiver's channel holds min(slots - 3, 256) chunks, slots being
// receive_buffer_bytes / (read length + 65,664); with fewer than 4 slots there
// is no thread and one chunk is held at a time. The thread also has the
// chunks decoded and verified by chunk_decoders_for_machine() workers when the
// budget holds 4 or more decoded blocks, each counted at twice the read length
// for a compressed stream (its data and the encoded copy an image frame
// keeps); the channel then holds min(those - 3, 256) blocks, and otherwise the
// calling thread decodes as above. A worker decoding a chunk holds its frame
// beside the block for that while, one read length per worker above that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.hpp"
#include "helper_client/remote_source_state.hpp"

namespace morva::ssh {

inline constexpr uint64_t kBoundedStreamBytes = 64ull << 20;
inline constexpr uint64_t kBlockReadMaxBytes = 16ull << 20;

// The codec byte and level a request carries for a TransferCompression byte;
// auto: invalid input "Auto must be resolved before sending a block".
struct RequestCodec {
  uint8_t codec = 0;
  int32_t level = 0;
};
Result<RequestCodec> request_codec_for(uint8_t compression, int32_t compression_level);

// Receive slots for a read length, and the receiver channel's capacity (0: no
// receiver thread).
uint64_t stream_receive_slots(uint64_t receive_buffer_bytes, uint64_t read_length);
size_t stream_receiver_capacity(uint64_t receive_buffer_bytes, uint64_t read_length);
// The capacity when the receiver thread decodes the chunks of a stream with
// this transport codec byte: each held block counts its data and, compressed,
// the encoded copy it may keep (0: the thread only receives, if at all).
size_t stream_receiver_capacity(uint64_t receive_buffer_bytes, uint64_t read_length, uint8_t codec);

// The end of what streams may cover: the copy boundary, else the size.
uint64_t planned_extent_end(const RemoteSource& source);

// One block at a sector-aligned offset, 1 to 16 MiB long; a stream's block may
// be shorter when the planned extent ends first.
Result<RemoteBlock> remote_block_read(RemoteSource& source, uint64_t offset, uint64_t length, uint8_t compression);

// Afterwards no stream runs, no cursor and no follow-on is left.
Status remote_stream_restart(RemoteSource& source);

}  // namespace morva::ssh
