/*
 * Copies a remote disk into a resumable image as a pipeline of frames. A prefetch thread reads
 * each frame and pairs it with the helper's encoded block when the bytes agree; the loop in
 * remote_image_capture picks the bytes to store, appends them and feeds the optional hash threads.
 * Frames are shared by pointer, so a buffer lives until its last user is done. When the loop ends,
 * for whatever reason, the prefetch thread is joined and the running digests go back into the
 * image. Separate checks reread the last committed frame and the partition table from the source.
 */
#include "ssh_jobs/ssh_image_capture.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/cancellation.hpp"
#include "core/named_thread.hpp"
#include "core/sha256.hpp"
#include "helper_protocol/transport_chunk.hpp"
#include "imaging/resumable_readback.hpp"

namespace morva::ssh_jobs {
namespace {

constexpr std::size_t kVerifyPiece = 1u << 20;

// A read may give fewer bytes than asked, so it is repeated for the rest; zero bytes before the
// span is full means the source ended early.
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
Result<std::optional<imaging::EncodedFrameCandidate>> slot_take(imaging::EncodedFrameSlot* slot) {
  if (!slot) return std::optional<imaging::EncodedFrameCandidate>{};
  auto guard = slot->lock_unpoisoned();
  if (!guard) return fail(ErrorKind::InvalidInput, "encoded image frame slot is poisoned");
  // The exchange empties the slot under its lock, so a candidate is handed out once.
  return std::exchange(**guard, std::nullopt);
}

bool bytes_equal(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Empty vectors skip memcmp, since their data() may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::int32_t reusable_level(helper_protocol::TransportCodec codec) {
  return codec == helper_protocol::TransportCodec::Gzip ? 6 : 0;
}

SshTransferSample frame_sample(const imaging::ResumableImage& image, const CaptureLoopInputs& in) {
  SshTransferSample s;
  s.phase = SshProgressPhase::transfer_data;
  s.committed_source_bytes = image.working.committed_source_bytes;
  s.committed_output_bytes = image.working.committed_output_bytes;
  s.total_source_bytes = in.planned_length;
  if (in.payload_bytes) s.ssh_payload_bytes = in.payload_bytes->load();
  return s;
}

// A frame on its way to the running digests: its bytes and its stored
// bytes (the same buffer for a raw frame), held until they are hashed.
struct DigestedFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> piece;
  std::shared_ptr<const std::vector<std::uint8_t>> stored;
};

// Limits the memory the hash thread can hold back: two queued frames and the one being hashed,
// besides one waiting in feed().
constexpr std::size_t kDigestQueueFrames = 2;

// The running digests of a hashed image on the thread "ssh-image-hash",
// which owns them from start() to done(): the image's two digests are taken
// out and given back when the thread has hashed every frame it was fed.
class RunningDigestThread {
 public:
  static Result<std::unique_ptr<RunningDigestThread>> start(imaging::ResumableImage& image) {
    std::unique_ptr<RunningDigestThread> t(new RunningDigestThread(image));
    auto [sender, receiver] = channel<DigestedFrame>(kDigestQueueFrames);
    t->frames_.emplace(std::move(sender));
    // The thread keeps a plain pointer to this object. That holds because the object sits on the
    // heap behind the unique_ptr and its destructor joins the thread before the members go.
    RunningDigestThread* self = t.get();
    auto worker = spawn_named("ssh-image-hash", [self, frames = std::move(receiver)]() mutable -> Status {
      while (auto frame = frames.recv())
        imaging::resumable_running_digests_feed(self->source_, self->stored_, *frame->piece, *frame->stored);
      return {};
    });
    if (!worker) {
      // The constructor has already taken the digests out of the image, and done() returns at once
      // without a worker, so they must be put back here or the image would lose them.
      t->give_back();
      return fail(worker.error());
    }
    t->worker_.emplace(std::move(*worker));
    return t;
  }
  RunningDigestThread(const RunningDigestThread&) = delete;
  RunningDigestThread& operator=(const RunningDigestThread&) = delete;
  ~RunningDigestThread() { (void)done(); }

  // Blocks while two frames wait.
  void feed(DigestedFrame frame) { (void)frames_->send(std::move(frame)); }

  // Waits for every frame fed and puts the digests back into the image.
  Status done() {
    if (!worker_) return {};
    // Dropping the sender ends the thread's receive loop once the queue is drained; a join before
    // it would wait for ever. Clearing worker_ makes a later call, such as the destructor's,
    // return early, so give_back() cannot overwrite the image's digests with moved-from ones.
    frames_.reset();
    Status joined = worker_->join();
    worker_.reset();
    give_back();
    return joined;
  }

