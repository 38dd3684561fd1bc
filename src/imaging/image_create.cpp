/*
 * Captures a regular file, a byte stream or a partitioned disk into an image file and publishes it
 * together with its sidecars. The entry points differ in how they choose the source and the
 * capture size; they then share capture_into, which pulls from a hashing reader and pushes into a
 * hashing writer over a temporary file, and finish_and_publish, which turns the two digests into
 * metadata. Output names are checked before the temporary is created, and final names appear only
 * after the capture has been flushed and the sidecars written. The job context carries the stop
 * flags, clock and progress callback through all of it.
 */
#include "imaging/image_create.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/block_size.hpp"
#include "core/cancellation.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "disk/gpt.hpp"
#include "disk/partition_mbr.hpp"
#include "disk/raw_disk_partition_io.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/seek_index.hpp"
#include "imaging/image_set_replace_fs.hpp"
#include "imaging/resumable_fault_point.hpp"
#include "platform/file_input.hpp"
#include "platform/file_output.hpp"

namespace morva::imaging {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, std::move(message));
}

void report(ImageJobContext& ctx, JobPhase phase, std::uint64_t done, std::uint64_t total, bool finished,
            std::optional<std::uint64_t> secondary = std::nullopt) {
  if (ctx.report) ctx.report(JobSample{secondary, done, total, finished, phase});
}

// Before a regular-file job opens anything: the image and sidecar names must be free
// and the size must fit in the seek index.
Status output_checks(const fs::path& output, ImageFormat format, std::uint64_t size) {
  // Streamed captures run these checks too. The partition-table sidecar is not covered here,
  // because only a capture with an artifact writes one; image_stream_capture_publish checks that
  // name itself.
  MORVA_CHECK(platform::output_path_check_absent(output));
  MORVA_CHECK(image_extension_matches_format(output.string(), format));
  // Each compressed frame needs a seek index entry, so an image too large for the index is refused
  // now, not after the whole capture has run. Raw images have no index and no such bound.
  if (format != ImageFormat::Raw && seek_index_frames_needed(size) > kCaptureMaxFrames)
    return invalid("compressed image exceeds the bounded seek index chunk limit");
  const std::string image = output.string();
  MORVA_CHECK(platform::output_path_check_absent(metadata_sidecar_path(image)));
  MORVA_CHECK(platform::output_path_check_absent(manifest_txt_sidecar_path(image)));
  MORVA_CHECK(platform::output_path_check_absent(manifest_sidecar_path(image)));
  if (format != ImageFormat::Raw) MORVA_CHECK(platform::output_path_check_absent(seek_sidecar_path(image)));
  return {};
}

// A view, not a copy: the text must outlive the use of the span.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Captured {
  std::uint64_t original_size = 0;
  // Stays empty for a raw image, which gets no seek index.
  std::vector<SeekIndexEntry> entries;
};

// The capture into the temporary image.
Result<Captured> capture_into(std::uint64_t capture_size, ImageFormat format, std::uint64_t block_bytes,
                              ImageJobContext& ctx, HashingReader& reader, HashingWriter& writer) {
  const CaptureStopCheck stop = [&ctx] { return job_should_stop(ctx.flags); };
  // The stored byte count travels as the sample's secondary figure, next to the source bytes done
  // and their total.
  const CaptureProgress progress = [&ctx](std::uint64_t done, std::uint64_t total, std::uint64_t stored) {
    report(ctx, JobPhase::ImageWrite, done, total, false, stored);
    fault_point_reach("capture.progress");
  };
  Captured out;
  // block_bytes matters to the raw path only; the compressed capture is not given it and returns
  // the frame entries that the seek index is later built from.
  if (format == ImageFormat::Raw) {
    out.original_size =
        MORVA_TRY(capture_raw(reader, writer, static_cast<std::size_t>(block_bytes), stop, progress, capture_size,
                              ctx.capture));
  } else {
    CaptureOutcome c = MORVA_TRY(capture_compressed(reader, capture_size, writer, format, stop, progress, ctx.capture));
    out.original_size = c.original_size;
    out.entries = std::move(c.entries);
  }
  return out;
}

