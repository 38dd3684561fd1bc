/*
 * Copies one local disk onto another and reports what was written. Checks on identity, geometry
 * and layout come first, then the copy, an optional read-back, the GPT step and a last flush. The
 * copy pulls blocks through a read-ahead stage while a SHA-256 of the source bytes is taken, and
 * the partition table is held back until the other blocks have been flushed. That source digest is
 * what the read-back is compared with. Errors from the copy onwards are wrapped with the number of
 * bytes written, so the caller learns how far the destination was changed.
 */
#include "imaging/disk_clone.hpp"

#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/ascii.hpp"
#include "core/block_size.hpp"
#include "core/cancellation.hpp"
#include "disk/destination_lock.hpp"
#include "imaging/restore_to_disk_decode_ahead.hpp"

namespace morva::imaging {
namespace {

constexpr const char* kSameDevice = "source and destination identify the same device";

void send(const DiskJobReport& report, JobPhase phase, std::uint64_t done, std::uint64_t total, bool finished) {
  if (report) report(JobSample{std::nullopt, done, total, finished, phase});
}

bool stopped(const DiskJobStop& stop) { return stop && stop(); }

// Lets a serial made only of blanks count as missing: "  " becomes "" and " A1 " becomes "A1".
std::string trimmed(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return std::string(text.substr(a, b - a));
}

// The source's bytes, one exact read per block, hashed in the order read
// unless the digest is taken elsewhere.
class SourceBlocks final : public ByteReader {
 public:
  // With `hash` false, the digest must be fed by someone else before it is finished; the
  // overlapped copy gives it to the read-ahead stage. The stop callback is held by reference and
  // must outlive this reader.
  SourceBlocks(disk::RawDisk& disk, std::uint64_t bytes, const DiskJobStop& stop, bool hash)
      : disk_(disk), left_(bytes), stop_(stop), hash_(hash) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (left_ == 0) return std::size_t{0};
    // Checked on the reading side as well as in the write loop, so a stop also ends reads that run
    // ahead of the writer.
    if (stopped(stop_)) return fail(operation_cancelled_error());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    // The exact read fills all n bytes or fails, so the digest and the remaining count cover the
    // same bytes. The last block may be shorter: with 10 MiB left and a 4 MiB buffer the reads are
    // 4, 4 and 2 MiB.
    MORVA_CHECK(disk::raw_disk_read_exact(disk_, out.first(n)));
    if (hash_) digest_.update(out.first(n));
    left_ -= n;
    return n;
  }
  Sha256& digest() { return digest_; }

 private:
  disk::RawDisk& disk_;
  std::uint64_t left_;
  const DiskJobStop& stop_;
  bool hash_;
  Sha256 digest_;
};

struct LoopBacking {
  dev_t device;
  ino_t inode;
};

// Gives the device and inode of the file behind a loop device. The ioctl fails on a descriptor
// that is not a loop device, which yields no value and not an error.
std::optional<LoopBacking> loop_backing(int fd) {
  loop_info64 info{};
  if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return std::nullopt;
  return LoopBacking{static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)};
}

}  // namespace

Status held_disks_distinct_check(int source_fd, int destination_fd) {
  struct stat s {}, d {};
  if (::fstat(source_fd, &s) != 0) return fail_errno(errno, "cannot examine the source device");
  if (::fstat(destination_fd, &d) != 0) return fail_errno(errno, "cannot examine the destination device");
  // Block devices are compared by device number, because two different nodes can name the same
  // device.
  if (S_ISBLK(s.st_mode) && S_ISBLK(d.st_mode) && s.st_rdev == d.st_rdev)
    return fail(ErrorKind::InvalidInput, kSameDevice);
  // For anything else, such as image files, device and inode together identify the file; an inode
  // number alone is unique only within one file system.
  if (!S_ISBLK(s.st_mode) && !S_ISBLK(d.st_mode) && s.st_dev == d.st_dev && s.st_ino == d.st_ino)
    return fail(ErrorKind::InvalidInput, kSameDevice);
  const auto sb = loop_backing(source_fd);
  const auto db = loop_backing(destination_fd);
  // Two loop devices have different device numbers even when they share one backing file, so the
  // checks above miss this case.
  if (sb && db && sb->device == db->device && sb->inode == db->inode)
    return fail(ErrorKind::InvalidInput, kSameDevice);
  // A loop device over the other disk's node (or over a file the other names).
  if (sb && sb->device == d.st_dev && sb->inode == d.st_ino) return fail(ErrorKind::InvalidInput, kSameDevice);
  // The same test in the other direction: the destination is the loop device and the source is its
  // backing file.
  if (db && db->device == s.st_dev && db->inode == s.st_ino) return fail(ErrorKind::InvalidInput, kSameDevice);
  return {};
}

