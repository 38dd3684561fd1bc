/*
 * Restores a stored image onto a local disk, up to the end of the partitions it describes.
 * restore_body fixes the order: lock and check the disk, open the image and its sidecars, learn
 * the decoded head, tail and size, plan the boundary, hash the stored file, write, read back, then
 * finish the GPT and flush. The write pass first zeroes the partition table area and puts the real
 * table down last, through PartitionTableHoldBack, so an interrupted restore does not look like a
 * finished disk. Failures during and after the write pass go through destination_write_error or
 * destination_incomplete_error, which tell how many bytes were written.
 */
#include "imaging/restore_to_disk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>

#include "core/block_size.hpp"
#include "core/cancellation.hpp"
#include "core/codec_gzip.hpp"
#include "core/codec_zstd.hpp"
#include "disk/destination_lock.hpp"
#include "disk/gpt_finalize.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/seek_indexed_reader.hpp"
#include "imaging/format/stored_file_reader.hpp"
#include "imaging/format/stored_stream_decode.hpp"
#include "imaging/format/stored_stream_lz4.hpp"
#include "imaging/restore_to_disk_decode_ahead.hpp"
#include "imaging/restore_to_disk_frame_decode.hpp"
#include "platform/file_handle.hpp"
#include "platform/file_input.hpp"

namespace morva::imaging {
namespace {

constexpr std::size_t kStoredHashReadBytes = 131'072;
// The most kept of each end of the image by restore_prefix_from_index, 16 MiB plus 128 KiB, which
// is more than the 16 MiB that PartitionTableHoldBack::plan will hold back.
constexpr std::size_t kPrefixKeepBytes = 16'908'288;

Error invalid_input(const char* message) { return Error(ErrorKind::InvalidInput, message); }

void send(const DiskJobReport& report, JobPhase phase, std::uint64_t done, std::uint64_t total, bool finished,
          std::optional<std::uint64_t> secondary = std::nullopt) {
  if (report) report(JobSample{secondary, done, total, finished, phase});
}

bool stopped(const DiskJobStop& stop) { return stop && stop(); }

// A duplicate of the image descriptor positioned at 0, for one pass.
Result<platform::FileHandle> image_duplicate(int fd) {
  // A duplicated descriptor shares its file offset with the original, so the seek below moves
  // both, and two passes over the image must not read through that offset at the same time.
  // Closing the duplicate leaves the original open.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail_errno(errno, "cannot duplicate the image handle");
  platform::FileHandle handle(copy);
  MORVA_CHECK(stored_file_seek(handle.fd(), 0));
  return handle;
}

// For example 1000 with a unit of 512 gives 512. A unit of 0 returns the value unchanged instead
// of dividing by zero.
std::uint64_t round_down(std::uint64_t value, std::uint64_t unit) { return unit == 0 ? value : value - value % unit; }

struct WritePassFlags {
  // True only when the stored file was hashed and a sidecar supplied a digest to compare with; a
  // hash without a counterpart does not set it.
  bool image_digest_verified = false;
  bool verification_skipped = false;
  // Chooses between decoding and hashing on other threads and the plain pass, in which the write
  // loop hashes each block itself.
  bool overlap = true;
  // The image's seek index when it tiles the image: its frames are then
  // decoded on several threads (overlapped passes only).
  std::optional<SeekIndex> frames;
};

// The decoder of `codec` over the image file, as a byte reader.
class ImageDecoder {
 public:
  // The object is built on the heap before its decoders, because they are given its `file_` or
  // `counter_` and `reader_` points at one of its own members; moving the object would leave those
  // pointing at the old place.
  static Result<std::unique_ptr<ImageDecoder>> open(int fd, ImageFormat codec, const DiskJobStop& stop) {
    auto d = std::unique_ptr<ImageDecoder>(new ImageDecoder(fd));
    switch (codec) {
      case ImageFormat::Raw: d->reader_ = &d->file_; break;
      case ImageFormat::Gzip:
        d->gzip_.emplace(MORVA_TRY(GzipStreamDecoder::over_reader(d->file_, 32 * 1024)));
        d->reader_ = &*d->gzip_;
        break;
      case ImageFormat::Zstandard:
        d->zstd_.emplace(MORVA_TRY(ZstdStreamDecoder::over_reader(d->file_, kZstdWindowLogWholeImage)));
        d->reader_ = &*d->zstd_;
        break;
      case ImageFormat::Lz4:
        // LZ4 works on the descriptor directly instead of through `file_`, and takes the stop
        // check with it. The other codecs pull their bytes from `file_`.
        d->lz4_.emplace(MORVA_TRY(Lz4StoredStream::open(fd, &d->counter_, stop)));
        d->reader_ = &*d->lz4_;
        break;
      default: return fail(ErrorKind::InvalidInput, "unknown stored image compression");
    }
    return d;
  }
  ByteReader& reader() { return *reader_; }

