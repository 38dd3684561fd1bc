// Journal recovery of an ext4 volume: replays the committed transactions of
// its internal journal (jbd2, 64-bit block tags, checksum version 3, with or
// without revocation) onto the volume, resets the journal, clears the
// recovery flag, finishes the orphan list and recomputes the summary counts.
//
// The log is read whole before anything is written, on a read-only open that
// is never flushed; it is walked from its start to its end, wrapping from
// the journal's last block to its first log block. A journal of another
// format, one that records an error, or a logged block whose checksum fails
// inside a transaction whose commit verified is refused with nothing written.
// A log that simply ends (no magic, another sequence, a descriptor or commit
// whose checksum fails) ends the replay at its last complete transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "ext4_reader/ext4_reader.hpp"
#include "workspace/ext4_library.hpp"

namespace morva::workspace {

using ext4_reader::kJournalMagic;

// What the journal superblock says, as checked.
struct JournalHeader {
  std::uint32_t block_size = 0;
  std::uint32_t max_blocks = 0;  // s_maxlen
  std::uint32_t first = 0;       // first log block
  std::uint32_t sequence = 0;
  std::uint32_t start = 0;       // 0: nothing to replay
  std::uint32_t seed = 0;        // CRC32C of the UUID
};

// The journal superblock (its first 1024 bytes) checked against the
// filesystem's block size. Refusals are library errors of our own.
Ext4Result<JournalHeader> journal_header_parse(std::span<const std::uint8_t> bytes, std::uint32_t fs_block_size);

struct JournalReplayBlock {
  std::uint32_t log_block = 0;
  bool escaped = false;
};

struct JournalScan {
  std::map<std::uint64_t, JournalReplayBlock> committed;  // filesystem block -> newest committed copy
  std::uint32_t next_sequence = 0;
  std::uint32_t transactions = 0;
  bool wrapped = false;
};

// Reads one log block (a block number inside the journal) into the buffer.
using JournalBlockRead = std::function<Ext4Status(std::uint32_t log_block, std::span<std::uint8_t> buffer)>;

// Walks the log from its start; no device is written.
Ext4Result<JournalScan> journal_scan(const JournalHeader& header, const JournalBlockRead& read);

// The second open of a recovery: a writable open after the replay, with the
// orphan list finished and the recovery flag cleared (written on close).
Ext4Result<std::unique_ptr<Ext4Fs>> ext4_open_with_recovery(const std::shared_ptr<Ext4BlockDevice>& device);

}  // namespace morva::workspace