// The metadata of the finished image.
Result<ImageMetadata> finished_image_metadata(const Captured& captured, ImageFormat format, std::uint64_t stored_size,
                                              const std::string& source_sha, const std::string& stored_sha,
                                              std::optional<std::uint32_t> sector_bytes,
                                              const std::optional<std::string>& sfdisk_text, ImageJobContext& ctx) {
  ImageMetadata m;
  m.version = 1;
  m.integrity_none = false;
  m.compression = format;
  m.original_size = captured.original_size;
  m.stored_size = stored_size;
  m.original_sha256 = source_sha;
  m.stored_sha256 = stored_sha;
  // Reads the job's clock, so ctx.clock must be set; a failure here ends the job before any final
  // name exists.
  m.created_unix_seconds = MORVA_TRY(created_unix_seconds(*ctx.clock));
  m.logical_sector_bytes = sector_bytes;
  // The text and its digest are set together or both left unset.
  if (sfdisk_text) {
    m.partition_table_text = *sfdisk_text;
    m.partition_table_sha256 = sfdisk_text_sha256(sfdisk_text);
  }
  return m;
}

// The sidecars of a finished image, written under temporary names.
struct SidecarTemporaries {
  // Filled to match the image: seek for compressed formats only, sfdisk only when there is
  // partition-table text, metadata in every case. image_set_publish relies on this when it
  // dereferences metadata without a test.
  std::optional<platform::OwnedTemporary> seek;
  std::optional<platform::OwnedTemporary> sfdisk;
  std::optional<platform::OwnedTemporary> metadata;
};

Result<SidecarTemporaries> sidecar_temporaries_write(Captured& captured, const ImageMetadata& m,
                                                     const std::string& image_name,
                                                     const std::optional<std::string>& sfdisk_text) {
  SidecarTemporaries t;
  if (m.compression != ImageFormat::Raw) {
    SeekIndex index;
    index.hashed = true;
    index.codec = m.compression;
    index.stored_size = m.stored_size;
    index.original_size = captured.original_size;
    index.stored_sha256 = m.stored_sha256;
    index.original_sha256 = m.original_sha256;
    // Takes the entries out of captured, which is why it is passed as non-const. The caller may
    // still use original_size afterwards, but not the entries.
    index.entries = std::move(captured.entries);
    // Index and metadata describe the same image, so they are compared before either is written; a
    // mismatch fails while there are still only temporaries.
    MORVA_CHECK(seek_index_check_against_metadata(index, m, m.stored_size));
    std::vector<std::uint8_t> bytes;
    MORVA_CHECK(seek_index_to_bytes(index, bytes));
    t.seek.emplace(MORVA_TRY(sidecar_temporary(seek_sidecar_path(image_name), bytes)));
  }
  if (sfdisk_text)
    t.sfdisk.emplace(MORVA_TRY(sidecar_temporary(sfdisk_sidecar_path(image_name), text_bytes(*sfdisk_text))));
  t.metadata.emplace(
      MORVA_TRY(sidecar_temporary(metadata_sidecar_path(image_name), text_bytes(image_metadata_to_text(m)))));
  return t;
}

// A sidecar is published as a second name of its temporary, which keeps its
// own name until the image is published: should the job be killed in between,
// the shared file proves the published sidecar part of an image that never
// appeared (interrupted_local_outputs_remove). Where the file system has no
// hard links the sidecar is moved instead.
Status sidecar_publish(platform::OwnedTemporary& temporary, const fs::path& target) {
  // Without a path there is no name to keep beside the published one, so the temporary's own
  // publish does the work.
  if (!temporary.path()) return temporary.publish(target);
  // A false result means the file was moved to the target and its old name is gone. take_path
  // makes the temporary give up that name, so that it no longer counts as something to drop later.
  if (!MORVA_TRY(file_publish_keeping_temporary(*temporary.path(), target))) temporary.take_path();
  return {};
}

// Publishes the set: the partition-table reference, the metadata, the seek
// index, and the image last. Returns the published reference, if any.
Result<std::optional<fs::path>> image_set_publish(SidecarTemporaries& t, platform::OwnedTemporary& image,
                                                  const fs::path& output) {
  const std::string image_name = output.string();
  const std::string meta_path = metadata_sidecar_path(image_name);
  std::optional<fs::path> reference;
  // The reference goes first and the image last, so whoever finds the image under its final name
  // also finds its sidecars. A failure part way returns at once and takes back nothing already
  // published, which the error texts for the reference, metadata and image tell the user.
  if (t.sfdisk) {
    const fs::path target = sfdisk_sidecar_path(image_name);
    auto moved = sidecar_publish(*t.sfdisk, target);
    if (!moved) return fail(artifact_publication_error(moved.error()));
    reference = target;
    fault_point_reach("capture.sidecar_published");
  }
  if (auto moved = sidecar_publish(*t.metadata, meta_path); !moved)
    return fail(moved.error().with_prefix(
        "image metadata publication failed; metadata and the partition-table reference may remain without the "
        "image: "));
  fault_point_reach("capture.sidecar_published");
  if (t.seek) {
    MORVA_CHECK(sidecar_publish(*t.seek, seek_sidecar_path(image_name)));
    fault_point_reach("capture.sidecar_published");
  }
  if (auto moved = image.publish(output); !moved)
    return fail(moved.error().with_prefix("image publication failed; its metadata remains at " + meta_path +
                                          " and the image may or may not have been published: "));
  fault_point_reach("capture.image_published");
  // The sidecars' temporary names go now that the image is in place.
  for (auto* sidecar : {&t.sfdisk, &t.seek, &t.metadata})
    if (*sidecar) platform::owned_temporary_drop(std::move(**sidecar));
  return reference;
}