 private:
  explicit ImageDecoder(int fd) : file_(fd, &counter_) {}
  // Declared before `file_`, whose constructor takes its address. Destruction runs in reverse, so
  // the decoders go before the reader and counter they were opened on.
  std::atomic<std::uint64_t> counter_{0};
  StoredFileReader file_;
  std::optional<GzipStreamDecoder> gzip_;
  std::optional<ZstdStreamDecoder> zstd_;
  std::optional<Lz4StoredStream> lz4_;
  ByteReader* reader_ = nullptr;
};

// restore_decode_and_write: one decode pass straight onto the destination.
Result<DiskWriteReport> restore_decode_and_write(int image_fd, disk::RawDisk& disk, ImageFormat codec,
                                                 std::uint64_t decoded_size, std::uint64_t boundary,
                                                 const std::string& expected_decoded_sha256, std::uint64_t block_size,
                                                 const DiskJobStop& stop, const DiskJobReport& report,
                                                 WritePassFlags flags, PartitionTableHoldBack& hold) {
  // The old partition table is wiped before the first image byte is written. A failure here is
  // reported with 0 bytes written, as the writer does not exist yet.
  if (auto r = hold.clear(disk); !r) return fail(destination_write_error(r.error(), 0));
  AlignedSectorWriter writer(disk, block_size, boundary, &hold);
  // `whole` covers the entire decoded image, `at_boundary` only the part up to the boundary. The
  // first is compared with the expected digest, the second describes what lies on the disk.
  Sha256 whole;
  std::optional<Sha256> at_boundary;
  std::atomic<std::uint64_t> decoded_counter{0};
  platform::FileHandle pass = MORVA_TRY(image_duplicate(image_fd));
  const std::uint64_t sector = disk.logical_sector_bytes;
  // Samples stop at the boundary although decoding goes on behind it, and are rounded to whole
  // sectors: 1000 decoded bytes on a 512-byte-sector disk show as 512.
  auto sample = [&](bool finished) {
    const std::uint64_t d = decoded_counter.load(std::memory_order_relaxed);
    send(report, JobPhase::DiskWrite, round_down(std::min(d, boundary), sector), boundary, finished);
  };
  sample(false);

  // A lambda, so that each failure inside, whether from decoding, writing or cancelling, leaves by
  // one exit that adds the number of bytes written so far.
  auto loop = [&]() -> Status {
    auto decoder = MORVA_TRY(ImageDecoder::open(pass.fd(), codec, stop));
    std::unique_ptr<FrameDecodeAhead> frames;
    if (flags.overlap && flags.frames) {
      // Frame decoders that cannot be had leave the one-thread decoder.
      auto opened =
          FrameDecodeAhead::open(pass.fd(), codec, *flags.frames, flags.frames->stored_size, frame_decoders_for_machine());
      if (opened) frames = std::move(*opened);
    }
    ByteReader& source = frames ? static_cast<ByteReader&>(*frames) : decoder->reader();
    // One running digest serves both: the state at the boundary is the digest
    // of the bytes on the disk. Overlapped, it is taken on the decoder's digest
    // thread; otherwise here, after each write.
    const auto block = static_cast<std::size_t>(block_size);
    // Declared after `decoder` and `frames`, so it is destroyed before the source it reads ahead
    // from, on error returns as well.
    std::optional<DecodeAhead> ahead;
    if (flags.overlap)
      ahead.emplace(source, block, "restore-decode", decode_ahead_ring_buffers(block),
                    DecodeAheadDigest{&whole, &at_boundary, boundary});
    else
      ahead.emplace(source, block, "restore-decode");
    std::uint64_t input_total = 0, output_total = 0;
    for (;;) {
      if (stopped(stop)) return fail(operation_cancelled_error());
      auto got = ahead->next();
      if (!got) {
        // An interrupted read is not a failure: the loop asks again, passing the stop check first.
        if (is_retryable_interruption(got.error())) continue;
        return fail(std::move(got).error());
      }
      const std::span<const std::uint8_t> bytes = *got;
      // An empty block marks the end of the image. Bytes still pending then are less than a sector
      // and cannot be written, so the image is refused. The digest must be waited for, because
      // `whole` and `at_boundary` are read right after the loop.
      if (bytes.empty()) {
        if (writer.pending() != 0) return fail(invalid_input("decoded output ended on a partial logical sector"));
        ahead->digest_wait();
        sample(true);
        return {};
      }
      if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - input_total)
        return fail(invalid_input("input size overflow"));
      input_total += bytes.size();
      // Taken before the write, which uses up the room. With 1 MiB of room and a 4 MiB block,
      // `accepted` is 1 MiB and the other 3 MiB are only hashed.
      const std::size_t accepted = static_cast<std::size_t>(std::min<std::uint64_t>(writer.room(), bytes.size()));
      MORVA_CHECK(writer.write(bytes));
      if (!flags.overlap) {
        whole.update(bytes.first(accepted));
        // The copy is taken at the exact moment the boundary is reached, between the bytes that
        // went to the disk and the rest of the same block. Later blocks find it already set and go
        // into `whole` alone.
        if (!at_boundary && writer.room() == 0) at_boundary = whole;
        if (accepted < bytes.size()) whole.update(bytes.subspan(accepted));
      }
      decoded_counter.fetch_add(bytes.size(), std::memory_order_relaxed);
      if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - output_total)
        return fail(invalid_input("output size overflow"));
      output_total += bytes.size();
      sample(false);
    }
  };
  if (auto r = loop(); !r) return fail(destination_write_error(r.error(), writer.position()));

  const std::uint64_t position = writer.position();
  // An image that decodes to less than the boundary ends the loop without an error, so the
  // shortfall is caught here.
  if (position != boundary)
    return fail(destination_incomplete_error(
        invalid_input("aligned device writer did not commit the selected partition prefix"), position));
  // The copy is made before `whole` is finished. Without a boundary state, `whole` itself stands
  // for the bytes written.
  Sha256 on_disk = at_boundary ? *at_boundary : whole;
  const std::string whole_hex = sha256_digest_hex(whole.finish());
  // Compares this decode with what the plan was made from. An empty expected digest means that
  // there is none, and then only the size is checked. The held-back table has not been written
  // yet, so a changed image leaves the disk without one.
  if (decoded_counter.load() != decoded_size ||
      (!expected_decoded_sha256.empty() && whole_hex != expected_decoded_sha256))
    return fail(destination_incomplete_error(invalid_input("image changed after validation"), position));

  send(report, JobPhase::Flush, 0, 1, false);
  // The data is flushed before the table is written. In the other order a power loss could leave a
  // valid table that points at sectors which never reached the disk.
  if (auto r = held_disk_flush_both(disk); !r) return fail(destination_incomplete_error(r.error(), position));
  // Every other block is on the disk: now the partition table.
  if (auto r = hold.commit(disk); !r) return fail(destination_incomplete_error(r.error(), position));
  send(report, JobPhase::Flush, 1, 1, true);

  DiskWriteReport out;
  out.written_sha256 = sha256_digest_hex(on_disk.finish());
  out.source_bytes = decoded_size;
  out.written_bytes = position;
  out.complete = true;
  out.image_digest_verified = flags.image_digest_verified;
  out.verification_skipped = flags.verification_skipped;
  return out;
}

// The image file opened for the restore: its handle, stored size and codec.
struct StoredImage {
  platform::FileHandle file;
  std::uint64_t stored_size = 0;
  ImageFormat codec = ImageFormat::Raw;
};

