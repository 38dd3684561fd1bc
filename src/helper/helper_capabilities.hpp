// The capabilities reply and the link speed test.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "helper/helper_frame.hpp"
#include "helper/helper_payloads.hpp"

namespace morva::helper {

inline constexpr size_t kSpeedTestBufferBytes = 65'536;

// What this helper offers; the AES flag is read from the processor.
HelperCapabilities helper_capabilities();
bool processor_has_aes();

// The reply payload of a capabilities request (which must be empty).
Result<std::vector<uint8_t>> capabilities_request_handle(std::span<const uint8_t> payload);

// Fills `out` from the system's random source: getrandom, or /dev/urandom on a
// kernel without it.
Status random_fill(std::span<uint8_t> out);

// Runs a speed test: 0x86, 0x87 frames of the same random 65,536 bytes until
// the duration has passed, then 0x88. Any failure ends the helper.
Status speed_test_run(FrameWriter& out, uint32_t id, std::span<const uint8_t> payload);

}  // namespace morva::helper
