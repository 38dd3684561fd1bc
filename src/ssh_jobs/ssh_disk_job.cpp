/*
 * Copies a remote disk onto a local raw disk so that a stopped run can go on from its last stored
 * checkpoint. ssh_disk_job_execute drives the rest: selection and gate checks come before the disk
 * is opened, the copy plan and journal before the first destination write, and checkpointed_stream
 * does the bulk work. The journal is the shared state: its phase decides which steps a resumed run
 * repeats, and it moves on only after the bytes it vouches for have been flushed. The partition
 * table travels apart from the other data, going out as zeros during the copy and as real bytes
 * once the journal says finalizing. The text helpers near the top give serials and models one
 * comparable form, used for matching disks and for the identity kept in the journal.
 */
#include "ssh_jobs/ssh_disk_job.hpp"

#include <chrono>

#include "core/ascii.hpp"
#include "core/cancellation.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "disk/destination_offline.hpp"
#include "disk/device_connection.hpp"
#include "disk/gpt_finalize.hpp"
#include "disk/partition_boundary_plan.hpp"
#include "disk/raw_disk.hpp"
#include "disk/raw_disk_partition_io.hpp"
#include "imaging/restore_to_disk.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "ssh_jobs/remote_job_source.hpp"
#include "ssh_jobs/ssh_capture_source.hpp"
#include "ssh_jobs/ssh_disk_prefetch.hpp"
#include "ssh_jobs/ssh_job_runner.hpp"
#include "transfer/transfer_journal.hpp"