// What the sidecars promise about the image.
struct SidecarFacts {
  // Empty when the sidecars hold only a manifest or nothing at all; the checks against original
  // size and decoded digest then fall away.
  std::optional<ImageMetadata> metadata;
  std::optional<std::string> expected_stored;
};

// The decoded image's head, tail and size, and the digests it must have.
struct DecodedFacts {
  RestorePrefix prefix;
  // Empty when there is nothing to compare the write pass with: no full decode was made, and the
  // policy skips hashes or there is no metadata.
  std::string expected_decoded;
  // Set only by a full validating decode, unlike `expected_decoded`, which may come straight from
  // the metadata.
  std::optional<std::string> validated_digest;
};

// The destination's own rules, checked before the image is opened.
Status destination_rules_check(disk::RawDisk& disk, std::uint64_t block_size, const RestoreToDiskOptions& options) {
  const std::uint64_t sector = disk.logical_sector_bytes;
  MORVA_CHECK(block_size_sector_check(block_size, sector));
  MORVA_CHECK(destination_readiness_check(disk));
  if (options.repair_gpt) MORVA_CHECK(repair_sector_size_check(sector));
  return {};
}

// The image file and the codec its stream header names.
Result<StoredImage> stored_image_open(const std::filesystem::path& image_path) {
  StoredImage image;
  image.file = MORVA_TRY(platform::input_file_open_regular(image_path));
  image.stored_size = MORVA_TRY(platform::file_size(image.file));
  image.codec = MORVA_TRY(image_stream_header_check(image.file.fd(), image_path));
  return image;
}

// The sidecars the hash policy asks for, checked against the stored image and
// the destination's sector size.
Result<SidecarFacts> sidecar_facts_load(const std::filesystem::path& image_path, const StoredImage& image,
                                        HashPolicy policy, std::uint64_t sector) {
  const SidecarRequirement requirement = policy == HashPolicy::Verify          ? SidecarRequirement::required
                                         : policy == HashPolicy::AcceptMissing ? SidecarRequirement::optional
                                                                               : SidecarRequirement::metadata_only;
  ImageSidecars sidecars = MORVA_TRY(image_sidecars_load(image_path.string(), requirement));
  SidecarFacts facts;
  if (auto* m = std::get_if<ImageMetadata>(&sidecars)) {
    facts.metadata = std::move(*m);
    const ImageMetadata& metadata = *facts.metadata;
    // Sidecars that describe another stored size or codec belong to a different file, so none of
    // their other values may be used for this image.
    if (metadata.stored_size != image.stored_size || metadata.compression != image.codec)
      return fail(invalid_input("image metadata does not match the stored image"));
    MORVA_CHECK(image_sector_size_check(metadata.logical_sector_bytes, sector));
    // Refused before any decoding: 1,000,000 bytes on 512-byte sectors leave a rest of 64 and
    // could not be written in whole sectors.
    if (metadata.original_size == 0 || metadata.original_size % sector != 0)
      return fail(invalid_input("image metadata original_size is incompatible with sector size"));
    facts.expected_stored = metadata.stored_sha256;
  } else {
    // A manifest carries no sector size, so without metadata only a disk with 512-byte sectors
    // passes this check.
    MORVA_CHECK(image_sector_size_check(std::nullopt, sector));
    if (auto* manifest = std::get_if<ManifestOnly>(&sidecars)) facts.expected_stored = manifest->sha256;
  }
  return facts;
}

// Head, tail and size of the decoded image: from a full validating decode, or
// from the seek index when validation is off.
Result<DecodedFacts> decoded_facts_read(const std::filesystem::path& image_path, const StoredImage& image,
                                        const SidecarFacts& facts, std::uint64_t block_size, HashPolicy policy,
                                        const RestoreToDiskOptions& options, const DiskJobStop& stop,
                                        const DiskJobReport& report) {
  MORVA_CHECK(stored_file_seek(image.file.fd(), 0));
  DecodedFacts decoded;
  if (options.validate_image) {
    const std::uint64_t stored_size = image.stored_size;
    // The sink collects the head and tail while the decode runs past it. It is given the
    // metadata's decoded size, or the largest possible number when no size is known.
    ValidationSink sink(facts.metadata ? facts.metadata->original_size : std::numeric_limits<std::uint64_t>::max());
    DecodeHooks hooks;
    hooks.stop = stop;
    hooks.progress = [&](std::uint64_t stored_read, std::uint64_t decoded_bytes, bool finished) {
      // Progress is counted in stored bytes, whose total is known beforehand, and capped at that
      // total; the decoded count travels as the secondary value.
      send(report, JobPhase::ImageValidation, std::min(stored_read, stored_size), stored_size, finished, decoded_bytes);
    };
    platform::FileHandle pass = MORVA_TRY(image_duplicate(image.file.fd()));
    ValidationDecodeResult validated = MORVA_TRY(stored_image_validate_decode(
        pass.fd(), stored_size, image.codec, static_cast<std::size_t>(block_size), sink, hooks, options.overlap_passes));
    decoded.prefix.head = sink.head();
    decoded.prefix.tail = sink.tail();
    decoded.prefix.decoded_size = validated.decoded;
    // The write pass must reproduce this digest. That ties the bytes written to the bytes
    // validated, even for an image without metadata, and exposes a file that changes between the
    // two passes.
    decoded.expected_decoded = validated.decoded_sha256;
    decoded.validated_digest = validated.decoded_sha256;
  } else {
    decoded.prefix = MORVA_TRY(restore_prefix_from_index(image_path, image.file.fd(), facts.metadata, stop));
    // Here the metadata's digest is only compared after the image has been decoded onto the disk,
    // as nothing has read the whole content before.
    if (policy != HashPolicy::Skip && facts.metadata) decoded.expected_decoded = facts.metadata->original_sha256;
  }
  return decoded;
}