 private:
  explicit RunningDigestThread(imaging::ResumableImage& image)
      : image_(&image),
        source_(std::exchange(image.source_digest, std::nullopt)),
        stored_(std::exchange(image.stored_digest, std::nullopt)) {}
  void give_back() {
    image_->source_digest = std::move(source_);
    image_->stored_digest = std::move(stored_);
  }

  imaging::ResumableImage* image_;
  std::optional<Sha256> source_;
  std::optional<Sha256> stored_;
  std::optional<Sender<DigestedFrame>> frames_;
  std::optional<WorkerHandle<Status>> worker_;
};

// The threads beside the loop of a hashed image: the running digests and
// the read-back of the image file.
struct HashingThreads {
  std::unique_ptr<RunningDigestThread> digests;
  std::unique_ptr<imaging::ResumableReadback> readback;

  static Result<HashingThreads> start(imaging::ResumableImage& image) {
    HashingThreads t;
    if (!image.hash_image) return t;
    t.digests = MORVA_TRY(RunningDigestThread::start(image));
    // If this start fails, `t` is destroyed on the way out, which joins the digest thread and
    // returns the digests to the image.
    t.readback = MORVA_TRY(imaging::ResumableReadback::start(image.image, image.working.committed_output_bytes));
    return t;
  }
  void frame_appended(const imaging::ResumableImage& image, DigestedFrame frame) {
    if (digests) digests->feed(std::move(frame));
    if (readback) readback->written_through(image.working.committed_output_bytes);
  }
  // The digests back in the image, and what the read-back hashed of the file.
  Status finish(imaging::ResumableImage& image) {
    Status status;
    // Both threads are finished before the status is looked at, so a failed digest thread does not
    // keep the read-back from being finished.
    if (digests) status = digests->done();
    if (readback) image.file_digest_prefix = readback->finish();
    if (!status) return fail(ErrorKind::InvalidInput, "image hash worker panicked");
    return {};
  }
};

// The stored bytes of a received frame: the helper's encoded frame when it
// is chosen, the piece itself for a raw image, else the piece encoded here.
struct StoredBytes {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::optional<Sha256Digest> sha256;
  bool reused = false;
};

Result<StoredBytes> stored_bytes_make(const imaging::ResumableImage& image, PrefetchedFrame& frame,
                                      std::uint64_t offset) {
  StoredBytes out;
  std::optional<Sha256Digest> encoded_sha256;
  auto chosen = MORVA_TRY(encoded_frame_choose(frame.candidate, *frame.bytes, offset, image.codec, &encoded_sha256));
  if (chosen) {
    // Moving the vector keeps the bytes where the choice found them.
    out.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.candidate->encoded));
    // Empty when the frame was proven by decoding, since that way takes no hash.
    out.sha256 = encoded_sha256;
    out.reused = true;
  } else if (image.codec == helper_protocol::TransportCodec::Raw) {
    out.bytes = frame.bytes;
  } else {
    out.bytes = std::make_shared<const std::vector<std::uint8_t>>(
        MORVA_TRY(image.services.frame_encode(image.codec, *frame.bytes)));
  }
  return out;
}

// One pass of the loop for a received frame.
Status capture_frame(imaging::ResumableImage& image, PrefetchedFrame frame, const CaptureLoopInputs& in,
                     HashingThreads& hashing) {
  const imaging::TransferJournal& w = image.working;
  // A frame that fails its length check or its encoding sets this flag below, so later calls on
  // this image are refused here until it is reopened.
  if (image.frame_in_progress)
    return fail(ErrorKind::InvalidData, "image writer must be reopened after a failed frame");
  if (w.committed_source_bytes == w.total_source_bytes)
    return fail(ErrorKind::InvalidData, "all image source bytes are already committed");
  // With 10 MiB in total and 8 MiB committed, exactly 2 MiB are expected; a full 4 MiB is due
  // while at least that much is left.
  const std::uint64_t expected = std::min(w.total_source_bytes - w.committed_source_bytes, kImageFrameBytes);
  if (!frame.bytes || frame.bytes->size() != expected) {
    image.frame_in_progress = true;
    return fail(ErrorKind::InvalidData, "buffered image frame length mismatch");
  }
  auto stored = stored_bytes_make(image, frame, w.committed_source_bytes);
  if (!stored) {
    image.frame_in_progress = true;
    return fail(stored.error());
  }
  MORVA_CHECK(
      imaging::resumable_image_append_prepared(image, imaging::PreparedImageFrame{.piece = *frame.bytes,
                                                                                  .stored = *stored->bytes,
                                                                                  .frame_sha256 = frame.sha256,
                                                                                  .stored_sha256 = stored->sha256}));
  if (stored->reused && in.progress) ++in.progress->reused_frames;
  // Both pointers are shared with the hash thread, which may still read the buffers after this
  // call returns. The append comes first, because the read-back is told the committed output
  // length.
  hashing.frame_appended(image, DigestedFrame{frame.bytes, stored->bytes});
  return {};
}

}  // namespace