// Once the capture has ended: the digests, the flush, the sidecars and the
// publication.
Result<ImageWriteReport> finish_and_publish(HashingReader& reader, HashingWriter& writer,
                                            platform::OwnedTemporary image, Captured captured,
                                            std::uint64_t capture_size, ImageFormat format, const fs::path& output,
                                            std::optional<std::uint32_t> sector_bytes,
                                            const std::optional<std::string>& sfdisk_text, ImageJobContext& ctx) {
  // The digest covers the bytes the capture pulled through the reader, that is the uncompressed
  // contents, and becomes original_sha256. The writer's digest below covers the bytes as stored;
  // for a raw image both describe the same data.
  const std::string source_sha = reader.finish();
  report(ctx, JobPhase::ImageWrite, captured.original_size, capture_size, true, writer.stored_bytes().load());

  report(ctx, JobPhase::Flush, 0, 1, false);
  // The writer works on the image's descriptor, so it must be finished before the file is closed
  // on the next line.
  const std::string stored_sha = MORVA_TRY(hashing_file_finish(writer));
  MORVA_CHECK(image.file().close());
  report(ctx, JobPhase::Flush, 1, 1, true);
  report(ctx, JobPhase::WriteMetadata, 0, 1, false);

  // The last point in this function where a stop request is honoured. From here on the sidecars
  // are written and the set is published without asking again, so a cancellation cannot split the
  // set between two names.
  MORVA_CHECK(job_cancel_check(ctx.flags));

  struct stat st {};
  // Taken from the closed temporary by path, so that the size recorded in the metadata, seek index
  // and report is what the file system holds.
  if (::stat(image.path()->c_str(), &st) != 0) return fail_errno(errno);
  const auto stored_size = static_cast<std::uint64_t>(st.st_size);

  const ImageMetadata m = MORVA_TRY(
      finished_image_metadata(captured, format, stored_size, source_sha, stored_sha, sector_bytes, sfdisk_text, ctx));
  // All sidecars are complete under temporary names before the first one is published, so a failed
  // write here leaves no final name behind.
  SidecarTemporaries temporaries = MORVA_TRY(sidecar_temporaries_write(captured, m, output.string(), sfdisk_text));
  fault_point_reach("capture.sidecars_written");

  report(ctx, JobPhase::WriteMetadata, 1, 1, true);
  report(ctx, JobPhase::Publish, 0, 1, false);
  ImageWriteReport r;
  r.sfdisk_reference = MORVA_TRY(image_set_publish(temporaries, image, output));
  report(ctx, JobPhase::Publish, 1, 1, true);

  r.stored_sha256 = stored_sha;
  r.original_size = captured.original_size;
  r.stored_size = stored_size;
  r.written_bytes = stored_size;
  r.format = format;
  return r;
}

}  // namespace

// The text goes both into its own sidecar and into the metadata text, so bytes that are not valid
// UTF-8 are refused before the capture starts.
Result<std::string> sfdisk_text_to_string(std::string bytes) {
  if (!utf8_is_valid(bytes)) return invalid("sfdisk formatter produced invalid UTF-8");
  return bytes;
}

std::optional<std::string> sfdisk_text_sha256(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return sha256_hex_of_text(*text);
}

Error artifact_publication_error(const Error& move_error) {
  return move_error.with_prefix(
      "partition-table artifact publication failed; no image was published and the reference file may remain: ");
}