// The decoded size against the sector size, the GPT header's sector size, and
// the metadata's size and digest.
Status decoded_facts_check(const DecodedFacts& decoded, const SidecarFacts& facts, HashPolicy policy,
                           std::uint64_t sector) {
  const RestorePrefix& prefix = decoded.prefix;
  if (prefix.decoded_size == 0 || prefix.decoded_size % sector != 0)
    return fail(invalid_input("decoded image size is not a nonzero logical-sector multiple"));
  MORVA_CHECK(gpt_header_sector_probe(prefix.head, sector));
  if (facts.metadata) {
    if (prefix.decoded_size != facts.metadata->original_size)
      return fail(invalid_input("decoded image size does not match metadata"));
    // Without a validating decode there is no digest yet, and the comparison is left to the end of
    // the write pass through `expected_decoded`.
    if (policy != HashPolicy::Skip && decoded.validated_digest &&
        *decoded.validated_digest != facts.metadata->original_sha256)
      return fail(invalid_input("decoded image SHA-256 does not match metadata"));
  }
  return {};
}

// The partition boundary the restore copies up to, which the disk must hold.
Result<disk::PartitionBoundaryPlan> restore_boundary_plan(const RestorePrefix& prefix, const disk::RawDisk& disk,
                                                          const RestoreToDiskOptions& options) {
  const std::uint64_t capacity = disk.capacity_bytes;
  disk::PartitionBoundaryPlan plan = MORVA_TRY(disk::partition_boundary_plan_image(
      prefix.head, prefix.tail, prefix.decoded_size, capacity, disk.logical_sector_bytes, options.repair_gpt));
  if (plan.copy_bytes > capacity) return fail(disk::partition_boundary_unfit_error());
  return plan;
}

// The boundary plan made from the two ends of the image read through its index
// (a raw image needs none), for a disk of `capacity` bytes. Nothing when the
// image has no metadata or its ends cannot be read that way; a plan that fails
// for another reason than the disk's size is left to the full path too.
Result<std::optional<std::uint64_t>> boundary_from_index(const std::filesystem::path& image_path, int image_fd,
                                                         const std::optional<ImageMetadata>& metadata,
                                                         std::uint64_t capacity, std::uint64_t sector, bool repair_gpt,
                                                         const DiskJobStop& stop) {
  if (!metadata) return std::optional<std::uint64_t>{};
  auto prefix = restore_prefix_from_index(image_path, image_fd, metadata, stop);
  if (!prefix) {
    // A cancellation must reach the caller; other failures to read the ends only mean that this
    // shortcut cannot answer.
    if (is_operation_cancelled(prefix.error())) return fail(prefix.error());
    return std::optional<std::uint64_t>{};
  }
  // Returns no answer instead of an error, because decoded_facts_check makes the same test later
  // and names the problem.
  if (prefix->decoded_size == 0 || prefix->decoded_size % sector != 0) return std::optional<std::uint64_t>{};
  auto plan = disk::partition_boundary_plan_image(prefix->head, prefix->tail, prefix->decoded_size, capacity, sector,
                                                  repair_gpt);
  if (!plan) {
    if (disk::is_destination_too_small(plan.error())) return fail(plan.error());
    return std::optional<std::uint64_t>{};
  }
  if (plan->copy_bytes > capacity) return fail(disk::partition_boundary_unfit_error());
  return std::optional<std::uint64_t>(plan->copy_bytes);
}

// Before a full validation pass decodes the whole image, a disk too small for
// the boundary planned from the image's ends is refused at once, with the
// refusal the planned check would give after validation. A fit here proves
// nothing: the plan is made again from the validated contents.
Status restore_capacity_precheck(const std::filesystem::path& image_path, const StoredImage& image,
                                 const SidecarFacts& facts, const disk::RawDisk& disk,
                                 const RestoreToDiskOptions& options, const DiskJobStop& stop) {
  if (!options.validate_image) return {};
  // Only an error matters here: an empty result, meaning that the ends could not be planned,
  // passes just as a plan that fits does.
  MORVA_CHECK(boundary_from_index(image_path, image.file.fd(), facts.metadata, disk.capacity_bytes,
                                  disk.logical_sector_bytes, options.repair_gpt, stop));
  return {};
}

// The stored file's digest against the sidecars, unless the policy skips it.
Status stored_digest_check(const StoredImage& image, const SidecarFacts& facts, HashPolicy policy,
                           const DiskJobStop& stop, const DiskJobReport& report) {
  MORVA_CHECK(stored_file_seek(image.file.fd(), 0));
  if (policy != HashPolicy::Skip) {
    // With no expected digest the pass still reads the whole stored file, so a read error or an
    // early end is found before the disk is written.
    const std::string stored_hex =
        MORVA_TRY(stored_image_sha256_compute(image.file.fd(), image.stored_size, stop, report));
    if (facts.expected_stored && stored_hex != *facts.expected_stored)
      return fail(invalid_input("stored image SHA-256 does not match metadata"));
  }
  return {};
}

// The seek index of a zstd or gzip image when it tiles the stored file and the
// machine has processors for frame decoders; nothing otherwise (the one-thread
// decoder reads the image, as it does for every other codec).
std::optional<SeekIndex> write_pass_frames(const std::filesystem::path& image_path, const StoredImage& image) {
  if (image.codec != ImageFormat::Zstandard && image.codec != ImageFormat::Gzip) return std::nullopt;
  // With no frame decoders to be had, loading the index would gain nothing.
  if (frame_decoders_for_machine() == 0) return std::nullopt;
  auto index = seek_index_load(image_path.string());
  if (!index || !seek_index_tiles_image(*index, image.codec, image.stored_size)) return std::nullopt;
  return std::move(*index);
}

// The first write to the disk: everything before this point only read.
Result<DiskWriteReport> image_write_pass(const std::filesystem::path& image_path, disk::RawDisk& disk,
                                         const StoredImage& image, const SidecarFacts& facts,
                                         std::uint64_t decoded_size, std::uint64_t boundary,
                                         const std::string& expected_decoded, std::uint64_t block_size,
                                         HashPolicy policy, const RestoreToDiskOptions& options,
                                         PartitionTableHoldBack& hold, const DiskJobStop& stop,
                                         const DiskJobReport& report) {
  // Validation and hashing may have taken long since the disk was opened, so its identity is
  // checked again right before writing, and both the disk and the image are set back to their
  // start.
  MORVA_CHECK(disk::raw_disk_revalidate(disk));
  MORVA_CHECK(disk::raw_disk_seek_to(disk, 0));
  MORVA_CHECK(stored_file_seek(image.file.fd(), 0));
  WritePassFlags flags;
  flags.image_digest_verified = policy != HashPolicy::Skip && facts.expected_stored.has_value();
  // Either omission sets it: skipping the hashes or skipping the full decode.
  // destination_readback_check sets it as well when the read-back is left out.
  flags.verification_skipped = policy == HashPolicy::Skip || !options.validate_image;
  flags.overlap = options.overlap_passes;
  if (flags.overlap) flags.frames = write_pass_frames(image_path, image);
  return restore_decode_and_write(image.file.fd(), disk, image.codec, decoded_size, boundary, expected_decoded,
                                  block_size, stop, report, flags, hold);
}

