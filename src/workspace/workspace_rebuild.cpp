/*
 * Writes a working copy back out as a stored image and publishes it under a new name.
 * workspace_rebuild checks the target and the free space, locks the copy for reading and creates a
 * stage folder beside the target. workspace_rebuild_image writes the image and its sidecars there,
 * hashes the stored bytes again, decodes the image and compares digests, and then moves the files
 * to the target. Compressed images are decoded by several threads while one thread hashes the
 * frames in order. A failure while the image is being built names the folders that were kept.
 */
#include "workspace/workspace_rebuild.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/block_size.hpp"
#include "core/cancellation.hpp"
#include "core/named_thread.hpp"
#include "core/sha256.hpp"
#include "imaging/format/byte_stream.hpp"
#include "imaging/format/image_metadata.hpp"
#include "imaging/format/image_sidecars.hpp"
#include "imaging/format/seek_index.hpp"
#include "imaging/format/seek_indexed_reader.hpp"
#include "imaging/stored_image_verify.hpp"
#include "platform/clock.hpp"
#include "platform/file_input.hpp"
#include "platform/file_output.hpp"
#include "platform/file_paths.hpp"
#include "workspace/rebuild_writers.hpp"
#include "workspace/workspace_raw.hpp"

namespace morva::workspace {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kVerifyReadBytes = 1u << 20;

Status cancel_check(const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(operation_cancelled_error());
  return {};
}

// Stored digest of the staged image against its own metadata.
Status staged_stored_verify(const fs::path& staged, const std::atomic<bool>& cancel, SharedProgress& progress) {
  MORVA_CHECK(imaging::sfdisk_reference_reject_as_image(staged.string()));
  platform::FileHandle image = MORVA_TRY(platform::input_file_open_regular(staged));
  // Looked at once more before the stored image is read through again; the flag is also handed to
  // that read.
  if (cancel.load()) return std::unexpected(verification_cancelled_error());
  MORVA_TRY(imaging::stored_image_verify_workspace(staged, image.fd(), cancel, progress));
  return {};
}

}  // namespace

// The staged image decoded whole through its seek index.
namespace {

constexpr const char* kVerifyCancelled = "Operation cancelled; original image unchanged.";

// Frames of a compressed staged image decoded on several threads, each with a
// reader of its own (which checks the frame's own digest), while the calling
// thread hashes the decoded bytes in order. A ring of 2 x threads slots keeps
// the memory bounded; the first failure in frame order is the one returned.
class ParallelFrameDecode {
 public:
  // Two slots per thread let a worker finish a second frame while its first still waits to be
  // taken. With 4 threads there are 8 slots, so at most 8 decoded frames wait in the ring.
  ParallelFrameDecode(std::uint64_t frames, unsigned threads) : frames_(frames), slots_(2 * threads) {}

  // Wakes the workers and the taker alike; the flag is not cleared again, so an object that was
  // stopped cannot be reused.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  // Worker `w` of `threads`: frames w, w + threads, ...
  Status work(const fs::path& staged, unsigned w, unsigned threads) {
    // A failed open is not returned from here. It is stored as the status of this worker's frames,
    // so the taker meets it in frame order like a decoding error.
    auto opened = imaging::SeekIndexedReader::open(staged);
    for (std::uint64_t frame = w; frame < frames_; frame += threads) {
      Slot& slot = slots_[frame % slots_.size()];
      {
        std::unique_lock lock(mutex_);
        // The slot's previous frame (frame - slots) has been taken.
        changed_.wait(lock, [&] { return stopped_ || (!slot.full && frame < consumed_ + slots_.size()); });
        // Leaving this scope releases the mutex, so the decoding below runs in parallel with the
        // other workers. With 8 slots, frame 8 shares slot 0 with frame 0 and waits until
        // consumed_ is 1, as 8 < 0 + 8 is false and 8 < 1 + 8 is true.
        if (stopped_) return {};
      }
      Status status = opened ? Status{} : Status(std::unexpected(opened.error()));
      std::vector<std::uint8_t> bytes;
      if (status) {
        const std::uint64_t offset = frame * imaging::kImageFrameBytes;
        // The last frame may be short: with a decoded length of 2.5 frames, frame 2 asks for half
        // a frame.
        const std::uint64_t length =
            std::min<std::uint64_t>(imaging::kImageFrameBytes, opened->decoded_length() - offset);
        bytes.resize(length);
        opened->set_position(offset);
        status = opened->read_exact(bytes);
      }
      std::lock_guard lock(mutex_);
      // Result, frame number and full flag change together under the mutex, so take cannot see a
      // slot that is partly filled.
      slot.bytes = std::move(bytes);
      slot.status = std::move(status);
      slot.frame = frame;
      slot.full = true;
      changed_.notify_all();
    }
    return {};
  }

