// The device stream: the pipeline that answers stream requests (kinds 8 and
// 9) with 0x89, 0x8a chunks in offset order and 0x8b, and serves follow-on
// stream requests that continue it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "helper/helper_devices.hpp"
#include "helper/helper_frame.hpp"
#include "helper/helper_payloads.hpp"

namespace morva::helper {

// The error of a follow-on stream request carries that request's id.
struct RequestError {
  uint32_t id = 0;
};

struct StreamContext {
  FrameWriter& out;
  HandleTable& handles;
  RequestReader& reader;
  std::optional<HelperFrame>& pending;
};

// Runs the stream of one validated request and its follow-ons; writes every
// frame of it. A failure that is answered by an error frame comes back as the
// error (with a RequestError payload for a follow-on request).
Status device_stream_start(StreamContext& context, const StreamDeviceRequest& request, uint32_t id,
                           bool continuous, unsigned encoders);

}  // namespace morva::helper