Result<DiskCopyResult> disk_copy_with_hash(disk::RawDisk& source, disk::RawDisk& destination, std::uint64_t bytes,
                                           std::uint64_t block_size, const DiskJobStop& stop,
                                           const DiskJobReport& report, PartitionTableHoldBack* hold, bool overlap) {
  // Kept outside the lambda so that the error wrapper below can still read the count after a
  // failure; it is 0 when the copy fails before its first block.
  std::uint64_t written = 0;
  std::vector<std::uint8_t> scratch;
  auto copy = [&]() -> Result<std::string> {
    MORVA_CHECK(disk::raw_disk_revalidate(destination));
    if (hold) {
      // Clearing the table area may move the destination's position, so the starting point is
      // saved and restored; otherwise the first block could land at the wrong offset.
      const std::uint64_t start = destination.position;
      MORVA_CHECK(hold->clear(destination));
      MORVA_CHECK(disk::raw_disk_seek_to(destination, start));
    }
    // Overlapped, the reading runs a few blocks ahead and the digest on a
    // thread of its own; otherwise the reading thread hashes what it reads.
    SourceBlocks blocks(source, bytes, stop, !overlap);
    send(report, JobPhase::DiskWrite, 0, bytes, false);
    {
      const auto block_bytes = static_cast<std::size_t>(block_size);
      // Declared after `blocks` and closed in its own scope, so the read-ahead stage is gone
      // before the source reader and digest it refers to.
      std::optional<DecodeAhead> ahead;
      if (overlap)
        ahead.emplace(blocks, block_bytes, "clone-read", decode_ahead_ring_buffers(block_bytes),
                      DecodeAheadDigest{&blocks.digest()});
      else
        ahead.emplace(blocks, block_bytes, "clone-read");
      while (written < bytes) {
        if (stopped(stop)) return fail(operation_cancelled_error());
        auto block = MORVA_TRY(ahead->next());
        // The loop runs only while bytes are owed, so an empty block means the source ended early.
        if (block.empty()) return fail(ErrorKind::UnexpectedEof, "source ended before reported device size");
        // The hold-back sees `written` as the offset of this block's first byte, since its
        // argument is evaluated before the write starts. The write then advances the count, which
        // is what ends the loop.
        MORVA_CHECK(disk::raw_disk_write_all(destination, hold ? hold->pass(block, written, scratch) : block, written));
        send(report, JobPhase::DiskWrite, written, bytes, false);
      }
      // Must come before finish(): in the overlapped mode the digest may still lag behind the last
      // block written.
      ahead->digest_wait();
    }
    send(report, JobPhase::Flush, 0, 1, false);
    // Without this flush the table could reach the disk ahead of the data it describes, and an
    // interrupted run could leave a disk that looks complete.
    MORVA_CHECK(held_disk_flush_both(destination));
    // Every other block is on the disk: now the partition table.
    if (hold) MORVA_CHECK(hold->commit(destination));
    send(report, JobPhase::Flush, 1, 1, true);
    send(report, JobPhase::DiskWrite, written, bytes, true);
    return sha256_digest_hex(blocks.digest().finish());
  };
  auto digest = copy();
  if (!digest) return fail(destination_write_error(digest.error(), written));
  return DiskCopyResult{std::move(*digest), written};
}

