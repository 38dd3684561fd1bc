#include "ssh_jobs/ssh_image_capture.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/cancellation.hpp"
#include "core/named_thread.hpp"
#include "core/sha256.hpp"
#include "helper_protocol/transport_chunk.hpp"

namespace morva::ssh_jobs {
namespace {

constexpr std::size_t kVerifyPiece = 1u << 20;

Status read_exact(ByteReader& source, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = MORVA_TRY(source.read(out.subspan(done)));
    if (n == 0) return fail(ErrorKind::UnexpectedEof, "image source ended before the planned length");
    done += n;
  }
  return {};
}

// The SHA-256 of `length` bytes read from the source in pieces of at most 1 MiB.
Result<Sha256Digest> hash_of_range(ByteReader& source, std::uint64_t length) {
  Sha256 hasher;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kVerifyPiece)));
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kVerifyPiece));
    MORVA_CHECK(read_exact(source, std::span(piece).first(n)));
    hasher.update(std::span<const std::uint8_t>(piece).first(n));
    length -= n;
  }
  return hasher.finish();
}

// Takes the slot's candidate, leaving the slot empty.
Result<std::optional<EncodedFrameCandidate>> slot_take(EncodedFrameSlot* slot) {
  if (!slot) return std::optional<EncodedFrameCandidate>{};
  auto guard = slot->lock_unpoisoned();
  if (!guard) return fail(ErrorKind::InvalidInput, "encoded image frame slot is poisoned");
  return std::exchange(**guard, std::nullopt);
}

bool bytes_equal(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::int32_t reusable_level(TransportCodec codec) { return codec == TransportCodec::Gzip ? 6 : 0; }

SshTransferSample frame_sample(const ResumableImage& image, const CaptureLoopInputs& in) {
  SshTransferSample s;
  s.phase = SshProgressPhase::transfer_data;
  s.committed_source_bytes = image.working.committed_source_bytes;
  s.committed_output_bytes = image.working.committed_output_bytes;
  s.total_source_bytes = in.planned_length;
  if (in.payload_bytes) s.ssh_payload_bytes = in.payload_bytes->load();
  return s;
}

// One pass of the loop for a received frame.
Status capture_frame(ResumableImage& image, const PrefetchedFrame& frame, const CaptureLoopInputs& in) {
  const TransferJournal& w = image.working;
  if (image.frame_in_progress)
    return fail(ErrorKind::InvalidData, "image writer must be reopened after a failed frame");
  if (w.committed_source_bytes == w.total_source_bytes)
    return fail(ErrorKind::InvalidData, "all image source bytes are already committed");
  const std::uint64_t expected = std::min(w.total_source_bytes - w.committed_source_bytes, kImageFrameBytes);
  if (!frame.bytes || frame.bytes->size() != expected) {
    image.frame_in_progress = true;
    return fail(ErrorKind::InvalidData, "buffered image frame length mismatch");
  }
  auto chosen = encoded_frame_choose(frame.candidate, *frame.bytes, w.committed_source_bytes, image.codec);
  if (!chosen) {
    image.frame_in_progress = true;
    return fail(chosen.error());
  }
  MORVA_CHECK(resumable_image_append_frame(image, *frame.bytes, *chosen));
  if (*chosen && in.progress) ++in.progress->reused_frames;
  return {};
}

}  // namespace

bool prefetch_candidate_hash_matches(const std::optional<EncodedFrameProof>& proof,
                                     const std::vector<std::uint8_t>* decoded, std::int32_t level,
                                     std::span<const std::uint8_t> encoded, std::uint8_t codec) {
  if (!proof || proof->decoded_identity != decoded || proof->codec != codec || proof->level != level) return false;
  return sha256(encoded) == proof->encoded_sha256;
}

