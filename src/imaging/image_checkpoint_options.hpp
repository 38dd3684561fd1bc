// Checkpoint spacing and buffer sizes of an SSH image transfer, with the check
// that both the resumable image output and the saved SSH job (src/transfer,
// which stores them in its job file) apply.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace morva::imaging {

struct ImageCheckpointOptions {
  std::uint32_t interval_mib = 500;
  std::uint32_t interval_seconds = 30;
  std::uint32_t prefetch_ram_mib = 500;
  std::uint32_t remote_buffer_mib = 256;
  bool verify_decoded_contents = false;
  bool operator==(const ImageCheckpointOptions&) const = default;
};

inline Status image_checkpoint_options_validate(const ImageCheckpointOptions& o) {
  const bool ok = o.interval_mib >= 1 && o.interval_mib <= 4096 && o.interval_seconds >= 1 &&
                  o.interval_seconds <= 3600 && o.prefetch_ram_mib >= 64 && o.prefetch_ram_mib <= 500 &&
                  o.remote_buffer_mib >= 64 && o.remote_buffer_mib <= 512;
  if (!ok)
    return fail(ErrorKind::InvalidData,
                "image checkpoint interval must be 1\u20134096 MiB and 1\u20133600 seconds; local buffer must be "
                "64\u2013500 MiB; remote buffer must be 64\u2013512 MiB");
  return {};
}

}  // namespace morva::imaging