// The destination read back and compared with what was written, when asked.
Status destination_readback_check(disk::RawDisk& disk, DiskWriteReport& out, std::uint64_t block_size,
                                  const RestoreToDiskOptions& options, const DiskJobStop& stop,
                                  const DiskJobReport& report) {
  if (!options.verify_destination) {
    out.verification_skipped = true;
    return {};
  }
  // Covers exactly the bytes up to the boundary, so it is compared with `written_sha256` and not
  // with the digest of the whole image. It must run before the GPT step, which can raise
  // `written_bytes` and change the disk.
  auto readback =
      destination_readback_sha256(disk, out.written_bytes, block_size, stop, report, options.overlap_passes);
  if (!readback) return fail(destination_incomplete_error(readback.error(), out.written_bytes));
  if (*readback != out.written_sha256)
    return fail(destination_incomplete_error(
        invalid_input("destination read-back SHA-256 does not match source bytes"), out.written_bytes));
  out.readback_sha256 = std::move(*readback);
  return {};
}

// The GPT step, the final flush and the completion sample.
Status destination_finish(disk::RawDisk& disk, const disk::PartitionBoundaryPlan& plan, DiskWriteReport& out,
                          const DiskJobReport& report) {
  // `written_bytes` is passed by reference, so bytes written by this step are included in the
  // message if it, or the flush after it, fails.
  if (auto r = held_disk_gpt_step(disk, plan, plan.copy_bytes, out.written_bytes, out.gpt_repaired, report); !r)
    return fail(destination_incomplete_error(r.error(), out.written_bytes));
  send(report, JobPhase::Flush, 0, 1, false);
  if (auto r = held_disk_flush_both(disk); !r) return fail(destination_incomplete_error(r.error(), out.written_bytes));
  send(report, JobPhase::Flush, 1, 1, true);
  send(report, JobPhase::Complete, 1, 1, true);
  return {};
}

// Each step relies on the ones before it: the sector size comes from the opened disk, the plan
// from the decoded ends, and the held-back area from the plan. The lock is held until the function
// returns.
Result<DiskWriteReport> restore_body(const std::filesystem::path& image_path, const disk::LocalDisk& destination,
                                     std::uint64_t block_size, HashPolicy policy, const RestoreToDiskOptions& options,
                                     const DiskJobStop& stop, const DiskJobReport& report,
                                     const disk::DiskSystem& sys) {
  // The lock is re-entered on the worker's thread; the image name is refused
  // before the disk is opened.
  disk::DestinationLock lock = MORVA_TRY(disk::destination_lock_acquire(destination.serial.value_or("")));
  MORVA_CHECK(sfdisk_reference_reject_as_image(image_path.string()));
  disk::RawDisk disk = MORVA_TRY(disk::raw_disk_open(destination, true, true, sys));
  const std::uint64_t sector = disk.logical_sector_bytes;
  MORVA_CHECK(destination_rules_check(disk, block_size, options));

  const StoredImage image = MORVA_TRY(stored_image_open(image_path));
  const SidecarFacts facts = MORVA_TRY(sidecar_facts_load(image_path, image, policy, sector));
  MORVA_CHECK(restore_capacity_precheck(image_path, image, facts, disk, options, stop));
  DecodedFacts decoded =
      MORVA_TRY(decoded_facts_read(image_path, image, facts, block_size, policy, options, stop, report));
  MORVA_CHECK(decoded_facts_check(decoded, facts, policy, sector));
  const disk::PartitionBoundaryPlan plan = MORVA_TRY(restore_boundary_plan(decoded.prefix, disk, options));
  const std::uint64_t decoded_size = decoded.prefix.decoded_size;
  // Must be made while the head is still in memory, as it reads the GPT fields from it.
  PartitionTableHoldBack hold = PartitionTableHoldBack::plan(decoded.prefix.head, sector, plan.copy_bytes);
  // Frees the head and tail, up to about 16 MiB each on the index path, before the long passes.
  // The decoded size was copied out above because this resets it too.
  decoded.prefix = RestorePrefix{};

  MORVA_CHECK(stored_digest_check(image, facts, policy, stop, report));
  DiskWriteReport out = MORVA_TRY(image_write_pass(image_path, disk, image, facts, decoded_size, plan.copy_bytes,
                                                   decoded.expected_decoded, block_size, policy, options, hold,
                                                   stop, report));
  out.boundary_summary = boundary_summary_of(plan);
  MORVA_CHECK(destination_readback_check(disk, out, block_size, options, stop, report));
  MORVA_CHECK(destination_finish(disk, plan, out, report));
  return out;
}

}  // namespace

// Answers without writing and without an error of its own: a fit that was not filled in means that
// the index and metadata could not tell. The only failure it hands on is a disk that is too small,
// as `refusal`.
Result<RestoreFit> restore_fit_from_index(const std::filesystem::path& image_path, std::uint64_t capacity,
                                          std::uint64_t sector, bool repair_gpt) {
  RestoreFit fit;
  auto image = stored_image_open(image_path);
  if (!image) return fit;
  auto metadata = image_sidecars_load_optional(image_path.string());
  // The metadata must describe this very file. The sector size is also tested for 0 here, since
  // boundary_from_index divides by it.
  if (!metadata || !*metadata || (*metadata)->stored_size != image->stored_size ||
      (*metadata)->compression != image->codec || sector == 0)
    return fit;
  const DiskJobStop never = [] { return false; };
  // What the image needs on a disk of its own decoded size, which its own
  // layout always fits.
  auto own = boundary_from_index(image_path, image->file.fd(), *metadata, (*metadata)->original_size, sector,
                                 repair_gpt, never);
  // `own` holds a result around an optional, so an empty answer here simply leaves the required
  // size unset.
  if (own) fit.required_bytes = *own;
  auto onto = boundary_from_index(image_path, image->file.fd(), *metadata, capacity, sector, repair_gpt, never);
  if (!onto) {
    // The required size from the first plan stays in place, so the caller can show both the
    // refusal and how much the image needs. Other errors leave the fit as it was.
    if (disk::is_destination_too_small(onto.error())) fit.refusal = onto.error();
  } else if (*onto) {
    fit.required_bytes = *onto;
  }
  return fit;
}