Result<std::optional<std::span<const std::uint8_t>>> encoded_frame_choose(
    const std::optional<EncodedFrameCandidate>& candidate, const std::vector<std::uint8_t>& frame, std::uint64_t offset,
    TransportCodec codec) {
  using Chosen = std::optional<std::span<const std::uint8_t>>;
  const auto code = static_cast<std::uint8_t>(codec);
  if (!candidate || codec == TransportCodec::Raw || frame.size() != kImageFrameBytes) return Chosen{};
  if (candidate->source_offset != offset || candidate->codec != code || candidate->level != reusable_level(codec))
    return Chosen{};
  if (!candidate->decoded || !bytes_equal(*candidate->decoded, frame)) return Chosen{};
  const std::span<const std::uint8_t> encoded(candidate->encoded);
  if (encoded.empty() || encoded.size() > kEncodedFrameBound)
    return fail(ErrorKind::InvalidData, "matching encoded source frame exceeds its bound");
  if (prefetch_candidate_hash_matches(candidate->proof, candidate->decoded.get(), candidate->level, encoded, code))
    return Chosen(encoded);
  std::vector<std::uint8_t> chunk;
  chunk.reserve(helper_protocol::kTransportChunkHeaderBytes + encoded.size());
  chunk.insert(chunk.end(), {'M', 'T', 'C', '1', code});
  const auto length = static_cast<std::uint32_t>(kImageFrameBytes);
  chunk.insert(chunk.end(), {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  chunk.insert(chunk.end(), encoded.begin(), encoded.end());
  auto decoded = MORVA_TRY(helper_protocol::transport_chunk_decode(chunk));
  if (decoded.codec != codec || decoded.data.size() != kImageFrameBytes || !bytes_equal(decoded.data, frame))
    return fail(ErrorKind::InvalidData, "matching encoded source frame does not decode to captured bytes");
  return Chosen(encoded);
}

void image_prefetch_worker(Sender<PrefetchMessage> frames, ByteReader& source, std::uint64_t remaining,
                           EncodedFrameSlot* slot) {
  while (remaining > 0) {
    const std::uint64_t n = std::min(remaining, kImageFrameBytes);
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(n), 0);
    if (auto read = read_exact(source, *buffer); !read) {
      (void)frames.send(PrefetchMessage(std::unexpected(read.error())));
      return;
    }
    auto taken = slot_take(slot);
    if (!taken) {
      (void)frames.send(PrefetchMessage(std::unexpected(taken.error())));
      return;
    }
    PrefetchedFrame frame;
    frame.bytes = buffer;
    if (auto& candidate = *taken; candidate && candidate->decoded && bytes_equal(*candidate->decoded, *buffer)) {
      if (candidate->encoded.size() > kEncodedFrameBound) {
        (void)frames.send(PrefetchMessage(
            std::unexpected(Error(ErrorKind::InvalidInput, "encoded image candidate exceeds prefetch bound"))));
        return;
      }
      frame.bytes = candidate->decoded;
      frame.candidate = std::move(candidate);
    }
    if (frames.send(PrefetchMessage(std::move(frame)))) return;  // the receiver is gone
    remaining -= n;
  }
}

Status remote_image_checkpoint_verify(SshCaptureSource& source, const TransferJournal& journal) {
  const std::uint64_t c = journal.committed_source_bytes;
  if (!journal.last_batch_sha256 || c == 0) return {};
  const std::uint64_t tail = c % kImageFrameBytes;
  const std::uint64_t b = tail != 0 ? tail : std::min(c, kImageFrameBytes);
  MORVA_CHECK(source.seek(c - b));
  const Sha256Digest digest = MORVA_TRY(hash_of_range(source, b));
  if (sha256_digest_hex(digest) != *journal.last_batch_sha256)
    return fail(ErrorKind::InvalidInput, "last committed remote image frame changed since checkpoint");
  return {};
}

Status remote_image_capture(ResumableImage& image, SshCaptureSource& source, const CaptureLoopInputs& in) {
  auto [sender, receiver] =
      channel<PrefetchMessage>(static_cast<std::size_t>(std::max<std::uint64_t>(in.in_flight, 1)));
  EncodedFrameSlot* slot = in.frame_slot.get();
  const std::uint64_t remaining = in.remaining;
  auto worker = spawn_named("ssh-image-prefetch", [frames = std::move(sender), &source, remaining, slot]() mutable {
    image_prefetch_worker(std::move(frames), source, remaining, slot);
    return Status{};
  });
  if (!worker) return fail(worker.error());

  Status outcome;
  while (image.working.committed_source_bytes < in.planned_length) {
    if (in.cancel && in.cancel->load()) {
      outcome = resumable_image_checkpoint(image);
      if (outcome) outcome = std::unexpected(operation_cancelled_error(ErrorKind::Other));
      break;
    }
    auto message = receiver.recv();
    if (!message) {
      outcome = fail(ErrorKind::InvalidInput, "image prefetch stopped before completing the source");
      break;
    }
    if (!*message) {
      outcome = fail(message->error());
      break;
    }
    outcome = capture_frame(image, **message, in);
    if (!outcome) break;
    if (in.progress) ssh_job_progress_publish(*in.progress, frame_sample(image, in));
  }
  { auto drop = std::move(receiver); }
  auto joined = worker->join();
  if (!joined && outcome) {
    if (joined.error().message().ends_with("worker panicked"))
      return fail(ErrorKind::InvalidInput, "image prefetch worker panicked");
    return joined;
  }
  return outcome;
}

Status remote_partition_table_recheck(SshCaptureSource& source, const disk::PartitionTableArtifact& artifact) {
  if (artifact.records.empty()) return {};
  MORVA_CHECK(disk::partition_table_records_validate(artifact.logical_sector_bytes,
                                                     std::numeric_limits<std::uint64_t>::max(), artifact.records));
  std::vector<std::uint8_t> buffer;
  for (const auto& record : artifact.records) {
    buffer.assign(record.data.size(), 0);
    MORVA_CHECK(source.seek(record.offset));
    MORVA_CHECK(read_exact(source, buffer));
    if (buffer != record.data)
      return fail(ErrorKind::InvalidInput, "remote partition table changed during image capture");
  }
  return {};
}

}  // namespace morva::ssh_jobs
