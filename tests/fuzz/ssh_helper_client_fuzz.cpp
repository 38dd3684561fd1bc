// The client's frame reader over arbitrary helper output, and every reply
// decoder over the payloads it yields: error payloads, capabilities,
// inventory, device opened, the stream acknowledgement, data replies and
// stream chunks.
#include <cstddef>
#include <cstdint>
#include <span>

#include "helper_client/helper_frame_io.hpp"
#include "helper_client/helper_payload_codec.hpp"
#include "helper_client/stream_receiver.hpp"

using namespace morva::ssh;

namespace {

// The input as helper output, in reads of a size the input chooses, ending
// when it is used up.
class MemoryChannel final : public HelperChannel {
 public:
  MemoryChannel(std::span<const uint8_t> bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  // Hands out the smallest of the caller's room, the bytes left and the piece size, so a frame may
  // arrive split over many reads. Used-up input gives zero bytes with the end flag set; the
  // timeout is ignored.
  morva::Result<ChannelRead> read_some(std::span<uint8_t> out, std::chrono::milliseconds) override {
    if (bytes_.empty()) return ChannelRead{0, true};
    size_t n = std::min({out.size(), bytes_.size(), piece_});
    std::copy_n(bytes_.begin(), n, out.begin());
    bytes_ = bytes_.subspan(n);
    return ChannelRead{n, false};
  }
  // Reports the full size as written at once and keeps nothing, so a caller is never held up by a
  // partial write.
  morva::Result<std::optional<size_t>> write_some(std::span<const uint8_t> data, std::chrono::milliseconds) override {
    return std::optional<size_t>(data.size());
  }
  morva::Status end_write() override { return {}; }
  void close() override {}
  void wake() override {}

 private:
  std::span<const uint8_t> bytes_;
  size_t piece_;
};

const StreamDeviceRequest kSent{ReadDeviceRequest{1, "8:0:S", std::string(64, 'a'), 0, 65536, 2, 3, true}, 262144,
                                std::nullopt};

// Runs the decoders whatever kind the frame claims, so one input reaches them all. Results are
// dropped, since only a crash or a sanitizer report counts here.
void decode_all(const HelperFrame& frame) {
  std::span<const uint8_t> p = frame.payload;
  (void)helper_response_expect(frame, frame.kind, frame.id);
  (void)helper_error_from_payload(p);
  (void)helper_error_payload_decode(p);
  (void)helper_capabilities_decode(p);
  if (auto disks = inventory_reply_decode(p)) (void)inventory_screen(std::move(*disks));
  (void)device_opened_decode(p);
  (void)stream_device_request_decode(p);
  (void)stream_ack_receive(frame, frame.id, kSent);
  // The low two bits of the last byte give 0 to 3; a last byte of 0x07 gives 3.
  uint8_t codec = p.empty() ? 0 : p.back() & 3;
  (void)data_reply_decode(p, static_cast<TransportCodec>(codec), p.empty() ? 0 : p[0] & 1, 1 << 20, 0, 0);
  // Built from the frame's own id and leading bytes so that an input can agree with the cursor;
  // the size checks keep short payloads from being read past their end.
  StreamCursor cursor{p.size() >= 8 ? morva::helper_protocol::read_be64(p.data()) : 0, 1ull << 30, 65536, frame.id,
                      3, codec, static_cast<uint8_t>(p.size() > 8 ? p[8] & 1 : 0)};
  if (stream_chunk_frame_verify(frame, cursor)) (void)stream_chunk_decode(frame, cursor);
  (void)stream_end_marker_check(frame, 1ull << 30, frame.id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Skips the frame reader, so the decoders see the input even when it holds no readable frame.
  HelperFrame whole{FrameKind::Error, 0, std::vector<uint8_t>(data + 1, data + size)};
  decode_all(whole);

  // The piece size runs from 1 to 6112 (a first byte of 2 gives 195). It must not be 0, or reads
  // would return nothing without ever reporting the end.
  MemoryChannel channel(std::span(data + 1, size - 1), 1 + data[0] % 64 * 97);
  ProgressEventSink events;
  ReceiveGuard guard;
  // Caps the work per input at 64 frames; a failed read ends the loop sooner.
  for (int frames = 0; frames < 64; ++frames) {
    auto frame = helper_frame_read(channel, 1 << 20, events, guard);
    if (!frame) break;
    decode_all(*frame);
  }
  return 0;
}