// The record counts only for the very buffer it was made for: the address of the decoded block is
// compared, not its contents. The encoded bytes are hashed last, after the cheap tests, and must
// still give the recorded SHA-256.
bool prefetch_candidate_hash_matches(const std::optional<imaging::EncodedFrameProof>& proof,
                                     const std::vector<std::uint8_t>* decoded, std::int32_t level,
                                     std::span<const std::uint8_t> encoded, std::uint8_t codec) {
  if (!proof || proof->decoded_identity != decoded || proof->codec != codec || proof->level != level) return false;
  return sha256(encoded) == proof->encoded_sha256;
}

Result<std::optional<std::span<const std::uint8_t>>> encoded_frame_choose(
    const std::optional<imaging::EncodedFrameCandidate>& candidate, const std::vector<std::uint8_t>& frame,
    std::uint64_t offset, helper_protocol::TransportCodec codec, std::optional<Sha256Digest>* encoded_sha256) {
  using Chosen = std::optional<std::span<const std::uint8_t>>;
  const auto code = static_cast<std::uint8_t>(codec);
  if (!candidate || !candidate->storable || codec == helper_protocol::TransportCodec::Raw ||
      frame.size() != kImageFrameBytes)
    return Chosen{};
  if (candidate->source_offset != offset || candidate->codec != code || candidate->level != reusable_level(codec))
    return Chosen{};
  // Equal bytes are the dividing line: up to here a mismatch only means the candidate is of no
  // use, but from here on it claims to encode this very frame, so a bad size or a wrong decode is
  // an error.
  if (!candidate->decoded || !bytes_equal(*candidate->decoded, frame)) return Chosen{};
  const std::span<const std::uint8_t> encoded(candidate->encoded);
  // The bound is a full frame plus 64 KiB (4,194,304 + 65,536), which leaves room for data that
  // grows when encoded.
  if (encoded.empty() || encoded.size() > kEncodedFrameBound)
    return fail(ErrorKind::InvalidData, "matching encoded source frame exceeds its bound");
  if (prefetch_candidate_hash_matches(candidate->proof, candidate->decoded.get(), candidate->level, encoded, code)) {
    // The digest just taken of the bytes to store is the recorded one.
    if (encoded_sha256) *encoded_sha256 = candidate->proof->encoded_sha256;
    return Chosen(encoded);
  }
  // Without a matching hash record the frame is decoded and compared in full, and `encoded_sha256`
  // stays as the caller left it.
  auto decoded = MORVA_TRY(helper_protocol::stored_frame_decode(codec, encoded, kImageFrameBytes));
  if (decoded.size() != kImageFrameBytes || !bytes_equal(decoded, frame))
    return fail(ErrorKind::InvalidData, "matching encoded source frame does not decode to captured bytes");
  return Chosen(encoded);
}

void image_prefetch_worker(Sender<PrefetchMessage> frames, ByteReader& source, std::uint64_t remaining,
                           imaging::EncodedFrameSlot* slot, bool hash_frames) {
  while (remaining > 0) {
    const std::uint64_t n = std::min(remaining, kImageFrameBytes);
    // Each frame gets its own buffer, because the loop and the hash thread may still hold earlier
    // ones.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(n), 0);
    if (auto read = read_exact(source, *buffer); !read) {
      (void)frames.send(PrefetchMessage(std::unexpected(read.error())));
      return;
    }
    // Emptied after each successful read whether or not it matches, so a candidate is compared
    // with one frame only and an unmatched one is dropped.
    auto taken = slot_take(slot);
    if (!taken) {
      (void)frames.send(PrefetchMessage(std::unexpected(taken.error())));
      return;
    }
    PrefetchedFrame frame;
    frame.bytes = buffer;
    std::optional<Sha256Digest> lent;
    if (auto& candidate = *taken; candidate && candidate->decoded && bytes_equal(*candidate->decoded, *buffer)) {
      if (candidate->encoded.size() > kEncodedFrameBound) {
        (void)frames.send(PrefetchMessage(
            std::unexpected(Error(ErrorKind::InvalidInput, "encoded image candidate exceeds prefetch bound"))));
        return;
      }
      // The frame is the block whose digest was checked on arrival.
      frame.bytes = candidate->decoded;
      // The digest is used even when the candidate is not storable, which spares hashing the frame
      // here.
      lent = candidate->decoded_digest;
      // The block and its digest are taken first, as the move empties the candidate. The decoded
      // block keeps its address, which the identity test in prefetch_candidate_hash_matches relies
      // on.
      if (candidate->storable) frame.candidate = std::move(candidate);
    }
    if (hash_frames) frame.sha256 = lent ? *lent : sha256(*frame.bytes);
    if (frames.send(PrefetchMessage(std::move(frame)))) return;  // the receiver is gone
    remaining -= n;
  }
}