namespace morva::ssh_jobs {
using disk::default_disk_system;
using disk::DiskKind;
using disk::DiskProtection;
using disk::DiskSystem;
using disk::local_destination_resolve;
using disk::local_disk_protection_class;
using disk::LocalDisk;
using disk::raw_disk_open;
using disk::raw_disk_read_exact;
using disk::raw_disk_revalidate;
using disk::raw_disk_seek_to;
using disk::raw_disk_write_all;
using disk::RawDisk;
using disk::windows_destination_assess;
using disk::windows_destination_offline_plan;
using disk::windows_destination_take_offline;
namespace {

// Upper limit of one batch in checkpointed_stream, and so of the data written between two stored
// checkpoints.
constexpr std::uint64_t kBatchMax = 16u << 20;
// The checkpoint check reads in pieces of this size, so its memory use does not grow with the
// batch.
constexpr std::size_t kVerifyPiece = 1u << 20;
// The part of the disk the helper's prefix fingerprint covers.
constexpr std::uint64_t kPrefixBytes = 1u << 20;

Error invalid_input(std::string message) { return Error(ErrorKind::InvalidInput, std::move(message)); }

// Takes in the non-ASCII spaces too, such as the no-break space U+00A0. The zero-width space
// U+200B lies just past the 0x2000 to 0x200A range and counts as part of a word.
bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text split at runs of Unicode white space (undecodable bytes stay in words).
std::vector<std::string_view> white_space_words(std::string_view text) {
  // The words are views into the caller's text, so they are valid only as long as that text is.
  std::vector<std::string_view> words;
  std::size_t at = 0, start = 0;
  while (at < text.size()) {
    std::size_t next = at;
    const auto c = utf8_decode_at(text, next);
    // A byte that does not decode is stepped over alone, which keeps the loop moving and leaves
    // the byte inside the current word.
    if (!c) next = at + 1;
    if (c && unicode_white_space(*c)) {
      // The test drops the empty words that leading white space or a run of several spaces would
      // give.
      if (at > start) words.push_back(text.substr(start, at - start));
      start = next;
    }
    at = next;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

// Cuts from the start of the first word to the end of the last, which works because both views
// point into the same text. White space between words stays as it was: "  AB  12 " becomes "AB
// 12".
std::string white_space_trim(std::string_view text) {
  auto words = white_space_words(text);
  if (words.empty()) return {};
  const char* begin = words.front().data();
  const char* end = words.back().data() + words.back().size();
  return std::string(begin, end);
}

// Changes A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Clamped at zero, since a negative count cast to unsigned would become a huge elapsed time.
std::uint64_t elapsed_millis_since(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// An unsigned sum is smaller than its first operand only when it wrapped: UINT64_MAX - 1 plus 5
// wraps to 3, so UINT64_MAX is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// The byte counts come from the journal, so progress shows committed data and not a batch still
// being written. The payload counter is live and may be null, in which case its field keeps the
// default.
SshTransferSample disk_sample(const imaging::TransferJournal& j, SshProgressPhase phase,
                              const std::shared_ptr<std::atomic<std::uint64_t>>& payload) {
  SshTransferSample s;
  s.phase = phase;
  s.committed_source_bytes = j.committed_source_bytes;
  s.committed_output_bytes = j.committed_output_bytes;
  s.total_source_bytes = j.total_source_bytes;
  if (payload) s.ssh_payload_bytes = payload->load();
  return s;
}

// The opened raw disk as the batch copy's destination.
class RawDiskBatchDestination final : public DiskBatchDestination {
 public:
  // The disk is held by pointer and not owned, so it must outlive this object. Batch writes and
  // GPT edits both go to that one opened disk.
  explicit RawDiskBatchDestination(RawDisk& disk) : disk_(&disk), gpt_(disk) {}
  Status seek(std::uint64_t offset) override {
    MORVA_TRY(raw_disk_seek_to(*disk_, offset));
    return {};
  }
  Status read_exact(std::span<std::uint8_t> out) override { return raw_disk_read_exact(*disk_, out); }
  Status write_all(std::span<const std::uint8_t> bytes) override {
    // The partial count is dropped because a failed batch is never journaled; the next run writes
    // it again from the last committed offset.
    std::uint64_t written = 0;
    return raw_disk_write_all(*disk_, bytes, written);
  }
  Status revalidate() override { return raw_disk_revalidate(*disk_); }
  Status flush() override { return gpt_.flush_buffers(); }
  disk::GptDestination& gpt() override { return gpt_; }

 private:
  RawDisk* disk_;
  disk::RawDiskGptDestination gpt_;
};

// Insists on exactly one match. No match means the disk is gone or has changed, and two matches
// mean the identity cannot tell them apart, so neither is chosen.
Result<LocalDisk> destination_find(const transfer::LocalDiskSelection& selection, const SshJobServices& services) {
  const auto disks = MORVA_TRY(services.disk_inventory());
  std::optional<LocalDisk> found;
  std::size_t count = 0;
  for (const auto& d : disks)
    if (destination_selection_matches(selection, d)) {
      // Only the first match is kept, but counting goes on so that a second one is noticed.
      if (++count == 1) found = d;
    }
  if (count == 0) return fail(ErrorKind::InvalidData, "local destination is no longer eligible; refresh inventory");
  if (count > 1) return fail(ErrorKind::InvalidData, "local destination hardware identity is ambiguous");
  return *found;
}

// Runs before the disk is taken offline, so a refusal or a cancel here leaves the local disk as it
// was. The USB limit is inclusive: 480'000 kbps is refused and 5'000'000 passes, as does a USB
// disk whose speed is unknown.
Status destination_gates(const LocalDisk& resolved, const DestinationStepInputs& in) {
  if (resolved.connection && resolved.connection->bus == ConnectionBus::Usb && resolved.connection->usb_speed_kbps &&
      *resolved.connection->usb_speed_kbps <= 480'000)
    return fail(invalid_input("USB 2.0-or-slower destination requires explicit confirmation"));
  if (hardware_serial_same(in.config.source.serial, resolved.serial.value_or("")))
    return fail(invalid_input("remote source and local destination have the same hardware serial"));
  if (in.cancel && in.cancel->load()) return fail(ErrorKind::Interrupted, "transfer cancelled");
  return {};
}

// An assessment that yields no plan leaves nothing to do, and the disk is opened as it stands.
Status destination_offline(const LocalDisk& resolved, const DiskSystem& sys) {
  const auto assessment = MORVA_TRY(windows_destination_assess(resolved, sys));
  if (auto plan = windows_destination_offline_plan(assessment))
    MORVA_CHECK(windows_destination_take_offline(resolved, *plan, sys));
  return {};
}

// The total is the planned copy boundary, not the size of the remote disk, so the copy is complete
// when the committed offset reaches it. The identities, fingerprints and total set here are the
// kind of values a resumed run passes to transfer_journal_identity_check, so a change in how one
// is formed affects journals already stored.
imaging::TransferJournal new_disk_journal(const DestinationStepInputs& in,
                                          const transfer::LocalDiskSelection& selection,
                                          const std::string& destination_identity, std::uint64_t boundary) {
  imaging::TransferJournal j;
  j.version = 1;
  j.id = in.config.id;
  j.kind = imaging::TransferKind::disk;
  j.phase = imaging::TransferPhase::planned;
  j.source_description = remote_source_description(in.config);
  j.destination_description = selection.path;
  j.source_identity = in.source_identity;
  j.destination_identity = destination_identity;
  j.host_key_fingerprint = in.host_key_fingerprint;
  j.total_source_bytes = boundary;
  j.settings_fingerprint = in.settings_fingerprint;
  return j;
}

// The batch buffers' share of the local buffer: all of it below 80 MiB, else
// the half the receive buffer leaves.
std::uint64_t disk_prefetch_budget(const imaging::ImageCheckpointOptions& options) {
  // 79 MiB is used whole, 80 MiB gives 40 and 256 MiB gives 128. The shift then turns MiB into
  // bytes.
  const std::uint64_t mib = options.prefetch_ram_mib >= 80 ? options.prefetch_ram_mib / 2 : options.prefetch_ram_mib;
  return mib << 20;
}

// The disk is revalidated first, so a flush that succeeds is reported for a disk that has just
// passed that check.
Status destination_flush(DiskBatchDestination& destination) {
  MORVA_CHECK(destination.revalidate());
  return destination.flush();
}

// Zeros in place of the held partition table, wherever a piece written at
// `offset` overlaps it.
void held_range_zero(std::span<std::uint8_t> bytes, std::uint64_t offset, std::uint64_t held) {
  // Also keeps held - offset below from wrapping round. With 17408 bytes held, a batch at offset 0
  // loses its first 17408 bytes and a batch at 4 MiB is left alone.
  if (offset >= held) return;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), held - offset));
  std::fill_n(bytes.begin(), n, std::uint8_t{0});
}

// Before the first batch: the destination's own partition table goes (its
// first sectors as zeros, a backup GPT header left beyond the copy), so that
// from now until the held table is written it holds no table at all.
Status destination_table_clear(DiskBatchDestination& destination, std::uint64_t held, std::uint64_t boundary,
                               std::uint64_t capacity, std::uint64_t sector) {
  if (held > 0) {
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(held));
    MORVA_CHECK(destination.seek(0));
    MORVA_CHECK(destination.write_all(zeros));
  }
  std::uint64_t cleared = 0;
  MORVA_CHECK(disk::stale_backup_gpt_header_clear(destination.gpt(), boundary, capacity, sector, cleared));
  // Flushed before the first batch is written, so copied data does not reach the disk while the
  // old table might still be there.
  return destination_flush(destination);
}

// After the last batch: the source's partition table, held back until every
// other copied byte is on the destination, written and flushed.
Status held_table_write(DiskBatchDestination& destination, std::span<const std::uint8_t> table) {
  // An empty table means that no bytes went out as zeros, so there is nothing to put back.
  if (table.empty()) return {};
  MORVA_CHECK(destination.seek(0));
  MORVA_CHECK(destination.write_all(table));
  return destination_flush(destination);
}

}  // namespace

// Two missing serials do not count as the same hardware. Testing the first text for emptiness is
// enough, because an empty second one cannot equal a non-empty first.
bool hardware_serial_same(std::string_view a, std::string_view b) {
  const std::string ta = white_space_trim(a);
  if (ta.empty()) return false;
  return ascii_lower_copy(ta) == ascii_lower_copy(white_space_trim(b));
}

// Makes differences in padding and case disappear: "Disk  X1 " and "disk x1" both give "disk x1".
std::string disk_identity_normalize(std::string_view text) {
  std::string out;
  for (auto word : white_space_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return ascii_lower_copy(out);
}

// Every test must pass, and a value missing on either side mostly counts as a mismatch. The model
// is the exception: if both sides lack one, the two empty texts are equal and the other fields
// decide.
bool destination_selection_matches(const transfer::LocalDiskSelection& s, const LocalDisk& d) {
  if (d.size_bytes != s.size_bytes || !d.logical_sector_bytes || *d.logical_sector_bytes != s.logical_sector_bytes)
    return false;
  if (disk_identity_normalize(d.model.value_or("")) != disk_identity_normalize(s.model.value_or(""))) return false;
  if (!hardware_serial_same(d.serial.value_or(""), s.serial)) return false;
  if (d.kind == DiskKind::Unknown || !d.serial || white_space_trim(*d.serial).empty()) return false;
  // A saved selection without a known bus matches no disk. This test also guards the dereference
  // of the optional.
  if (!s.connection_bus || *s.connection_bus == ConnectionBus::Unknown) return false;
  if (!d.connection || d.connection->bus != s.connection_bus) return false;
  // Eligibility is judged on the fresh inventory entry, so a disk that was eligible when it was
  // selected can still be turned down now.
  return local_disk_protection_class(d) == DiskProtection::Eligible;
}

namespace {

// The identity text of a serial or model: valid UTF-8 as it is, a byte that
// starts no valid UTF-8 sequence as \x and two lower-case hexadecimal
// digits, and a backslash doubled, so that no two different byte strings give
// the same text and the text survives a JSON round trip unchanged.
std::string identity_text_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = at;
    if (!utf8_decode_at(text, next)) {
      const auto byte = static_cast<unsigned char>(text[at]);
      // The byte 0xFF becomes the four characters \xff, and scanning goes on at the very next
      // byte.
      out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
      ++at;
      continue;
    }
    const std::string_view piece = text.substr(at, next - at);
    // Doubling keeps the escapes unambiguous: a serial that really contains the characters \xff
    // comes out as \\xff, unlike the raw byte 0xFF.
    out += piece == "\\" ? std::string_view("\\\\") : piece;
    at = next;
  }
  return out;
}

}  // namespace