namespace {

// Two distinct endpoints, each with a hardware identity.
Status clone_endpoints_check(const disk::LocalDisk& source, const disk::LocalDisk& destination) {
  // The serials only have to be present here; they are not compared with each other. The path
  // comparison ignores ASCII case.
  if (trimmed(source.serial.value_or("")).empty() || trimmed(destination.serial.value_or("")).empty() ||
      ascii_iequals(source.path, destination.path))
    return fail(ErrorKind::InvalidInput, "source and destination have the same endpoint or a missing hardware identity");
  return {};
}

// The two held disks: distinct devices with one sector size and a sound geometry.
Status held_disks_geometry_check(disk::RawDisk& src, disk::RawDisk& dst, std::uint64_t block_size) {
  MORVA_CHECK(block_size_sector_check(block_size, src.logical_sector_bytes));
  MORVA_CHECK(block_size_sector_check(block_size, dst.logical_sector_bytes));
  // Compares the recorded identities first, then asks the open descriptors, which also catches
  // loop devices and their backing files.
  if (src.identity == dst.identity) return fail(ErrorKind::InvalidInput, kSameDevice);
  MORVA_CHECK(held_disks_distinct_check(src.handle->native_fd(), dst.handle->native_fd()));
  if (src.logical_sector_bytes != dst.logical_sector_bytes)
    return fail(ErrorKind::InvalidInput,
                "source and destination logical sector sizes differ; GPT layout compatibility cannot be proven");
  const std::uint64_t sector = src.logical_sector_bytes;
  // The zero tests stand before the remainders, so evaluation stops before a division by zero.
  // With 512-byte sectors a capacity of 512000 passes and 512100 fails with 100 left over.
  if (src.capacity_bytes == 0 || sector == 0 || dst.capacity_bytes == 0 || src.capacity_bytes % sector != 0 ||
      dst.capacity_bytes % sector != 0)
    return fail(ErrorKind::InvalidInput, "device geometry is invalid");
  return {};
}

// Destination readiness, the repair rule, and the boundary the destination must hold.
Result<disk::PartitionBoundaryPlan> clone_boundary_plan(disk::RawDisk& src, disk::RawDisk& dst,
                                                        const DiskCloneOptions& options) {
  // The source's sector size serves for both disks because held_disks_geometry_check has already
  // required them to be equal.
  const std::uint64_t sector = src.logical_sector_bytes;
  MORVA_CHECK(destination_readiness_check(dst));
  if (options.repair_gpt) MORVA_CHECK(repair_sector_size_check(sector));
  MORVA_CHECK(disk::raw_disk_revalidate(src));
  disk::PartitionBoundaryPlan plan;
  {
    disk::RawDiskPartitionSource view(src);
    plan = MORVA_TRY(
        disk::partition_boundary_plan(view, src.capacity_bytes, dst.capacity_bytes, sector, options.repair_gpt));
  }
  // A smaller destination is acceptable as long as it holds the planned bytes: a 500 GB source
  // planned at 200 GB fits a 250 GB disk.
  if (dst.capacity_bytes < plan.copy_bytes) return fail(disk::partition_boundary_unfit_error());
  return plan;
}

// The copy, the first writes to the destination.
Result<DiskWriteReport> clone_copy(disk::RawDisk& src, disk::RawDisk& dst, const disk::PartitionBoundaryPlan& plan,
                                   std::uint64_t block_size, const DiskCloneOptions& options, const DiskJobStop& stop,
                                   const DiskJobReport& report) {
  // The source's first two sectors say how far its partition table reaches.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(2 * src.logical_sector_bytes,
                                                                                  src.capacity_bytes)));
  // Two sectors are 1024 bytes at a sector size of 512 and 8192 at 4096, limited to the capacity
  // for a tiny disk. The explicit seek makes this independent of where planning left the source.
  MORVA_CHECK(disk::raw_disk_seek_to(src, 0));
  MORVA_CHECK(disk::raw_disk_read_exact(src, head));
  PartitionTableHoldBack hold = PartitionTableHoldBack::plan(head, src.logical_sector_bytes, plan.copy_bytes);
  // Reading the head moved the source past its first sectors; without going back, the copy would
  // begin after them.
  MORVA_CHECK(disk::raw_disk_seek_to(src, 0));
  MORVA_CHECK(disk::raw_disk_seek_to(dst, 0));
  DiskCopyResult copied = MORVA_TRY(
      disk_copy_with_hash(src, dst, plan.copy_bytes, block_size, stop, report, &hold, options.overlap_passes));
  DiskWriteReport out;
  out.written_sha256 = copied.sha256;
  out.boundary_summary = boundary_summary_of(plan);
  out.source_bytes = copied.bytes;
  out.written_bytes = copied.bytes;
  // Set once the copy has succeeded; a later failure is returned as an error, so this report does
  // not reach the caller.
  out.complete = true;
  out.verification_skipped = !options.verify_destination;
  return out;
}

