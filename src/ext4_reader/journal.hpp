// Replaying the journal of a filesystem that needs recovery, in memory only:
// the log is scanned from its start, transaction by transaction, and the
// handle's remap learns, for every filesystem block, the journal block that
// holds its newest committed copy. Nothing is written.
//
// Faults of the journal superblock fail the load; a fault inside the log ends
// the scan at the last good commit (the transaction being read is dropped);
// block-reader failures always fail the load.
#pragma once

#include "core/error.hpp"
#include "ext4_reader/filesystem.hpp"

namespace morva::ext4_reader {

// Fills reader->journal. Called by the load when a replay is asked for and the
// filesystem needs recovery.
Status ext4_journal_replay(const Ext4Reader& reader);

}  // namespace morva::ext4_reader