BoundarySummary boundary_summary_of(const disk::PartitionBoundaryPlan& plan) {
  return BoundarySummary{plan.copy_bytes, plan.layout_bytes, plan.kind, plan.fallback};
}

Error destination_incomplete_error(const Error& error, std::uint64_t written) {
  // The kind is kept, so callers can still branch on it; only the message gains the byte count.
  return Error(error.kind(), "destination is incomplete; " + std::to_string(written) +
                                 " bytes were written before failure: " + error.message());
}

Error destination_write_error(const Error& error, std::uint64_t written) {
  // A cancellation with no bytes counted is passed on unchanged. After 4096 bytes the same
  // cancellation is reported as an incomplete destination.
  if (written == 0 && is_operation_cancelled(error)) return error;
  return destination_incomplete_error(error, written);
}

Status destination_readiness_check(disk::RawDisk& disk) {
  MORVA_CHECK(disk::raw_disk_revalidate(disk));
  MORVA_CHECK(disk::raw_disk_seek_to(disk, 0));
  // Reads a single sector, so a disk that cannot be read is reported before a validation that may
  // take long. The position is put back to 0 afterwards.
  std::vector<std::uint8_t> sector(disk.logical_sector_bytes, 0);
  if (auto r = disk::raw_disk_read_exact(disk, sector); !r)
    return fail(r.error().kind(),
                "Destination readiness read failed before image validation or writing: " + r.error().message());
  MORVA_CHECK(disk::raw_disk_seek_to(disk, 0));
  return {};
}

Status repair_sector_size_check(std::uint64_t sector) {
  if (sector != 512 && sector != 4096)
    return fail(ErrorKind::InvalidData, "logical sector size must be 512 or 4096 bytes");
  return {};
}

Status image_sector_size_check(std::optional<std::uint32_t> image_sector, std::uint64_t destination_sector) {
  // Partition tables count in sectors, so the same entry would point at another byte offset on a
  // disk with a different sector size. An image without a recorded size is taken only for 512-byte
  // sectors.
  if (image_sector) {
    if (*image_sector != destination_sector)
      return fail(invalid_input("image logical sector size does not match destination"));
  } else if (destination_sector != 512) {
    return fail(invalid_input(
        "image has no logical sector size; legacy images can only be restored to 512-byte-sector devices"));
  }
  return {};
}

Status gpt_header_sector_probe(std::span<const std::uint8_t> head, std::uint64_t destination_sector) {
  // The primary GPT header lies in the second sector, so its byte offset equals the sector size it
  // was made for. A signature at 4096 with a destination of 512 is refused. Offsets that the head
  // does not reach are skipped.
  for (std::uint64_t offset : {512u, 1024u, 2048u, 4096u, 8192u, 16384u, 32768u, 65536u}) {
    if (head.size() < offset + 8) continue;
    if (std::memcmp(head.data() + offset, "EFI PART", 8) == 0 && offset != destination_sector)
      return fail(invalid_input("GPT header sector size differs from destination; refusing restore before writes"));
  }
  return {};
}

Result<RestorePrefix> restore_prefix_from_index(const std::filesystem::path& image_path, int image_fd,
                                                const std::optional<ImageMetadata>& metadata, const DiskJobStop& stop) {
  // The indexed reader takes ownership of the handle it is given, so it gets a duplicate and the
  // caller's descriptor stays open.
  int copy = ::fcntl(image_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail_errno(errno, "cannot duplicate the image handle");
  auto prepared = SeekIndexedReader::prepare(image_path, platform::FileHandle(copy));
  if (!prepared)
    return fail(prepared.error().kind(),
                "Cannot skip full image validation for this image; enable image validation or use an indexed image: " +
                    prepared.error().message());
  SeekIndexedReader& reader = *prepared;
  RestorePrefix prefix;
  prefix.decoded_size = reader.decoded_length();
  if (metadata && prefix.decoded_size != metadata->original_size)
    return fail(invalid_input("indexed image length does not match metadata"));
  // An image of 10 MiB has both ends equal to the whole image. At 100 MiB the head is the first
  // 16,908,288 bytes and the tail starts at 87,949,312.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(prefix.decoded_size, kPrefixKeepBytes));
  if (stopped(stop)) return fail(operation_cancelled_error());
  prefix.head.resize(n);
  reader.set_position(0);
  MORVA_CHECK(reader.read_exact(prefix.head));
  // Each end may need many bytes decoded, so a stop is looked for before each of the two reads.
  if (stopped(stop)) return fail(operation_cancelled_error());
  prefix.tail.resize(n);
  reader.set_position(prefix.decoded_size - n);
  MORVA_CHECK(reader.read_exact(prefix.tail));
  return prefix;
}

Result<std::string> stored_image_sha256_compute(int fd, std::uint64_t stored_size, const DiskJobStop& stop,
                                                const DiskJobReport& report) {
  MORVA_CHECK(stored_file_seek(fd, 0));
  std::vector<std::uint8_t> buffer(kStoredHashReadBytes, 0);
  Sha256 digest;
  std::uint64_t hashed = 0;
  send(report, JobPhase::HashVerify, 0, stored_size, false);
  while (hashed < stored_size) {
    if (stopped(stop)) return fail(operation_cancelled_error());
    if (stopped(stop)) return fail(verification_cancelled_error());
    // Reads no further than the size noted when the image was opened, so bytes appended since then
    // do not enter the digest.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), stored_size - hashed));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, "cannot read the stored image");
    }
    // The file ended before its recorded size, so it was cut short after it was opened.
    if (n == 0) return fail(ErrorKind::UnexpectedEof, "image changed during validation");
    digest.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    hashed += static_cast<std::uint64_t>(n);
    send(report, JobPhase::HashVerify, hashed, stored_size, false);
  }
  send(report, JobPhase::HashVerify, hashed, stored_size, true);
  return sha256_digest_hex(digest.finish());
}