  // The next frame in order, once decoded; nullopt after a stop.
  std::optional<std::pair<Status, std::vector<std::uint8_t>>> take(std::uint64_t frame) {
    // Frames must be asked for as 0, 1, 2 and so on without gaps, because consumed_ counts the
    // calls that succeeded and the workers use it as the lower edge of the ring.
    Slot& slot = slots_[frame % slots_.size()];
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || (slot.full && slot.frame == frame); });
    if (stopped_) return std::nullopt;
    auto out = std::make_pair(std::move(slot.status), std::move(slot.bytes));
    // Freeing the slot and raising consumed_ are both needed before the worker waiting for this
    // slot can go on, hence the wake-up after the two.
    slot.full = false;
    ++consumed_;
    changed_.notify_all();
    return out;
  }

 private:
  // One decoded frame on its way from a worker to the taker. bytes, status and frame have meaning
  // while full is set.
  struct Slot {
    std::vector<std::uint8_t> bytes;
    Status status;
    std::uint64_t frame = 0;
    bool full = false;
  };
  std::uint64_t frames_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Number of frames taken so far, which is also the next frame number expected by take.
  std::uint64_t consumed_ = 0;
  bool stopped_ = false;
};

}  // namespace

Status rebuild_staged_decode_verify(const fs::path& staged, const ImageWorkspace& workspace,
                                    const std::atomic<bool>& cancel) {
  // The metadata sidecar may be absent without an error from the loader, but here it is required,
  // since it holds the digest the decoded bytes are compared with.
  auto sidecars = MORVA_TRY(imaging::image_sidecars_load_optional(staged.string()));
  if (!sidecars) return fail(ErrorKind::InvalidInput, "Rebuilt image metadata is missing.");
  // For a compressed image this reader supplies just the format and the decoded length; the
  // workers open readers of their own.
  imaging::SeekIndexedReader reader = MORVA_TRY(imaging::SeekIndexedReader::open(staged));
  const auto mismatch = [] { return fail(ErrorKind::InvalidInput, "Rebuilt image failed decoded-data verification."); };
  Sha256 digest;
  std::uint64_t count = 0;
  if (reader.is_raw()) {
    std::vector<std::uint8_t> buffer(kVerifyReadBytes);
    for (;;) {
      if (cancel.load()) return fail(ErrorKind::Interrupted, kVerifyCancelled);
      const std::size_t n = MORVA_TRY(reader.read(buffer));
      if (n == 0) break;
      digest.update(std::span(buffer).first(n));
      count += n;
    }
  } else {
    const std::uint64_t length = reader.decoded_length();
    // Rounds up, so 2.5 frames of data count as 3. A length of 0 gives 0 frames: the workers end
    // at once and the digest of no bytes is compared.
    const std::uint64_t frames = (length + imaging::kImageFrameBytes - 1) / imaging::kImageFrameBytes;
    // Held between 1 and 8, so a default of 16 gives 8 threads and a ring of 16 slots.
    const unsigned threads = std::max(1u, std::min<unsigned>(imaging::capture_default_encoder_threads(), 8));
    ParallelFrameDecode decode(frames, threads);
    std::vector<WorkerHandle<Status>> workers;
    for (unsigned w = 0; w < threads; ++w) {
      auto started = spawn_named("morva-rebuild-verify", [&decode, &staged, w, threads] { return decode.work(staged, w, threads); });
      if (!started) {
        // The workers already running hold references to decode and staged, so they must be
        // stopped and joined before this function returns.
        decode.stop();
        for (auto& h : workers) (void)h.join();
        return fail(started.error());
      }
      workers.push_back(std::move(*started));
    }
    Status outcome;
    // A cancel breaks just the inner loop; the test of outcome ends this one.
    for (std::uint64_t frame = 0; frame < frames && outcome; ++frame) {
      auto taken = decode.take(frame);
      if (!taken) break;
      if (!taken->first) {
        outcome = std::unexpected(taken->first.error());
        break;
      }
      // The cancel flag is looked at before every 1 MiB of the frame.
      const auto& bytes = taken->second;
      for (std::size_t at = 0; at < bytes.size(); at += kVerifyReadBytes) {
        if (cancel.load()) {
          outcome = fail(ErrorKind::Interrupted, kVerifyCancelled);
          break;
        }
        const std::size_t n = std::min<std::size_t>(kVerifyReadBytes, bytes.size() - at);
        digest.update(std::span(bytes).subspan(at, n));
        count += n;
      }
    }
    // After an early end, workers may be waiting for slots that will not be freed. Without the
    // stop, the joins below would wait for ever.
    decode.stop();
    for (auto& h : workers) {
      auto joined = h.join();
      // The first outcome wins; a join failure is reported just when hashing ended well.
      if (outcome && !joined) outcome = std::unexpected(joined.error());
    }
    MORVA_CHECK(outcome);
  }
  // The length is held against the manifest and the digest against the image's own metadata, so
  // the image must decode to as many bytes as the copy has and to the content hashed while it was
  // written.
  if (count != workspace.decoded_bytes || sha256_digest_hex(digest.finish()) != sidecars->original_sha256)
    return mismatch();
  return {};
}