// A plain file is copied at its full size, with no look at any partition table: no sector size is
// recorded, no reference sidecar is written and the report's boundary summary is left at its
// default.
Result<ImageWriteReport> file_image_job(const fs::path& input, const fs::path& output, ImageFormat format,
                                        std::uint64_t block_bytes, ImageJobContext& ctx) {
  platform::FileHandle file = MORVA_TRY(platform::input_file_open_regular(input));
  const std::uint64_t size = MORVA_TRY(platform::file_size(file));
  MORVA_CHECK(job_cancel_check(ctx.flags));
  MORVA_CHECK(output_checks(output, format, size));

  FdReader source(file.fd());
  HashingReader reader(source);
  platform::OwnedTemporary image = MORVA_TRY(platform::incomplete_output_create(output));
  fault_point_reach("capture.temporary_created");
  // Declared before the writer, which counts stored bytes in it, so it is destroyed after the
  // writer.
  std::atomic<std::uint64_t> stored{0};
  FdWriter sink(image.file().fd());
  HashingWriter writer(sink, stored, image.file().fd());
  report(ctx, JobPhase::ImageWrite, 0, size, false, std::uint64_t{0});
  Captured captured = MORVA_TRY(capture_into(size, format, block_bytes, ctx, reader, writer));
  // The temporary is handed over for good, while reader and writer are only lent; they stay alive
  // in this frame until publication has ended.
  return finish_and_publish(reader, writer, std::move(image), std::move(captured), size, format, output,
                            std::nullopt, std::nullopt, ctx);
}

Result<ImageWriteReport> partition_boundary_image_capture(ByteReader& source, std::uint64_t capture_size,
                                                          std::uint64_t sector_bytes, const fs::path& output,
                                                          ImageFormat format, std::uint64_t block_bytes,
                                                          const std::optional<disk::PartitionTableArtifact>& artifact,
                                                          ImageJobContext& ctx) {
  return image_stream_capture_publish(source, capture_size, static_cast<std::uint32_t>(sector_bytes), output, format,
                                      block_bytes, artifact, ctx);
}

Result<ImageWriteReport> image_stream_capture_publish(ByteReader& source, std::uint64_t capture_size,
                                                      std::optional<std::uint32_t> sector_bytes,
                                                      const fs::path& output, ImageFormat format,
                                                      std::uint64_t block_bytes,
                                                      const std::optional<disk::PartitionTableArtifact>& artifact,
                                                      ImageJobContext& ctx) {
  // Cancellation, names and the partition-table artifact are all dealt with before the temporary
  // is created, so a refusal up to that point leaves nothing on disk.
  MORVA_CHECK(job_cancel_check(ctx.flags));
  MORVA_CHECK(output_checks(output, format, capture_size));

  std::optional<std::string> sfdisk_text;
  std::vector<CaptureRecord> records;
  if (artifact) {
    std::string rendered = MORVA_TRY(disk::partition_table_artifact_build(*artifact, capture_size));
    sfdisk_text = MORVA_TRY(sfdisk_text_to_string(std::move(rendered)));
    // The records must fit the capture size and sector size before they are handed to the capture
    // stream below.
    MORVA_CHECK(disk::partition_table_records_validate(artifact->logical_sector_bytes, capture_size,
                                                       artifact->records));
    MORVA_CHECK(platform::output_path_check_absent(sfdisk_sidecar_path(output.string())));
    for (const auto& rec : artifact->records) records.push_back(CaptureRecord{rec.offset, rec.data});
  }

  CaptureStream checked(source, std::move(records));
  // The hashing reader wraps the capture stream, not the source, so the digest describes the bytes
  // that end up in the image.
  HashingReader reader(checked);
  platform::OwnedTemporary image = MORVA_TRY(platform::incomplete_output_create(output));
  fault_point_reach("capture.temporary_created");
  std::atomic<std::uint64_t> stored{0};
  FdWriter sink(image.file().fd());
  HashingWriter writer(sink, stored, image.file().fd());
  report(ctx, JobPhase::ImageWrite, 0, capture_size, false, std::uint64_t{0});
  Captured captured = MORVA_TRY(capture_into(capture_size, format, block_bytes, ctx, reader, writer));
  return finish_and_publish(reader, writer, std::move(image), std::move(captured), capture_size, format, output,
                            sector_bytes, sfdisk_text, ctx);
}