namespace {

// The destination's first bytes, one exact read per block.
class DestinationBlocks final : public ByteReader {
 public:
  DestinationBlocks(disk::RawDisk& disk, std::uint64_t bytes) : disk_(disk), left_(bytes) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // The last read is shortened to what is left, and 0 afterwards marks the end. The count falls
    // only after a complete read.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    if (n == 0) return std::size_t{0};
    MORVA_CHECK(disk::raw_disk_read_exact(disk_, out.first(n)));
    left_ -= n;
    return n;
  }

 private:
  disk::RawDisk& disk_;
  std::uint64_t left_;
};

// The read-back with the reads a few blocks ahead and the digest on a thread
// of its own; the samples and the stop check stay one per block, here.
Result<std::string> destination_readback_overlapped(disk::RawDisk& disk, std::uint64_t bytes, std::uint64_t block_size,
                                                    const DiskJobStop& stop, const DiskJobReport& report) {
  // Declared outside the inner scope because `ahead` updates it from another thread. The scope
  // ends `ahead` before the digest is finished.
  Sha256 digest;
  DestinationBlocks blocks(disk, bytes);
  // No buffer is larger than the data: 1 MiB to verify with 4 MiB blocks uses 1 MiB. For 0 bytes
  // the size becomes 1, so the block is not empty.
  const auto block = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, std::max<std::uint64_t>(bytes, 1)));
  std::uint64_t done = 0;
  send(report, JobPhase::ReadBackVerify, 0, bytes, false);
  {
    DecodeAhead ahead(blocks, block, "readback-read", decode_ahead_ring_buffers(block), DecodeAheadDigest{&digest});
    while (done < bytes) {
      if (stopped(stop)) return fail(operation_cancelled_error());
      const std::span<const std::uint8_t> piece = MORVA_TRY(ahead.next());
      // An empty piece before all bytes are counted is an early end, not a normal finish.
      if (piece.empty()) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
      done += piece.size();
      send(report, JobPhase::ReadBackVerify, done, bytes, false);
    }
    (void)ahead.next();
    // The last piece has been handed out but may not be hashed yet; finishing the digest without
    // this wait could miss it.
    ahead.digest_wait();
  }
  send(report, JobPhase::ReadBackVerify, done, bytes, true);
  return sha256_digest_hex(digest.finish());
}

}  // namespace

Result<std::string> destination_readback_sha256(disk::RawDisk& disk, std::uint64_t bytes, std::uint64_t block_size,
                                                const DiskJobStop& stop, const DiskJobReport& report, bool overlap) {
  MORVA_CHECK(disk::raw_disk_revalidate(disk));
  MORVA_CHECK(disk::raw_disk_seek_to(disk, 0));
  // Both ways hash the same bytes from offset 0; the overlapped one only moves the reads and the
  // digest off this thread. The seek above serves either, as the reads simply follow on from it.
  if (overlap) return destination_readback_overlapped(disk, bytes, block_size, stop, report);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(block_size), 0);
  Sha256 digest;
  std::uint64_t done = 0;
  send(report, JobPhase::ReadBackVerify, 0, bytes, false);
  while (done < bytes) {
    if (stopped(stop)) return fail(operation_cancelled_error());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, bytes - done));
    std::span<std::uint8_t> piece(buffer.data(), n);
    MORVA_CHECK(disk::raw_disk_read_exact(disk, piece));
    digest.update(piece);
    done += n;
    send(report, JobPhase::ReadBackVerify, done, bytes, false);
  }
  send(report, JobPhase::ReadBackVerify, done, bytes, true);
  return sha256_digest_hex(digest.finish());
}

Status held_disk_flush_both(disk::RawDisk& disk) {
  // Two flushes in order, through the disk and then through its GPT view. A failure of the first
  // returns before the second is tried.
  MORVA_CHECK(disk::raw_disk_flush(disk));
  disk::RawDiskGptDestination view(disk);
  return view.flush_buffers();
}

Status held_disk_gpt_step(disk::RawDisk& disk, const disk::PartitionBoundaryPlan& plan, std::uint64_t copied,
                          std::uint64_t& written, bool& gpt_repaired, const DiskJobReport& report) {
  disk::RawDiskGptDestination view(disk);
  // A compact plan has the GPT finalized for this disk. Otherwise the copied table stays as it is,
  // and the step clears a backup GPT header left from the disk's earlier layout, which could lie
  // behind the copied bytes and describe partitions that are gone.
  if (plan.compact) {
    MORVA_CHECK(disk::raw_disk_revalidate(disk));
    send(report, JobPhase::GptFinalization, 0, 1, false);
    MORVA_CHECK(disk::gpt_finalize_destination_local(view, written, *plan.compact));
    gpt_repaired = true;
  } else {
    send(report, JobPhase::GptFinalization, 0, 1, false);
    MORVA_CHECK(disk::raw_disk_revalidate(disk));
    MORVA_CHECK(disk::stale_backup_gpt_header_clear(view, copied, disk.capacity_bytes, disk.logical_sector_bytes,
                                                    written));
  }
  send(report, JobPhase::GptFinalization, 1, 1, true);
  return {};
}