// Builds the text that ties a journal to its destination. The journal check on resume is given
// this text, so a change to its format would stop journals already stored from matching.
Result<std::string> destination_portable_identity(const LocalDisk& disk) {
  const std::string serial = white_space_trim(disk.serial.value_or(""));
  // The limit of 256 counts bytes before escaping, so the finished identity can be longer.
  bool safe = !serial.empty() && serial.size() <= 256;
  for (std::size_t at = 0; safe && at < serial.size();) {
    std::size_t next = at;
    const auto c = utf8_decode_at(serial, next);
    if (!c) {
      // Undecodable bytes are allowed here because they are escaped below; only decoded control
      // characters make the serial unusable.
      next = at + 1;
    } else if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
      safe = false;
    }
    at = next;
  }
  if (!safe) return fail(invalid_input("destination has no safe portable hardware serial"));
  const std::string model = disk_identity_normalize(disk.model.value_or(""));
  if (model.size() > 256) return fail(invalid_input("destination model identity is oversized"));
  if (!disk.logical_sector_bytes) return fail(invalid_input("destination sector size is unknown"));
  // Serial "Ab12", model "Disk  X", 1000204886016 bytes and 512-byte sectors give "usb:ab12:disk
  // x:1000204886016:512". The prefix is the same whatever bus the disk is on.
  return "usb:" + identity_text_escaped(ascii_lower_copy(serial)) + ":" + identity_text_escaped(model) + ":" +
         std::to_string(disk.size_bytes) + ":" + std::to_string(*disk.logical_sector_bytes);
}