// The copied range read back and compared with the source's digest, when asked.
Status clone_readback_check(disk::RawDisk& dst, std::uint64_t copy_bytes, DiskWriteReport& out,
                            std::uint64_t block_size, const DiskCloneOptions& options, const DiskJobStop& stop,
                            const DiskJobReport& report) {
  if (!options.verify_destination) return {};
  auto readback = destination_readback_sha256(dst, copy_bytes, block_size, stop, report, options.overlap_passes);
  if (!readback) return fail(destination_incomplete_error(readback.error(), out.written_bytes));
  // Both digests cover the same plan.copy_bytes, so a difference means the destination does not
  // hold what was read from the source.
  if (*readback != out.written_sha256)
    return fail(destination_incomplete_error(
        Error(ErrorKind::InvalidInput, "destination read-back SHA-256 does not match source bytes"),
        out.written_bytes));
  out.readback_sha256 = std::move(*readback);
  return {};
}

// The GPT step, the final flush and the completion sample.
Status clone_finish(disk::RawDisk& dst, const disk::PartitionBoundaryPlan& plan, DiskWriteReport& out,
                    const DiskJobReport& report) {
  // Runs after the read-back because any bytes it changed inside the copied range would no longer
  // match the source digest.
  if (auto r = held_disk_gpt_step(dst, plan, plan.copy_bytes, out.written_bytes, out.gpt_repaired, report); !r)
    return fail(destination_incomplete_error(r.error(), out.written_bytes));
  send(report, JobPhase::Flush, 0, 1, false);
  // Covers what the GPT step may have written after the copy's own flush; completion is reported
  // only once this has succeeded.
  if (auto r = held_disk_flush_both(dst); !r) return fail(destination_incomplete_error(r.error(), out.written_bytes));
  send(report, JobPhase::Flush, 1, 1, true);
  send(report, JobPhase::Complete, 1, 1, true);
  return {};
}

}  // namespace

Result<DiskWriteReport> disk_clone(const disk::LocalDisk& source, const disk::LocalDisk& destination,
                                   std::uint64_t block_size, const DiskCloneOptions& options, const DiskJobStop& stop,
                                   const DiskJobReport& report, const disk::DiskSystem& sys) {
  // Taken before either disk is opened and declared first, so it is destroyed last, after both
  // disk handles.
  disk::DestinationLock lock = MORVA_TRY(disk::destination_lock_acquire(destination.serial.value_or("")));
  MORVA_CHECK(clone_endpoints_check(source, destination));
  disk::RawDisk src = MORVA_TRY(disk::raw_disk_open(source, false, false, sys));
  disk::RawDisk dst = MORVA_TRY(disk::raw_disk_open(destination, true, true, sys));
  MORVA_CHECK(held_disks_geometry_check(src, dst, block_size));
  // The plan is settled before the copy starts, so a layout that does not fit is refused before
  // any data is written.
  const disk::PartitionBoundaryPlan plan = MORVA_TRY(clone_boundary_plan(src, dst, options));
  DiskWriteReport out = MORVA_TRY(clone_copy(src, dst, plan, block_size, options, stop, report));
  MORVA_CHECK(clone_readback_check(dst, plan.copy_bytes, out, block_size, options, stop, report));
  MORVA_CHECK(clone_finish(dst, plan, out, report));
  return out;
}

}  // namespace morva::imaging
