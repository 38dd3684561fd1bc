/*
 * Hashes an image file from its start on a background thread while the file is still growing, and
 * later decides whether the finished file holds the expected bytes. written_through raises a mark
 * under the mutex, run reads and hashes up to that mark, and stop joins the thread before it hands
 * out the digest so far. resumable_file_recheck takes such a prefix from the image, has the frames
 * under it read again by frames_recheck, and continues the digest over the rest of the file. The
 * running digest belongs to the thread until the join, so the mutex guards the mark and the two
 * stop flags.
 */
#include "imaging/resumable_readback.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace morva::imaging {
namespace {

constexpr std::uint64_t kReadbackPiece = 4u << 20;

// Exactly out.size() bytes at `offset`, by positioned reads.
Status read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread leaves the descriptor's own offset alone, so several threads can read through one
    // descriptor at once. It may return fewer bytes than asked for, so the loop resumes at offset
    // + done.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) return fail(ErrorKind::UnexpectedEof, "image file ended inside a frame");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error invalid_data(std::string message) { return Error(ErrorKind::InvalidData, std::move(message)); }

// The number of frames that hold the file's first `bytes`, when they tile the
// file from its start and each has its stored digest.
std::optional<std::size_t> frames_holding(const ResumableImage& image, std::uint64_t bytes) {
  std::uint64_t at = 0;
  std::size_t count = 0;
  while (count < image.entries.size() && at < bytes) {
    const PartialIndexEntry& e = image.entries[count];
    // A gap, an overlap or a missing digest would leave part of the prefix unproven, so the prefix
    // is refused as a whole. The last frame may reach past `bytes`: with three frames of 4 bytes
    // and a prefix of 10, `at` goes 4, 8, 12 and the count is 3.
    if (e.stored_offset != at || count >= image.stored_hashes.size() || !image.stored_hashes[count])
      return std::nullopt;
    at += e.stored_len;
    ++count;
  }
  if (at < bytes) return std::nullopt;
  return count;
}

// The frames of a recheck, taken in frame order by whichever thread is free.
class FrameRecheck {
 public:
  FrameRecheck(const ResumableImage& image, std::size_t count) : image_(&image), count_(count) {}

  // Checks frames until none is left or one has failed; true when the calling
  // thread checked a frame.
  bool check_next(std::vector<std::uint8_t>& buffer) {
    if (failed_.load(std::memory_order_acquire)) return false;
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) return false;
    const PartialIndexEntry& e = image_->entries[i];
    if (Status checked = frame_check(e, *image_->stored_hashes[i], buffer); !checked) {
      std::lock_guard lock(mutex_);
      // Indexes are handed out in rising order and failed_ is looked at only before one is taken,
      // so the frames below a failed one are already taken and get checked to their end. Keeping
      // the lowest index therefore gives the same failure whichever thread finishes first.
      if (!first_failure_ || i < first_failure_->first) first_failure_.emplace(i, checked.error());
      failed_.store(true, std::memory_order_release);
      return false;
    }
    checked_bytes_.fetch_add(e.stored_len, std::memory_order_relaxed);
    return true;
  }
  void run() {
    std::vector<std::uint8_t> buffer;
    while (check_next(buffer)) {
    }
  }
  std::uint64_t checked_bytes() const { return checked_bytes_.load(std::memory_order_relaxed); }
  // Final only after the helpers are joined, since a running one may still record a failure in a
  // lower frame.
  Status outcome() {
    std::lock_guard lock(mutex_);
    if (first_failure_) return fail(first_failure_->second);
    return {};
  }

 private:
  Status frame_check(const PartialIndexEntry& e, const Sha256Digest& expected, std::vector<std::uint8_t>& buffer) const {
    buffer.resize(static_cast<std::size_t>(e.stored_len));
    MORVA_CHECK(read_exact_at(image_->image.fd(), e.stored_offset, buffer));
    if (sha256(buffer) != expected) return fail(invalid_data("completed image file SHA-256 differs from written data"));
    return {};
  }

  const ResumableImage* image_;
  std::size_t count_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> checked_bytes_{0};
  std::mutex mutex_;
  std::optional<std::pair<std::size_t, Error>> first_failure_;
};

