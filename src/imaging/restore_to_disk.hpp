// Restore of a stored image to a local disk: every check that the image, its
// sidecars and the destination's first sector allow runs before the first
// write; the image is then decoded once more straight onto the disk up to the
// partition boundary of its own table, the written range can be read back, the
// destination's GPT is finished for its size and the disk is flushed.
//
// Also the pieces the disk clone shares: the readiness read, the sector-size
// rule of GPT repair, the read-back digest, the errors that say how much of a
// destination was written, and the GPT step over a held disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "disk/gpt_destination.hpp"
#include "disk/local_disk.hpp"
#include "disk/partition_boundary_plan.hpp"
#include "disk/partition_source.hpp"
#include "disk/raw_disk.hpp"
#include "disk/raw_disk_partition_io.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/job_progress.hpp"
#include "imaging/local_job.hpp"
#include "imaging/restore_to_disk_report.hpp"

namespace morva::imaging {

// The job's cancel check (true: stop) and progress sink, as the bodies take them.
using DiskJobStop = std::function<bool()>;
using DiskJobReport = std::function<void(const JobSample&)>;

struct RestoreToDiskOptions {
  bool repair_gpt = true;
  bool verify_destination = false;
  bool validate_image = true;
  // Each pass's digest on a thread of its own beside the reading and writing
  // (false: the one-thread reference, hashing on the writing thread).
  bool overlap_passes = true;
};

// The restore body of the local job. `sys` is the disk system the destination
// is opened through (the product's by default).
Result<DiskWriteReport> restore_to_disk(const std::filesystem::path& image_path, const disk::LocalDisk& destination,
                                        std::uint64_t block_size, HashPolicy hash_policy,
                                        const RestoreToDiskOptions& options, const DiskJobStop& stop,
                                        const DiskJobReport& report,
                                        const disk::DiskSystem& sys = disk::default_disk_system());

// What a restore of an image onto a disk needs, known before the restore
// starts: the bytes its partition boundary covers (planned from the image's
// metadata and its two ends read through its index; a raw image needs none),
// and the restore's own refusal when the disk cannot hold them. Both stay
// empty when the image has no matching metadata or its ends could only be read
// by a full decode; the restore checks the fit again in every case.
struct RestoreFit {
  std::optional<std::uint64_t> required_bytes;
  std::optional<Error> refusal;
};

// For a disk of `capacity` bytes with `sector`-byte sectors. Reads the image
// and its sidecars: call it off the window's thread.
Result<RestoreFit> restore_fit_from_index(const std::filesystem::path& image_path, std::uint64_t capacity,
                                          std::uint64_t sector, bool repair_gpt);

// What is known of the decoded image before writing: up to 16,908,288 bytes at
// each end and its size.
struct RestorePrefix {
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> tail;
  std::uint64_t decoded_size = 0;
};

// Revalidates, reads the first sector and seeks back to 0. A failed read is
// "Destination readiness read failed before image validation or writing: <error>".
Status destination_readiness_check(disk::RawDisk& destination);
// GPT repair works on 512- and 4096-byte sectors only.
Status repair_sector_size_check(std::uint64_t logical_sector_bytes);
Status image_sector_size_check(std::optional<std::uint32_t> image_sector_bytes, std::uint64_t destination_sector);
// Refuses a head whose "EFI PART" sits at a sector size other than the destination's.
Status gpt_header_sector_probe(std::span<const std::uint8_t> head, std::uint64_t destination_sector);
// Without full validation: the head and tail through the seek-indexed reader.
Result<RestorePrefix> restore_prefix_from_index(const std::filesystem::path& image_path, int image_fd,
                                                const std::optional<ImageMetadata>& metadata, const DiskJobStop& stop);
// The stored file's SHA-256 in 128 KiB reads, reporting HashVerify.
Result<std::string> stored_image_sha256_compute(int image_fd, std::uint64_t stored_size, const DiskJobStop& stop,
                                                const DiskJobReport& report);
// Reads the destination's first `bytes` back and returns their digest. With
// `overlap` the reading runs a few blocks ahead and the digest on a thread of
// its own; the samples, the stop and the first error are those of the plain
// loop.
Result<std::string> destination_readback_sha256(disk::RawDisk& destination, std::uint64_t bytes,
                                                std::uint64_t block_size, const DiskJobStop& stop,
                                                const DiskJobReport& report, bool overlap = true);

// "destination is incomplete; N bytes were written before failure: <error>",
// with the inner error's kind and without its payload.
Error destination_incomplete_error(const Error& error, std::uint64_t written);
// The error unchanged when nothing was written and it is a cancellation;
// otherwise destination_incomplete_error.
Error destination_write_error(const Error& error, std::uint64_t written);

// The flush that ends every writing phase: the disk layer's flush, then the
// plain flush of the handle's buffers.
Status held_disk_flush_both(disk::RawDisk& disk);

// GptFinalization on a held destination: with a compact plan the backup GPT
// is written (gpt_repaired), otherwise a stale backup header beyond `copied`
// is cleared. `written` grows by every byte the step writes.
Status held_disk_gpt_step(disk::RawDisk& destination, const disk::PartitionBoundaryPlan& plan, std::uint64_t copied,
                          std::uint64_t& written, bool& gpt_repaired, const DiskJobReport& report);

// The partition-table sectors of a disk being written: LBA 0 and, for a GPT,
// the primary header and its entry array. Until every other block of the copy
// is on the destination they hold zeros there; their real bytes, kept here as
// they pass, go out last and are flushed. A job that ends early therefore
// leaves a disk without a partition table, never one whose table lists partly
// written partitions; a finished disk is byte-identical all the same.
class PartitionTableHoldBack {
 public:
  // The held range from the first bytes of what is written (`head`, at least
  // the first two sectors when there are that many), never past `boundary`.
  static PartitionTableHoldBack plan(std::span<const std::uint8_t> head, std::uint64_t sector,
                                     std::uint64_t boundary);
  std::uint64_t length() const { return kept_.size(); }
  // Zeros the held range on the destination and flushes, before the first
  // data write; the disk's position is back at 0.
  Status clear(disk::RawDisk& disk);
  // The bytes to write at `offset` of a sequential copy: the part inside the
  // held range is kept and replaced by zeros (in `scratch`).
  std::span<const std::uint8_t> pass(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                     std::vector<std::uint8_t>& scratch);
  // Writes the kept bytes at 0 and flushes; every held byte must have passed.
  Status commit(disk::RawDisk& disk);