Result<std::vector<std::uint8_t>> held_partition_table_read(imaging::RemoteSourceAccess& source, std::uint32_t sector,
                                                            std::uint64_t source_bytes, std::uint64_t boundary) {
  // Must come before the remainder below, which divides by the sector size.
  if (sector == 0) return fail(invalid_input("source logical sector size is unknown"));
  // Rounded down to whole sectors, so the held range does not end in the middle of one.
  std::uint64_t prefix = std::min(source_bytes, kPrefixBytes);
  prefix -= prefix % sector;
  // Two sectors are enough to see LBA 0 and a primary GPT header at LBA 1, from which the full
  // length is planned. A very small source or boundary shortens the read.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min({std::uint64_t{2} * sector, boundary, prefix})));
  source.set_position(0);
  MORVA_CHECK(read_source_exact(source, head));
  // A GPT with 128 entries of 128 bytes from LBA 2 and 512-byte sectors ends at 34 × 512 = 17408
  // bytes. The outer minimum caps whatever length the plan gives.
  const std::uint64_t held =
      std::min(imaging::PartitionTableHoldBack::plan(head, sector, boundary).length(), std::min(prefix, boundary));
  std::vector<std::uint8_t> table(static_cast<std::size_t>(held));
  // The first read moved the position, so the source goes back to 0 and the whole range, head
  // included, is read in one go.
  source.set_position(0);
  MORVA_CHECK(read_source_exact(source, table));
  return table;
}