// Every frame of the first `count` read again and checked, on `threads`
// threads with the calling one, which alone reports progress.
Status frames_recheck(const ResumableImage& image, std::size_t count, unsigned threads, std::uint64_t stored_length,
                      const FinalizeProgressSink& progress) {
  FrameRecheck recheck(image, count);
  std::vector<WorkerHandle<Status>> helpers;
  // The calling thread counts as one of `threads`, and helpers beyond the frame count would find
  // no work: 8 threads and 3 frames start 2 helpers.
  for (unsigned t = 1; t < threads && t < count; ++t) {
    auto helper = spawn_named(kRecheckThreadName, [&recheck]() -> Status {
      recheck.run();
      return {};
    });
    if (!helper) break;  // fewer threads, the same checks
    helpers.push_back(std::move(*helper));
  }
  std::vector<std::uint8_t> buffer;
  while (recheck.check_next(buffer))
    if (progress) progress(finalize_progress_report(8, recheck.checked_bytes(), stored_length));
  // The helpers use `recheck` by reference, so they must end before it goes out of scope. A bad
  // frame shows up in outcome(), not in the joined status.
  for (auto& helper : helpers) (void)helper.join();
  return recheck.outcome();
}

}  // namespace

unsigned resumable_recheck_threads() {
  // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1; 6
  // processors give 3 threads and 32 give 8.
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
}

Status resumable_file_recheck(const ResumableImage& image, std::uint64_t stored_length, std::string_view stored_hex,
                              const FinalizeProgressSink& progress, unsigned threads) {
  if (MORVA_TRY(platform::file_size(image.image)) != stored_length)
    return fail(invalid_data("completed image length differs from expected size"));
  std::optional<ImageFileDigestPrefix> prefix = image.file_digest_prefix;
  if (prefix && prefix->bytes > stored_length) prefix.reset();
  if (prefix) {
    if (const auto count = frames_holding(image, prefix->bytes))
      MORVA_CHECK(frames_recheck(image, *count, std::max(threads, 1u), stored_length, progress));
    else
      prefix.reset();
  }
  if (MORVA_TRY(image_file_sha256_compute(image.image, stored_length, progress, prefix)) != stored_hex)
    return fail(invalid_data("completed image file SHA-256 differs from written data"));
  return {};
}

Result<std::unique_ptr<ResumableReadback>> ResumableReadback::start(const platform::FileHandle& file,
                                                                     std::uint64_t written) {
  std::unique_ptr<ResumableReadback> readback(new ResumableReadback());
  // Set before the thread exists, so no lock is needed. The thread keeps a plain pointer to this
  // object, which stays valid because the object lives on the heap and its destructor joins the
  // thread.
  readback->mark_ = written;
  ResumableReadback* self = readback.get();
  const int fd = file.fd();
  readback->thread_.emplace(MORVA_TRY(spawn_named(kReadbackThreadName, [self, fd]() -> Status {
    self->run(fd);
    return {};
  })));
  return readback;
}

ResumableReadback::~ResumableReadback() { (void)stop(false); }

void ResumableReadback::written_through(std::uint64_t end) {
  {
    std::lock_guard lock(mutex_);
    if (end <= mark_) return;
    mark_ = end;
  }
  moved_.notify_one();
}

void ResumableReadback::run(int fd) {
  std::vector<std::uint8_t> piece(kReadbackPiece);
  for (;;) {
    std::uint64_t mark = 0;
    {
      std::unique_lock lock(mutex_);
      moved_.wait(lock, [&] { return stopping_ || mark_ > hashed_.bytes; });
      // A plain stop leaves even with bytes still unread; a catching-up stop stays until
      // hashed_.bytes has reached the mark.
      if (stopping_ && !(catching_up_ && mark_ > hashed_.bytes)) return;
      mark = mark_;
    }
    // Working from the copied mark lets written_through go on during the read and the hashing. A
    // mark 10 MiB ahead is taken as pieces of 4, 4 and 2 MiB.
    const std::size_t n = static_cast<std::size_t>(std::min(mark - hashed_.bytes, kReadbackPiece));
    const std::span<std::uint8_t> bytes = std::span(piece).first(n);
    if (!read_exact_at(fd, hashed_.bytes, bytes)) {  // finalisation meets the error again
      failed_ = true;
      return;
    }
    hashed_.digest.update(bytes);
    hashed_.bytes += n;
  }
}

std::optional<ImageFileDigestPrefix> ResumableReadback::finish() { return stop(true); }

std::optional<ImageFileDigestPrefix> ResumableReadback::stop(bool catch_up) {
  // The destructor after finish() arrives here with no thread left, as does an object whose thread
  // never started.
  if (!thread_) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    catching_up_ = catch_up;
  }
  moved_.notify_one();
  const Status joined = thread_->join();
  thread_.reset();
  // failed_ and hashed_ are read without the lock because the join orders the thread's writes
  // before these reads.
  if (!joined || failed_) return std::nullopt;
  return hashed_;
}

}  // namespace morva::imaging
