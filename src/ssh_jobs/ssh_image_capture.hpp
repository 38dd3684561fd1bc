// The capture of a remote disk into the resumable image of an SSH image job.
//
// Threads: the job thread runs the capture loop (receive, choose the stored
// bytes, append, checkpoint, report); the scoped thread "ssh-image-prefetch"
// (image_prefetch_worker) owns the capture source while it runs, reads 4 MiB
// frames ahead and hands each over a bounded channel of the in-flight count,
// with the helper's encoded frame of the same bytes when it matches, and the
// frame's SHA-256: the helper's digest of the block it equals, checked on
// arrival, or else taken there. The two share only that channel and the
// encoded-frame slot. Dropping the receiver ends the worker at its next send;
// the loop joins it before it returns, and the worker hands the source back.
// For a hashed image two more threads run beside the loop until it ends:
// "ssh-image-hash" keeps the running digests of the source and stored bytes,
// fed each appended frame in order through a channel of two frames, and
// "image-readback" hashes the image file back as it is written, for the
// finalisation's check of the file. Neither touches the journal, so a frame
// becomes durable exactly as on one thread: written, indexed, then a
// checkpoint flushes the image, the index and stores the journal.
//
// A helper frame is stored as sent only when it is a full 4 MiB frame at the
// same offset, of the image's codec at level 6 (gzip) or 0 (others), within
// 4,259,840 encoded bytes and proven equal to the captured bytes by its hash
// record or by decoding it. Raw images and short last frames never reuse one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "imaging/resumable_image.hpp"
#include "ssh_jobs/ssh_capture_source.hpp"
#include "ssh_jobs/ssh_job_progress.hpp"

namespace morva::ssh_jobs {

inline constexpr std::uint64_t kImageFrameBytes = 4'194'304;
inline constexpr std::uint64_t kEncodedFrameBound = 4'259'840;

// One message of the prefetch channel.
struct PrefetchedFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::optional<imaging::EncodedFrameCandidate> candidate;
  std::optional<Sha256Digest> sha256;  // of `bytes`
};
using PrefetchMessage = Result<PrefetchedFrame>;

// The body of "ssh-image-prefetch": reads `remaining` bytes in 4 MiB frames.
// With `hash_frames` each frame carries its SHA-256.
void image_prefetch_worker(Sender<PrefetchMessage> frames, ByteReader& source, std::uint64_t remaining,
                           imaging::EncodedFrameSlot* slot, bool hash_frames = false);

bool prefetch_candidate_hash_matches(const std::optional<imaging::EncodedFrameProof>& proof,
                                     const std::vector<std::uint8_t>* decoded, std::int32_t level,
                                     std::span<const std::uint8_t> encoded, std::uint8_t codec);

// The encoded bytes to store for frame `frame` at source offset `offset`:
// the candidate's when it is eligible and proven, none to encode locally.
// When the proof took the SHA-256 of the chosen bytes, it is left in
// `encoded_sha256`. Failures: "matching encoded source frame exceeds its
// bound", "matching encoded source frame does not decode to captured bytes"
// (invalid data) and the transport decoder's errors.
Result<std::optional<std::span<const std::uint8_t>>> encoded_frame_choose(
    const std::optional<imaging::EncodedFrameCandidate>& candidate, const std::vector<std::uint8_t>& frame,
    std::uint64_t offset, helper_protocol::TransportCodec codec, std::optional<Sha256Digest>* encoded_sha256 = nullptr);

// Proves the last committed frame against the remote disk ("last committed
// remote image frame changed since checkpoint").
Status remote_image_checkpoint_verify(SshCaptureSource& source, const imaging::TransferJournal& journal);

struct CaptureLoopInputs {
  std::uint64_t in_flight = 1;
  std::uint64_t remaining = 0;
  std::uint64_t planned_length = 0;
  JobCancelFlag cancel;
  ImageProgressContext* progress = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> payload_bytes;
  std::shared_ptr<imaging::EncodedFrameSlot> frame_slot;
};

// Captures frames until the committed source bytes reach the planned length.
Status remote_image_capture(imaging::ResumableImage& image, SshCaptureSource& source, const CaptureLoopInputs& inputs);

// Reads every record again from the source and compares ("remote partition
// table changed during image capture").
Status remote_partition_table_recheck(SshCaptureSource& source, const disk::PartitionTableArtifact& artifact);

}  // namespace morva::ssh_jobs