// Reads the last committed batch again and compares digests before the run writes anything to the
// destination. It leaves both positions moved, so the caller must set them again before copying.
Status disk_checkpoint_verify(imaging::RemoteSourceAccess& source, DiskBatchDestination& destination,
                              const imaging::TransferJournal& journal, std::uint64_t block_bytes,
                              std::uint64_t held_bytes) {
  // A journal without a batch digest offers nothing to compare and is accepted as it is.
  if (!journal.last_batch_sha256) return {};
  const std::uint64_t c = journal.committed_source_bytes;
  if (c == 0 || c != journal.committed_output_bytes || block_bytes == 0)
    return fail(invalid_input("hashed disk checkpoint has invalid offsets"));
  // With 4 MiB blocks, a checkpoint at 10 MiB gives 2 MiB, the short tail from 8 MiB, and one at 8
  // MiB gives the whole block from 4 MiB.
  const std::uint64_t b = c % block_bytes != 0 ? c % block_bytes : std::min(block_bytes, c);
  // From finalizing on, the table and GPT steps may already have changed destination bytes, so
  // only the source is compared then. The test relies on the order of the phase values.
  const bool read_destination = journal.phase <= imaging::TransferPhase::copying;
  source.set_position(c - b);
  if (read_destination) MORVA_CHECK(destination.seek(c - b));
  // The destination holds the source's bytes, or zeros where the partition
  // table is held back (a checkpoint of an earlier run may have written it).
  Sha256 remote_hash, held_hash, local_hash;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(b, kVerifyPiece)));
  for (std::uint64_t at = c - b, left = b; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kVerifyPiece));
    auto part = std::span(piece).first(n);
    MORVA_CHECK(read_source_exact(source, part));
    // One buffer serves all three digests, so the order matters: the source's bytes are hashed
    // first, then zeroed in place over the held range and hashed again, and only then overwritten
    // by the destination's bytes.
    remote_hash.update(part);
    if (read_destination) {
      held_range_zero(part, at, held_bytes);
      held_hash.update(part);
      MORVA_CHECK(destination.read_exact(part));
      local_hash.update(part);
    }
    at += n;
    left -= n;
  }
  const Sha256Digest remote = remote_hash.finish();
  bool destination_same = true;
  if (read_destination) {
    const Sha256Digest local = local_hash.finish();
    destination_same = local == remote || local == held_hash.finish();
  }
  // The journaled digest is that of the source's own bytes, so it is compared with the remote
  // digest and never with the zeroed variant.
  const bool same = sha256_digest_hex(remote) == *journal.last_batch_sha256 && destination_same;
  if (!same)
    return fail(invalid_input("last committed disk batch no longer matches the remote source and destination"));
  return {};
}

