// Proof that nothing on the machine uses a USB disk before its transport is
// switched: no holders, no mount in any process's mount namespace, no swap,
// no open descriptor, and no exclusive claim. Whatever cannot be proven
// within the scans' bounds is an error too.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace morva::helper {

// "major:minor" with an optional "+" before each number.
Result<std::pair<uint32_t, uint32_t>> block_device_number_parse(const std::string& text);

// `sysfs_dir`: the canonical class/block directory of the disk.
Status usb_disk_busy_check(const std::string& sysfs_dir, const std::string& device_path,
                           const std::string& proc_root = "/proc");

}  // namespace morva::helper