namespace {

Status publish_to_target(const fs::path& staged, const fs::path& output) {
  const std::string s = staged.string(), o = output.string();
  // The sidecars go first and the image last, so the image name does not appear at the target
  // before its metadata. A raw image has no .seek file, which is why existence is tested.
  for (std::string_view suffix : {std::string_view(".meta.ini"), std::string_view(".seek")}) {
    const std::string from = imaging::path_append_suffix(s, suffix);
    if (MORVA_TRY(imaging::path_exists_no_follow(from)))
      MORVA_CHECK(platform::file_move_no_replace(from, imaging::path_append_suffix(o, suffix)));
  }
  return platform::file_move_no_replace(staged, output);
}

}  // namespace

Result<std::uint64_t> rebuild_space_estimate(std::uint64_t size) {
  // The first test keeps 2 * size from wrapping, as 2^63 doubled would become 0; the second
  // refuses a sum that would reach 2^64. A size of 1,000,000 gives 2,000,000 + 67,108,864 =
  // 69,108,864 bytes.
  if (size >= (std::uint64_t{1} << 63) || 2 * size >= UINT64_MAX - kWorkspaceHeadroomBytes + 1)
    return fail(ErrorKind::InvalidInput, "Rebuild space estimate overflows.");
  return 2 * size + kWorkspaceHeadroomBytes;
}

// Keeps the error kind, so a caller can still tell a cancel from a failure, and adds the two
// folders to the text.
Error rebuild_error_retained_note(const Error& error, const fs::path& workspace_dir, const fs::path& stage) {
  return Error(error.kind(), error.message() + "; working copy retained at " + workspace_dir.string() +
                                 "; any unpublished rebuild files retained at " + stage.string());
}