// Needs the source already positioned at the committed offset: only the destination is positioned
// here. On success the journal's phase is finalizing, or still publishing if it came in that way.
Result<CheckpointedStreamReport> checkpointed_stream(imaging::RemoteSourceAccess& source,
                                                     DiskBatchDestination& destination,
                                                     imaging::TransferJournal& journal, const JournalStore& store,
                                                     const CheckpointedStreamInputs& in) {
  MORVA_CHECK(transfer::transfer_journal_validate(journal));
  if (journal.kind != imaging::TransferKind::disk)
    return fail(invalid_input("checkpointed_stream requires a disk transfer journal"));
  const std::uint64_t batch = std::min(in.block_bytes, kBatchMax);
  std::uint64_t done = journal.committed_source_bytes;
  const std::uint64_t total = journal.total_source_bytes;
  // Finalizing states that all data has been copied, so an offset short of the total contradicts
  // the phase.
  if (journal.phase >= imaging::TransferPhase::finalizing && done != total)
    return fail(invalid_input("finalization checkpoint does not cover the complete source"));
  // The zero test must stay first, since a block size of 0 makes the batch 0 and the remainder
  // would divide by it. With 4 MiB batches and a total of 10 MiB, the offsets 0, 4, 8 and 10 MiB
  // are accepted and 6 MiB is refused.
  if (in.block_bytes == 0 || done != journal.committed_output_bytes || (done % batch != 0 && done != total))
    return fail(invalid_input("disk resume offsets must match and end on a batch boundary or total"));
  MORVA_CHECK(destination.seek(done));
  auto active_since = std::chrono::steady_clock::now();
  if (journal.phase == imaging::TransferPhase::planned && done < total) {
    // Each change is made on a copy, stored, and only then moved into the journal, so a failed
    // store leaves the caller's journal at the last state known to be saved.
    imaging::TransferJournal copying = journal;
    copying.phase = imaging::TransferPhase::copying;
    MORVA_CHECK(store(copying));
    journal = std::move(copying);
  }
  CheckpointedStreamReport report;
  if (done < total) {
    // The next batches are read and hashed on the prefetch thread while this
    // one is written, revalidated, flushed and journaled here.
    auto prefetch = MORVA_TRY(
        DiskBatchPrefetch::start(source, DiskPrefetchPlan{.remaining = total - done,
                                                          .batch = batch,
                                                          .buffers = disk_prefetch_buffers(in.prefetch_bytes, batch),
                                                          .hash = in.batch_hash,
                                                          .payload_bytes = in.payload_bytes}));
    while (done < total) {
      // Checked between batches, so a cancel does not interrupt a write, and everything committed
      // so far stays usable for a resume.
      if (in.cancel && in.cancel->load()) return fail(operation_cancelled_error(ErrorKind::Other));
      const std::uint64_t n = std::min(batch, total - done);
      PrefetchedBatch next = MORVA_TRY(prefetch->next());
      // The offsets advance by n, so a batch of another length would put later data out of step
      // with the journal.
      if (next.bytes.size() != n) return fail(ErrorKind::InvalidData, "prefetched disk batch length mismatch");
      // Done after the prefetch thread has hashed the batch, so the journaled digest covers the
      // source's real bytes, as disk_checkpoint_verify expects.
      held_range_zero(next.bytes, done, in.held_bytes);
      // There is no seek per batch; each write carries on from where the previous one ended.
      MORVA_CHECK(destination.write_all(next.bytes));
      imaging::fault_point_reach("disk.batch_written");
      MORVA_CHECK(destination.revalidate());
      // Must succeed before the checkpoint is stored. A stop between the two merely causes this
      // batch to be copied again, while the reverse order could journal bytes that never reached
      // the device.
      MORVA_CHECK(destination.flush());
      imaging::fault_point_reach("disk.batch_flushed");
      imaging::TransferJournal stored = journal;
      stored.last_batch_sha256 = std::move(next.sha256_hex);
      stored.committed_source_bytes += n;
      stored.committed_output_bytes += n;
      stored.active_elapsed_millis = saturating_add(stored.active_elapsed_millis, elapsed_millis_since(active_since));
      MORVA_CHECK(store(stored));
      // Restarted after the store, so no interval is counted twice; the time spent storing is left
      // out of the total.
      active_since = std::chrono::steady_clock::now();
      journal = std::move(stored);
      // Hands the buffer back for reuse by the prefetch; next.bytes must not be used after this.
      prefetch->give_back(std::move(next.bytes));
      done = journal.committed_source_bytes;
      report.copied_this_run += n;
      if (in.progress)
        ssh_job_progress_store(
            *in.progress,
            disk_sample(journal, done == total ? SshProgressPhase::flush_data : SshProgressPhase::transfer_data,
                        in.payload_bytes));
    }
    // Ends the read-ahead before the caller touches the source again, and passes on a failure it
    // reports.
    MORVA_CHECK(prefetch->stop());
  }
  imaging::fault_point_reach("disk.last_batch_stored");
  // A publishing journal must not step back to finalizing: the caller holds no table in that
  // phase, and its table and GPT steps would run again.
  if (journal.phase != imaging::TransferPhase::publishing) {
    imaging::TransferJournal finalizing = journal;
    finalizing.phase = imaging::TransferPhase::finalizing;
    finalizing.active_elapsed_millis =
        saturating_add(finalizing.active_elapsed_millis, elapsed_millis_since(active_since));
    // Flushed before the phase is stored, so a journal that says finalizing vouches for all the
    // copied data.
    MORVA_CHECK(destination_flush(destination));
    MORVA_CHECK(store(finalizing));
    journal = std::move(finalizing);
  } else {
    MORVA_CHECK(destination_flush(destination));
  }
  report.committed_source_bytes = journal.committed_source_bytes;
  report.committed_output_bytes = journal.committed_output_bytes;
  report.total_source_bytes = journal.total_source_bytes;
  return report;
}

