// Journal recovery of an ext4 volume opened for writing: replays the
// committed transactions of its internal journal onto the volume, resets the
// journal, clears the recovery flag and finishes the orphan list.
#pragma once

#include "workspace/ext4_library.hpp"

namespace morva::workspace {

// The second open of a recovery: a writable open that replays the journal
// and processes the orphan list. Refuses a volume without an internal journal
// or one whose journal records an error, and any journal it cannot replay
// exactly, before writing anything.
Ext4Result<std::unique_ptr<Ext4Fs>> ext4_open_with_recovery(const std::shared_ptr<Ext4BlockDevice>& device);

}  // namespace morva::workspace
