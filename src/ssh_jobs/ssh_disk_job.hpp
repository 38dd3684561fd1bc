// The disk destination step of an SSH job: find the saved destination again
// in a fresh inventory and prove it the same eligible disk and not the source,
// open it exclusively, plan the copy up to the aligned partition boundary
// (with a compact GPT when shrunk or repaired), create or re-check the
// journal, and copy in batches, each written, revalidated and flushed before
// its journal is stored; then write the partition table held back until now,
// finalise the GPT, flush, store the publishing journal and delete the saved
// state. A destination stopped at any point before the table is written holds
// no partition table (its first sectors are zeros, a stale backup GPT header
// is cleared), so no system takes partly copied data for a finished disk.
//
// Threads: the job thread does all of the above; during the batch copy the
// "ssh-disk-prefetch" thread (ssh_disk_prefetch) owns the remote source and
// reads and hashes the next batches, so the network and the destination work
// side by side. The remote disk is streamed up to the copy's boundary.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "disk/gpt_destination.hpp"
#include "disk/local_disk.hpp"
#include "ssh_jobs/ssh_job_step.hpp"

namespace morva::ssh_jobs {

struct SshJobServices;

// Trimmed of Unicode white space, not empty, equal ignoring ASCII case.
bool hardware_serial_same(std::string_view a, std::string_view b);
// Words split at Unicode white space, joined by one space, ASCII lower case.
std::string disk_identity_normalize(std::string_view text);
bool destination_selection_matches(const transfer::LocalDiskSelection& selection, const disk::LocalDisk& disk);
// "usb:<serial>:<model>:<size>:<sector>", the serial and the model with every
// byte outside valid UTF-8 written \xNN and a backslash doubled, so
// the identity is valid UTF-8 and says every byte of both.
Result<std::string> destination_portable_identity(const disk::LocalDisk& disk);

// What the batch copy needs of the destination disk.
class DiskBatchDestination {
 public:
  virtual ~DiskBatchDestination() = default;
  virtual Status seek(std::uint64_t offset) = 0;
  virtual Status read_exact(std::span<std::uint8_t> out) = 0;
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual Status revalidate() = 0;
  virtual Status flush() = 0;  // the handle's buffers to the device
  virtual disk::GptDestination& gpt() = 0;
};

// Stores a journal checkpoint (transfer_journal_store in the product).
using JournalStore = std::function<Status(const imaging::TransferJournal&)>;

// Proves the last committed batch on resume ("last committed disk batch no
// longer matches the remote source and destination"). The destination's first
// `held_bytes` may hold zeros in place of the source's (the partition table
// held back until the end).
Status disk_checkpoint_verify(imaging::RemoteSourceAccess& source, DiskBatchDestination& destination,
                              const imaging::TransferJournal& journal, std::uint64_t block_bytes,
                              std::uint64_t held_bytes = 0);

// The source's partition-table sectors, which the disk step writes last: LBA
// 0 and, for a GPT, the primary header and its entry array, never beyond the
// copy's boundary nor the first MiB of the disk (whose digest, the prefix
// fingerprint, the helper proves at every open, so each run reads the same
// bytes). Read at the start of a run, before the disk is streamed.
Result<std::vector<std::uint8_t>> held_partition_table_read(imaging::RemoteSourceAccess& source,
                                                            std::uint32_t sector_bytes, std::uint64_t source_bytes,
                                                            std::uint64_t boundary);

struct CheckpointedStreamInputs {
  std::uint64_t block_bytes = 0;
  JobCancelFlag cancel;
  const SshProgressHandle* progress = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> payload_bytes;
  bool batch_hash = true;
  // Read-ahead budget of the batch buffers (at least two buffers are used).
  std::uint64_t prefetch_bytes = 0;
  // The first bytes of the disk go out as zeros (their journaled digest is
  // still that of the source's bytes); the partition table is written last.
  std::uint64_t held_bytes = 0;
};

struct CheckpointedStreamReport {
  std::uint64_t committed_source_bytes = 0;
  std::uint64_t copied_this_run = 0;
  std::uint64_t committed_output_bytes = 0;
  std::uint64_t total_source_bytes = 0;
};

// Copies from the journal's committed offset to the end; `journal` follows
// each stored checkpoint.
Result<CheckpointedStreamReport> checkpointed_stream(imaging::RemoteSourceAccess& source,
                                                     DiskBatchDestination& destination,
                                                     imaging::TransferJournal& journal, const JournalStore& store,
                                                     const CheckpointedStreamInputs& inputs);

Result<SshJobOutcome> ssh_disk_job_execute(DestinationStepInputs inputs, const transfer::LocalDiskSelection& selection,
                                           const SshJobServices& services);

}  // namespace morva::ssh_jobs