// Chooses how much of the disk to keep. A valid GPT that can be compacted is tried first, then an
// MBR layout, and the full length is the last resort. Each choice sets capture_size and summary
// together, and an artifact exists only for the two table cases.
Result<ImageWriteReport> partition_boundary_image_of_source(disk::PartitionSource& disk, std::uint64_t sector_bytes,
                                                            const fs::path& output, ImageFormat format,
                                                            std::uint64_t block_bytes, ImageJobContext& ctx) {
  MORVA_CHECK(block_size_sector_check(block_bytes, sector_bytes));
  // Checked before the division below and before the value is narrowed to 32 bits, so neither can
  // go wrong for a sector size that passes.
  if (sector_bytes != 512 && sector_bytes != 4096) return invalid("logical sector size must be 512 or 4096 bytes");
  const std::uint64_t length = MORVA_TRY(disk.size());

  std::optional<disk::PartitionTableArtifact> artifact;
  std::optional<disk::CompactGptPlan> plan;
  BoundarySummary summary;
  std::uint64_t capture_size = 0;

  MORVA_CHECK(disk.seek(0));
  auto gpt = MORVA_TRY(disk::gpt_read_validated(disk, sector_bytes, length / sector_bytes));
  if (gpt) {
    const std::uint64_t target_sectors = MORVA_TRY(disk::gpt_compact_size_lbas(*gpt));
    std::uint64_t target_bytes = 0;
    // The sector count comes from the disk's own table. With 512-byte sectors, a count of 2^55
    // would need 2^64 bytes, which does not fit, and is refused instead of wrapping to a tiny
    // capture.
    if (__builtin_mul_overflow(target_sectors, sector_bytes, &target_bytes)) return invalid("compact GPT size overflow");
    // Every probe of the disk starts from offset 0, because the one before it has moved the
    // position.
    MORVA_CHECK(disk.seek(0));
    plan = MORVA_TRY(disk::gpt_compact_plan(disk, target_bytes, sector_bytes));
    if (plan) {
      artifact = MORVA_TRY(disk::gpt_table_records_collect(*plan, sector_bytes));
      capture_size = plan->target_bytes;
      summary = BoundarySummary{plan->boundary_bytes, plan->target_bytes, disk::BoundaryKind::GptBoundary,
                                disk::BoundaryFallback::NoFallback};
    }
  }
  // Reached both when there is no GPT and when there is one for which no compact plan was
  // returned, so the test is on plan and not on gpt.
  if (!plan) {
    MORVA_CHECK(disk.seek(0));
    auto layout = MORVA_TRY(disk::mbr_layout_read(disk, length, sector_bytes));
    if (layout) {
      artifact = disk::mbr_table_records(*layout, static_cast<std::uint32_t>(sector_bytes));
      capture_size = layout->boundary_bytes;
      summary = BoundarySummary{capture_size, capture_size, disk::BoundaryKind::MbrBoundary,
                                disk::BoundaryFallback::NoFallback};
    } else {
      // Nothing was recognised, so every byte is kept; artifact stays empty and no partition-table
      // reference is written.
      capture_size = length;
      summary = BoundarySummary{length, length, disk::BoundaryKind::FullCapacity,
                                disk::BoundaryFallback::NoRecognizedTable};
    }
  }

  MORVA_CHECK(disk.seek(0));
  // Both sources are declared outside the branch so that the pointer to the chosen one stays valid
  // through the capture. Only one of them is ever constructed.
  std::optional<CompactGptSource> compact;
  std::optional<BoundedDiskSource> bounded;
  PartitionSourceReader disk_reader(disk);
  ByteReader* source = nullptr;
  // A compact GPT capture needs a source that follows the plan; the other cases are a plain prefix
  // of the disk, cut off at capture_size.
  if (plan) {
    compact.emplace(disk_reader, *plan);
    source = &*compact;
  } else {
    bounded.emplace(disk, capture_size);
    source = &*bounded;
  }
  ImageWriteReport r = MORVA_TRY(
      partition_boundary_image_capture(*source, capture_size, sector_bytes, output, format, block_bytes, artifact, ctx));
  // Added here because the capture knows only the size it was given, not why that size was chosen.
  r.boundary_summary = summary;
  return r;
}

Result<ImageWriteReport> partition_boundary_image_job(const disk::LocalDisk& source, const fs::path& output,
                                                      ImageFormat format, std::uint64_t block_bytes,
                                                      ImageJobContext& ctx) {
  disk::RawDisk disk = MORVA_TRY(disk::raw_disk_open(source, false, false));
  // The disk is revalidated after opening and before its first byte is read, and a failure ends
  // the job with no output created.
  MORVA_CHECK(disk::raw_disk_revalidate(disk));
  MORVA_CHECK(disk::raw_disk_seek_to(disk, 0));
  // Reads through disk, so it is declared after it; both live until the capture and publication
  // return.
  disk::RawDiskPartitionSource reader(disk);
  return partition_boundary_image_of_source(reader, disk.logical_sector_bytes, output, format, block_bytes, ctx);
}

}  // namespace morva::imaging