Result<imaging::ImageWriteReport> workspace_rebuild_image(platform::FileHandle& working_raw,
                                                          const ImageWorkspace& workspace, const fs::path& staged,
                                                          imaging::ImageFormat format, const fs::path& output,
                                                          const std::atomic<bool>& cancel, SharedProgress& progress) {
  MORVA_TRY(block_size_mib_to_bytes(4));
  MORVA_CHECK(cancel_check(cancel));
  MORVA_CHECK(platform::output_path_check_absent(staged));
  MORVA_CHECK(imaging::image_extension_matches_format(staged.string(), format));
  const bool compressed = format != imaging::ImageFormat::Raw;
  // Refused before anything is written, because an image with too many frames could not be given a
  // seek index at the end.
  if (compressed && imaging::seek_index_frames_needed(workspace.decoded_bytes) > imaging::kSeekIndexMaxEntries)
    return fail(ErrorKind::InvalidData, "compressed image exceeds the bounded seek index chunk limit");
  const std::string name = staged.string();
  // Sidecar names are derived from the image name, so a file already under one of them would be
  // taken as belonging to the new image.
  MORVA_CHECK(platform::output_path_check_absent(imaging::metadata_sidecar_path(name)));
  MORVA_CHECK(platform::output_path_check_absent(imaging::manifest_txt_sidecar_path(name)));
  MORVA_CHECK(platform::output_path_check_absent(imaging::manifest_sidecar_path(name)));
  if (compressed) MORVA_CHECK(platform::output_path_check_absent(imaging::seek_sidecar_path(name)));

  platform::OwnedTemporary image = MORVA_TRY(platform::incomplete_output_create(staged));
  workspace_progress_set(progress, 0, workspace.decoded_bytes);
  // Rewound so that a sequential read of the handle begins at byte 0.
  if (::lseek(working_raw.fd(), 0, SEEK_SET) < 0) return fail_errno(errno, "working copy seek");
  imaging::FdReader raw_reader(working_raw.fd());
  imaging::HashingReader reader(raw_reader);
  // The writer is given this counter, and its final value becomes stored_size in the metadata once
  // the file is finished.
  std::atomic<std::uint64_t> stored{0};
  imaging::FdWriter sink(image.file().fd());
  imaging::HashingWriter writer(sink, stored, image.file().fd());
  const RebuildProgress report = [&progress](std::uint64_t done, std::uint64_t total) {
    workspace_progress_set(progress, done, total);
  };
  imaging::CaptureSettings settings;
  settings.encoder_threads = imaging::capture_default_encoder_threads();
  RebuildWritten written =
      compressed ? MORVA_TRY(rebuild_write_compressed(reader, writer, workspace.decoded_bytes, format, cancel, report,
                                                      settings))
                 : MORVA_TRY(rebuild_write_raw(reader, writer, workspace.decoded_bytes, cancel, report, settings));
  const std::string stored_sha = MORVA_TRY(imaging::hashing_file_finish(writer));
  // Closed with a check before publication, so an error that shows up on close stops the rebuild
  // while the image still has its temporary name.
  MORVA_CHECK(image.file().close());

  // A cancel during the writing of the sidecars takes effect at the next check, which comes in the
  // verification after the staged files are published.
  MORVA_CHECK(cancel_check(cancel));
  imaging::ImageMetadata m;
  m.version = 1;
  m.compression = format;
  // Size and digest come from the bytes read in this run and not from the manifest; the decode
  // check later compares the size with decoded_bytes.
  m.original_size = written.bytes_read;
  m.stored_size = stored.load();
  m.integrity_none = false;
  m.original_sha256 = written.source_sha256;
  m.stored_sha256 = stored_sha;
  m.created_unix_seconds = MORVA_TRY(imaging::created_unix_seconds(platform::system_clock()));
  m.logical_sector_bytes = workspace.sector_bytes;

  std::optional<platform::OwnedTemporary> seek_tmp;
  if (compressed) {
    imaging::SeekIndex index;
    index.hashed = true;
    index.codec = format;
    index.stored_size = m.stored_size;
    index.original_size = m.original_size;
    index.stored_sha256 = stored_sha;
    index.original_sha256 = written.source_sha256;
    index.entries = std::move(written.entries);
    // The index repeats sizes and digests held in the metadata, and the two are compared before
    // the index is turned into bytes.
    MORVA_CHECK(imaging::seek_index_check_against_metadata(index, m, m.stored_size));
    std::vector<std::uint8_t> bytes;
    MORVA_CHECK(imaging::seek_index_to_bytes(index, bytes));
    seek_tmp.emplace(MORVA_TRY(imaging::sidecar_temporary(imaging::seek_sidecar_path(name), bytes)));
  }
  const std::string meta_path = imaging::metadata_sidecar_path(name);
  const std::string meta_text = imaging::image_metadata_to_text(m);
  platform::OwnedTemporary meta_tmp = MORVA_TRY(imaging::sidecar_temporary(
      meta_path, std::span(reinterpret_cast<const std::uint8_t*>(meta_text.data()), meta_text.size())));
  // Publication is shown as a phase of its own, going from 0 of 1 to 1 of 1.
  workspace_progress_set(progress, 0, 1);

  // Inside the stage the order is metadata, seek index, image, so an image under its final name
  // has its sidecars beside it.
  if (auto moved = meta_tmp.publish(meta_path); !moved)
    return fail(moved.error().with_prefix(
        "image metadata publication failed; metadata and the partition-table reference may remain without the "
        "image: "));
  if (seek_tmp) MORVA_CHECK(seek_tmp->publish(imaging::seek_sidecar_path(name)));
  if (auto moved = image.publish(staged); !moved)
    return fail(moved.error().with_prefix("image publication failed; its metadata remains at " + meta_path +
                                          " and the image may or may not have been published: "));
  workspace_progress_set(progress, 1, 1);

  // Both checks read the staged files back from their final names in the stage. The target gets
  // nothing until the stored digest and then the decoded data have matched.
  MORVA_CHECK(staged_stored_verify(staged, cancel, progress));
  MORVA_CHECK(rebuild_staged_decode_verify(staged, workspace, cancel));
  MORVA_CHECK(publish_to_target(staged, output));

  imaging::ImageWriteReport r;
  r.stored_sha256 = stored_sha;
  r.original_size = m.original_size;
  r.stored_size = m.stored_size;
  r.written_bytes = m.stored_size;
  // This line is reached only after both verifications have passed.
  r.image_digest_verified = true;
  r.format = format;
  return r;
}

