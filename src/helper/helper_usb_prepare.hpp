// The USB preparation mode: the ready line, one length-prefixed JSON request
// naming a USB disk, and the switch of that disk to the bulk-only transport.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "helper/helper_payloads.hpp"

namespace morva::helper {

inline constexpr uint32_t kUsbRequestMaxBytes = 65'536;

// The one record of `inventory` that is the requested USB disk (path and
// source_id not compared); "selected USB identity changed; refresh inventory"
// when none, "selected USB identity is ambiguous; refresh inventory" when two.
Result<RemoteDisk> inventory_find_disk(const std::vector<RemoteDisk>& inventory,
                                       const RemoteDisk& wanted);

// Runs the exchange over stdin and stdout.
Status usb_prepare_mode();

}  // namespace morva::helper
