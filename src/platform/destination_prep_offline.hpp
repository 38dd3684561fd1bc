// Linux stand-in for the last step of a destination preparation: marking the
// disk offline. Windows locks the disk's volumes and sets its offline
// attribute; here the attribute lives in the offline store (keyed by the
// disk's serial), which the raw-disk layer reads, and nothing is detached from
// the kernel. The volume locks of Windows have no counterpart here.
#pragma once

#include <string>

#include "core/error.hpp"

namespace morva::platform {

// Marks the disk with this serial offline.
Status destination_prep_set_offline(const std::string& serial);

}  // namespace morva::platform