// Works out how many leading bytes form the partition table: the first sector alone, or with a GPT
// also its header and entry array. The result is an object with zeroed room for these bytes, which
// pass fills during the write.
PartitionTableHoldBack PartitionTableHoldBack::plan(std::span<const std::uint8_t> head, std::uint64_t sector,
                                                    std::uint64_t boundary) {
  // A GPT's entry array is looked for no further than this into the disk.
  constexpr std::uint64_t kMaxHeld = 16ull << 20;
  // Reads a little-endian number, as GPT fields are stored. It does no bounds check; the test for
  // two full sectors in the head, with sectors of at least 92 bytes, covers the offsets used
  // below.
  auto le = [&](std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(head[at + i]) << (8 * i);
    return v;
  };
  std::uint64_t held = sector;
  if (sector >= 92 && head.size() >= 2 * sector && std::memcmp(head.data() + sector, "EFI PART", 8) == 0) {
    held = 2 * sector;
    // The header's fields for the first block of the entry array, the number of entries and the
    // size of one entry.
    const std::uint64_t lba = le(sector + 72, 8), count = le(sector + 80, 4), size = le(sector + 84, 4);
    const std::uint64_t array_bytes = count * size;  // both below 2^32
    // Bounding `lba` before multiplying keeps `lba * sector` from overflowing on a damaged header.
    // Values out of range leave just the first two sectors held.
    if (lba >= 2 && lba <= kMaxHeld / sector && array_bytes <= kMaxHeld) {
      // The array is rounded up to whole sectors. With 512-byte sectors, an array at block 2 and
      // 128 entries of 128 bytes, it takes 16,384 bytes and ends at 17,408, which is 34 sectors.
      const std::uint64_t end = lba * sector + (array_bytes + sector - 1) / sector * sector;
      if (end <= kMaxHeld) held = std::max(held, end);
    }
  }
  PartitionTableHoldBack out;
  // Capped at the boundary, since bytes behind it are not written and commit would wait for them
  // in vain.
  out.kept_.resize(static_cast<std::size_t>(std::min(held, boundary)));
  return out;
}

Status PartitionTableHoldBack::clear(disk::RawDisk& disk) {
  if (kept_.empty()) return {};
  const std::vector<std::uint8_t> zeros(kept_.size());
  std::uint64_t ignored = 0;
  MORVA_CHECK(disk::raw_disk_seek_to(disk, 0));
  MORVA_CHECK(disk::raw_disk_write_all(disk, zeros, ignored));
  // Flushed before any data follows, so the old table is gone from the disk before the sectors it
  // describes are overwritten.
  MORVA_CHECK(held_disk_flush_both(disk));
  // The writer starts at the current position, so the disk must stand at 0 again.
  MORVA_CHECK(disk::raw_disk_seek_to(disk, 0));
  return {};
}

// Keeps the table bytes and returns a block of the same length with zeros in their place. With
// 17,408 bytes held, a 4 MiB block at offset 0 loses its first 17,408 bytes to `kept_` and the
// rest goes through unchanged. The returned span may point into `scratch`, so it lasts until the
// next call.
std::span<const std::uint8_t> PartitionTableHoldBack::pass(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                                           std::vector<std::uint8_t>& scratch) {
  if (offset >= kept_.size() || bytes.empty()) return bytes;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), kept_.size() - offset));
  std::memcpy(kept_.data() + offset, bytes.data(), n);
  // A high-water mark, which proves completeness only because the writer's offsets follow one
  // another without gaps.
  captured_ = std::max<std::uint64_t>(captured_, offset + n);
  // The caller's buffer is left untouched, because the digests are made from it. They therefore
  // describe the real table, and the read-back after commit matches.
  scratch.assign(bytes.begin(), bytes.end());
  std::memset(scratch.data(), 0, n);
  return scratch;
}

Status PartitionTableHoldBack::commit(disk::RawDisk& disk) {
  if (kept_.empty()) return {};
  // A partly captured table would mix real entries with zeros, so it is refused and the disk keeps
  // no table.
  if (captured_ != kept_.size())
    return fail(ErrorKind::Other, "partition table sectors were not all written before the table");
  // These sectors were already counted when the writer put zeros there, so counting them again
  // would overstate the bytes written.
  std::uint64_t ignored = 0;
  MORVA_CHECK(disk::raw_disk_seek_to(disk, 0));
  MORVA_CHECK(disk::raw_disk_write_all(disk, kept_, ignored));
  return held_disk_flush_both(disk);
}

AlignedSectorWriter::AlignedSectorWriter(disk::RawDisk& disk, std::uint64_t block_size, std::uint64_t limit,
                                         PartitionTableHoldBack* hold)
    : disk_(disk), hold_(hold), sector_(disk.logical_sector_bytes), limit_(limit) {
  // Enough for one block on top of a leftover that is shorter than a sector, so adding a block
  // does not reallocate.
  pending_.reserve(static_cast<std::size_t>(block_size) + sector_);
}

Status AlignedSectorWriter::put(std::span<const std::uint8_t> bytes) {
  // `position_` serves twice: its value before the write is the offset for the held-back area, and
  // the write then advances it by what reached the disk.
  return disk::raw_disk_write_all(disk_, hold_ ? hold_->pass(bytes, position_, scratch_) : bytes, position_);
}

// Bytes past the limit are dropped with success, so the caller can go on decoding to the end of
// the image. After each successful call less than one sector is pending and `position_` lies on a
// sector border.
Status AlignedSectorWriter::write(std::span<const std::uint8_t> bytes) {
  const std::uint64_t used = position_ + pending_.size();
  const std::uint64_t room = limit_ > used ? limit_ - used : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
  if (n == 0) return {};
  const auto take = bytes.first(n);
  std::size_t whole = 0;
  if (pending_.empty()) {
    // Straight from the caller's buffer: no copy of whole sectors.
    whole = n - n % sector_;
    if (whole > 0) MORVA_CHECK(put(take.first(whole)));
    pending_.insert(pending_.end(), take.begin() + static_cast<std::ptrdiff_t>(whole), take.end());
    return {};
  }
  // With 512-byte sectors, a first call of 1300 bytes writes 1024 and keeps 276. A second of 300
  // makes 576 pending, of which 512 are written and 64 stay.
  pending_.insert(pending_.end(), take.begin(), take.end());
  whole = pending_.size() - pending_.size() % sector_;
  if (whole > 0) {
    MORVA_CHECK(put(std::span<const std::uint8_t>(pending_.data(), whole)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  }
  return {};
}

Result<DiskWriteReport> restore_to_disk(const std::filesystem::path& image_path, const disk::LocalDisk& destination,
                                        std::uint64_t block_size, HashPolicy policy,
                                        const RestoreToDiskOptions& options, const DiskJobStop& stop,
                                        const DiskJobReport& report, const disk::DiskSystem& sys) {
  return restore_body(image_path, destination, block_size, policy, options, stop, report, sys);
}

}  // namespace morva::imaging