// Runs the checks from cheapest to most binding. The destination's contents stay unwritten until
// the plan fits, the journal has been stored or matched, and the last batch has been verified.
Result<SshJobOutcome> ssh_disk_job_execute(DestinationStepInputs in, const transfer::LocalDiskSelection& selection,
                                           const SshJobServices& services) {
  const DiskSystem& sys = services.disk_system ? *services.disk_system : default_disk_system();
  const LocalDisk found = MORVA_TRY(destination_find(selection, services));
  const bool force_bulk = in.config.destination_usb_transport == imaging::UsbTransportPreference::ForceBulk;
  const LocalDisk resolved = MORVA_TRY(local_destination_resolve(found, force_bulk, sys));
  MORVA_CHECK(destination_gates(resolved, in));
  MORVA_CHECK(destination_offline(resolved, sys));
  RawDisk raw = MORVA_TRY(raw_disk_open(resolved, true, true, sys));
  RawDiskBatchDestination destination(raw);

  const std::uint64_t sector = in.config.source.logical_sector_bytes;
  // GPT structures count in logical sectors, so a table copied to a disk with another sector size
  // would point to the wrong places.
  if (sector != raw.logical_sector_bytes)
    return fail(invalid_input("source and destination logical sector sizes differ"));
  // Zero is ruled out before the remainder is taken. A block size in whole sectors keeps batch
  // offsets sector-aligned, as raw disk access needs.
  if (sector == 0 || in.block_bytes % sector != 0)
    return fail(invalid_input("transfer block size is not aligned to both devices"));
  MORVA_CHECK(raw_disk_revalidate(raw));

  JobRemoteSource& remote = *in.source.source;
  RemotePartitionSource remote_disk(remote);
  const auto plan = MORVA_TRY(disk::partition_boundary_plan(remote_disk, remote.size_bytes(), raw.capacity_bytes,
                                                            sector, in.config.repair_gpt));
  if (plan.copy_bytes > raw.capacity_bytes || plan.copy_bytes % sector != 0)
    return fail(invalid_input("destination cannot fit the aligned remote partition boundary"));
  const std::string identity = MORVA_TRY(destination_portable_identity(resolved));
  // A publishing journal is stored only after the table has been written and flushed, so such a
  // run neither reads nor writes it again.
  const bool table_pending = !in.journal || in.journal->phase != imaging::TransferPhase::publishing;
  std::vector<std::uint8_t> held_table;
  if (table_pending)
    held_table = MORVA_TRY(
        held_partition_table_read(remote, static_cast<std::uint32_t>(sector), remote.size_bytes(), plan.copy_bytes));
  if (plan.copy_bytes > 0) MORVA_CHECK(job_stream_settings_apply(remote, in.config.image_checkpoint, plan.copy_bytes));

  const std::filesystem::path& root = in.state.state_root;
  imaging::TransferJournal journal;
  if (in.journal) {
    MORVA_CHECK(transfer_journal_identity_check(*in.journal, imaging::TransferKind::disk, in.source_identity, identity,
                                                in.host_key_fingerprint, in.settings_fingerprint, plan.copy_bytes));
    journal = *in.journal;
  } else {
    journal = new_disk_journal(in, selection, identity, plan.copy_bytes);
    // Stored before the first destination write, so a stop at any later point finds a journal to
    // resume from.
    MORVA_CHECK(transfer::transfer_journal_store(root, journal));
    imaging::fault_point_reach("runner.first_journal_stored");
    MORVA_CHECK(transfer::ssh_job_config_load_verified(in.state.executable_folder, in.config));
  }
  if (journal.phase <= imaging::TransferPhase::copying)
    MORVA_CHECK(transfer::ssh_job_config_load_verified(in.state.executable_folder, in.config));
  MORVA_CHECK(disk_checkpoint_verify(remote, destination, journal, in.block_bytes, held_table.size()));
  // True while the committed offset lies inside the held range: with 17408 bytes held, a run at
  // offset 0 clears the old table, while one at 4 MiB skips this because its first batch already
  // went out with zeros there.
  if (journal.phase <= imaging::TransferPhase::copying && journal.committed_output_bytes < held_table.size())
    MORVA_CHECK(destination_table_clear(destination, held_table.size(), plan.copy_bytes, raw.capacity_bytes, sector));
  // Both positions were moved by the table read or the checkpoint check, and the stream must start
  // at the same offset on each side.
  remote.set_position(journal.committed_source_bytes);
  MORVA_CHECK(destination.seek(journal.committed_output_bytes));
  if (in.journal) resume_stage_send(in.stages, ResumeStage::resuming);

  // Captures the state folder by reference, which holds because the inputs live until this
  // function returns.
  const JournalStore store = [&root](const imaging::TransferJournal& j) {
    return transfer::transfer_journal_store(root, j);
  };
  CheckpointedStreamInputs stream{.block_bytes = in.block_bytes,
                                  .cancel = in.cancel,
                                  .progress = &in.progress,
                                  .payload_bytes = in.source.payload_bytes,
                                  .batch_hash = in.config.transfer.checksum,
                                  .prefetch_bytes = disk_prefetch_budget(in.config.image_checkpoint),
                                  .held_bytes = held_table.size()};
  // The report is not needed here; the steps below go by the journal, which the stream has brought
  // up to date.
  MORVA_TRY(checkpointed_stream(remote, destination, journal, store, stream));

  ssh_job_progress_store(in.progress,
                         disk_sample(journal, SshProgressPhase::finalize_partitions, in.source.payload_bytes));
  MORVA_CHECK(raw_disk_revalidate(raw));
  // A run stopped after the table write but before publishing was stored comes back here and
  // repeats these steps, with the table read afresh from the source.
  if (journal.phase == imaging::TransferPhase::finalizing) {
    MORVA_CHECK(held_table_write(destination, held_table));
    imaging::fault_point_reach("disk.table_written");
    // A compact plan has its GPT finalised for the destination. Otherwise the copied layout
    // stands, and only an old backup header beyond the boundary is cleared.
    if (plan.compact) {
      MORVA_CHECK(disk::gpt_finalize_destination_ssh(destination.gpt(), *plan.compact));
    } else {
      std::uint64_t cleared = 0;
      MORVA_CHECK(
          disk::stale_backup_gpt_header_clear(destination.gpt(), plan.copy_bytes, raw.capacity_bytes, sector, cleared));
    }
    imaging::fault_point_reach("disk.gpt_finalized");
    MORVA_CHECK(destination_flush(destination));
  }
  ssh_job_progress_store(in.progress,
                         disk_sample(journal, SshProgressPhase::flush_partitions, in.source.payload_bytes));
  // Also covers a run resumed in publishing, which skipped the block above.
  MORVA_CHECK(destination_flush(destination));
  if (journal.phase != imaging::TransferPhase::publishing) {
    imaging::TransferJournal publishing = journal;
    // Stored only after the flush, because from this phase on no later run writes the table again.
    publishing.phase = imaging::TransferPhase::publishing;
    MORVA_CHECK(store(publishing));
    journal = std::move(publishing);
  }
  imaging::fault_point_reach("disk.publishing_stored");
  ssh_job_progress_store(in.progress, disk_sample(journal, SshProgressPhase::publish, in.source.payload_bytes));
  // The saved state is removed last, so a stop before this point leaves a publishing journal and
  // the next run has only the closing steps to do.
  MORVA_CHECK(transfer::transfer_state_finish(root, in.config.id));

  SshJobOutcome outcome;
  outcome.id = in.config.id;
  // Counts the whole copy, including batches committed by earlier runs.
  outcome.copied_bytes = journal.total_source_bytes;
  outcome.kind = SshDestinationKind::disk;
  outcome.plan = SshPlanFacts{.boundary = plan.copy_bytes, .planned_length = plan.layout_bytes};
  return outcome;
}

}  // namespace morva::ssh_jobs