Result<fs::path> workspace_rebuild(const ImageWorkspace& workspace, const fs::path& output, imaging::ImageFormat format,
                                   const std::atomic<bool>& cancel, SharedProgress& progress,
                                   const WorkspaceServices& services) {
  // The checks on the target come before the first folder is created, so a name that is taken or
  // has the wrong extension costs nothing.
  MORVA_CHECK(imaging::image_extension_matches_format(output.string(), format));
  MORVA_CHECK(platform::output_path_check_absent(output));
  MORVA_CHECK(platform::output_path_check_absent(imaging::metadata_sidecar_path(output.string())));
  MORVA_CHECK(platform::output_path_check_absent(imaging::seek_sidecar_path(output.string())));
  // A bare name such as copy.img has no parent path and means the current folder.
  const fs::path parent = output.has_parent_path() ? output.parent_path() : fs::path(".");
  const fs::path folder = MORVA_TRY(platform::output_folder_canonicalize(parent.native()));
  const std::uint64_t estimate = MORVA_TRY(rebuild_space_estimate(workspace.decoded_bytes));
  // Asked of the target's folder, because the stage is created inside it.
  MORVA_CHECK(disk_free_bytes_require(folder, estimate, services));
  // The read-only handle stays open until this function returns, and its share lock keeps the copy
  // from being opened for writing during the rebuild.
  platform::FileHandle raw = MORVA_TRY(workspace_raw_open(workspace, false));
  const fs::path stage = MORVA_TRY(workspace_directory_create(folder, services));
  if (!output.has_filename()) return fail(ErrorKind::InvalidInput, "Output filename is missing.");
  // The stage is new, so the staged image can carry the final file name, and its sidecars already
  // have the names they will have at the target.
  const fs::path staged = stage / output.filename();
  auto rebuilt = workspace_rebuild_image(raw, workspace, staged, format, output, cancel, progress);
  // From the build on, an error also names the stage folder, which is left in place with whatever
  // it holds.
  if (!rebuilt) return fail(rebuild_error_retained_note(rebuilt.error(), workspace.directory, stage));
  // rmdir accepts just an empty folder, so it succeeds once the image and its sidecars have been
  // moved out.
  if (::rmdir(stage.c_str()) != 0) return fail_errno(errno);
  return output;
}

void workspace_rebuild_run(WorkspaceReplySender sender, const ImageWorkspace& workspace, const fs::path& output,
                           imaging::ImageFormat format, WorkspaceJobShared shared) {
  // The body captures its arguments by reference, which holds because workspace_job_run calls it
  // before returning.
  workspace_job_run(std::move(sender), [&]() -> WorkspaceReply {
    auto path = workspace_rebuild(workspace, output, format, *shared.cancel, *shared.progress);
    if (!path) return fail(path.error());
    return WorkspaceReplyValue(Rebuilt{std::move(*path)});
  });
}

}  // namespace morva::workspace