Status remote_image_checkpoint_verify(SshCaptureSource& source, const imaging::TransferJournal& journal) {
  const std::uint64_t c = journal.committed_source_bytes;
  if (!journal.last_batch_sha256 || c == 0) return {};
  // The last frame is short unless the count is a multiple of 4 MiB: 10 MiB committed gives a tail
  // of 2 MiB, reread from 8 MiB; 8 MiB gives no tail, so the 4 MiB from offset 4 MiB are reread.
  const std::uint64_t tail = c % kImageFrameBytes;
  const std::uint64_t b = tail != 0 ? tail : std::min(c, kImageFrameBytes);
  MORVA_CHECK(source.seek(c - b));
  const Sha256Digest digest = MORVA_TRY(hash_of_range(source, b));
  if (sha256_digest_hex(digest) != *journal.last_batch_sha256)
    return fail(ErrorKind::InvalidInput, "last committed remote image frame changed since checkpoint");
  return {};
}

Status remote_image_capture(imaging::ResumableImage& image, SshCaptureSource& source, const CaptureLoopInputs& in) {
  HashingThreads hashing = MORVA_TRY(HashingThreads::start(image));
  auto [sender, receiver] =
      channel<PrefetchMessage>(static_cast<std::size_t>(std::max<std::uint64_t>(in.in_flight, 1)));
  imaging::EncodedFrameSlot* slot = in.frame_slot.get();
  const std::uint64_t remaining = in.remaining;
  const bool hash_frames = image.index_hashed();
  auto worker = spawn_named("ssh-image-prefetch", [frames = std::move(sender), &source, remaining, slot,
                                                   hash_frames]() mutable {
    image_prefetch_worker(std::move(frames), source, remaining, slot, hash_frames);
    return Status{};
  });
  // The hash threads may already be running, so they are finished here too, which returns the
  // digests to the image.
  if (!worker) {
    (void)hashing.finish(image);
    return fail(worker.error());
  }

  Status outcome;
  while (image.working.committed_source_bytes < in.planned_length) {
    // Cancellation is seen between frames only. The checkpoint comes first so that the frames
    // appended so far are saved for a resume; if it fails, its error is reported instead of the
    // cancellation.
    if (in.cancel && in.cancel->load()) {
      outcome = imaging::resumable_image_checkpoint(image);
      if (outcome) outcome = std::unexpected(operation_cancelled_error(ErrorKind::Other));
      break;
    }
    auto message = receiver.recv();
    // The channel closed without an error message: the worker sent all of `remaining` while the
    // image is still short of the planned length, or it ended abnormally.
    if (!message) {
      outcome = fail(ErrorKind::InvalidInput, "image prefetch stopped before completing the source");
      break;
    }
    if (!*message) {
      outcome = fail(message->error());
      break;
    }
    outcome = capture_frame(image, std::move(**message), in, hashing);
    if (!outcome) break;
    if (in.progress) ssh_job_progress_publish(*in.progress, frame_sample(image, in));
  }
  { auto drop = std::move(receiver); }
  // The receiver is gone by now, so a worker blocked in a send wakes and returns; otherwise
  // leaving the loop early could hang this join. Without the join, the worker could still use
  // `source` after the return.
  auto joined = worker->join();
  const Status hashed = hashing.finish(image);
  // The loop's own error takes precedence; a join failure and then a hash failure are reported
  // only when the loop succeeded.
  if (!joined && outcome) {
    if (joined.error().message().ends_with("worker panicked"))
      return fail(ErrorKind::InvalidInput, "image prefetch worker panicked");
    return joined;
  }
  if (!hashed && outcome) return hashed;
  return outcome;
}

Status remote_partition_table_recheck(SshCaptureSource& source, const disk::PartitionTableArtifact& artifact) {
  if (artifact.records.empty()) return {};
  // Checked before the records' sizes and offsets are used for the buffer and the seeks.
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