 private:
  std::vector<std::uint8_t> kept_;
  std::uint64_t captured_ = 0;
};

// Puts decoded bytes on the destination in whole sectors at increasing offsets
// and never past `limit`; bytes beyond it are accepted and dropped. The digest
// of the accepted bytes is the caller's (the restore keeps one running digest
// and copies its state when the writer reaches its limit).
class AlignedSectorWriter {
 public:
  // With `hold`, the partition-table sectors pass through it.
  AlignedSectorWriter(disk::RawDisk& disk, std::uint64_t block_size, std::uint64_t limit,
                      PartitionTableHoldBack* hold = nullptr);
  Status write(std::span<const std::uint8_t> bytes);
  std::uint64_t position() const { return position_; }
  std::size_t pending() const { return pending_.size(); }
  // Bytes the writer still accepts before its limit.
  std::uint64_t room() const {
    const std::uint64_t used = position_ + pending_.size();
    return limit_ > used ? limit_ - used : 0;
  }

 private:
  Status put(std::span<const std::uint8_t> bytes);
  disk::RawDisk& disk_;
  PartitionTableHoldBack* hold_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> scratch_;
  std::uint32_t sector_;
  std::uint64_t limit_;
  std::uint64_t position_ = 0;
};

}  // namespace morva::imaging
