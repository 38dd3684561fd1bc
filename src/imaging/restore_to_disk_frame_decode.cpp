#include "imaging/restore_to_disk_frame_decode.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/cancellation.hpp"

namespace morva::imaging {
namespace {

constexpr unsigned kMostFrameDecoders = 6;

// The stored bytes of one frame with positioned reads; false on a failed or
// short read (the one-thread decoder then meets the same file).
bool stored_frame_read(int fd, const SeekIndexEntry& frame, std::vector<std::uint8_t>& out) {
  out.resize(static_cast<std::size_t>(frame.stored_len));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(frame.stored_offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads `decoder` until it ends, into `out` (sized to `expected` + 1 so that
// one byte too many shows); the decoded length, or nothing on an error.
std::optional<std::size_t> decode_all(ByteReader& decoder, std::vector<std::uint8_t>& out, std::size_t expected) {
  out.resize(expected + 1);
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto got = decoder.read(std::span<std::uint8_t>(out).subspan(filled));
    if (!got) {
      if (is_retryable_interruption(got.error())) continue;
      return std::nullopt;
    }
    if (*got == 0) return filled;
    filled += *got;
  }
  return filled;
}

}  // namespace

unsigned frame_decoders_for_machine() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const int cpus = CPU_COUNT(&set);
  // The reader, the digest and the writer keep a processor each.
  if (cpus < 4) return 0;
  return std::min<unsigned>(static_cast<unsigned>(cpus) - 2, kMostFrameDecoders);
}

bool seek_index_tiles_image(const SeekIndex& index, ImageFormat codec, std::uint64_t stored_size) {
  if (codec != ImageFormat::Zstandard && codec != ImageFormat::Gzip) return false;
  if (index.codec != codec || index.entries.empty() || index.stored_size != stored_size) return false;
  std::uint64_t stored = 0, original = 0;
  for (const SeekIndexEntry& e : index.entries) {
    if (e.stored_offset != stored || e.original_offset != original) return false;
    if (e.stored_len == 0 || e.stored_len > kSeekEntryStoredMaxBytes) return false;
    if (e.original_len == 0 || e.original_len > kImageFrameBytes) return false;
    stored += e.stored_len;
    original += e.original_len;
  }
  return stored == stored_size && original == index.original_size;
}

// The one-thread decoder from a frame boundary on.
struct FrameDecodeAhead::Fallback {
  explicit Fallback(platform::FileHandle f) : file(std::move(f)), reader(file.fd()) {}
  platform::FileHandle file;
  StoredFileReader reader;
  std::optional<ZstdStreamDecoder> zstd;
  std::optional<GzipStreamDecoder> gzip;
  ByteReader& decoder() { return zstd ? static_cast<ByteReader&>(*zstd) : static_cast<ByteReader&>(*gzip); }
  bool at_end = false;
};

FrameDecodeAhead::FrameDecodeAhead(platform::FileHandle file, ImageFormat codec, std::vector<SeekIndexEntry> frames,
                                   std::uint64_t stored_size)
    : file_(std::move(file)), codec_(codec), frames_(std::move(frames)), stored_size_(stored_size) {}

Result<std::unique_ptr<FrameDecodeAhead>> FrameDecodeAhead::open(int fd, ImageFormat codec, const SeekIndex& index,
                                                                 std::uint64_t stored_size, unsigned decoders) {
  if (!seek_index_tiles_image(index, codec, stored_size))
    return fail(ErrorKind::InvalidInput, "seek index does not tile the stored image");
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail_errno(errno, "cannot duplicate the image handle");
  auto ahead = std::unique_ptr<FrameDecodeAhead>(
      new FrameDecodeAhead(platform::FileHandle(copy), codec, index.entries, stored_size));
  decoders = std::max(decoders, 1u);
  ahead->slots_.resize(static_cast<std::size_t>(decoders) + 2);
  for (unsigned i = 0; i < decoders; ++i) {
    auto worker = spawn_named("restore-frames", [p = ahead.get()]() -> Status {
      p->work();
      return {};
    });
    if (!worker) break;
    ahead->workers_.push_back(std::move(*worker));
  }
  // Without a worker the file is read by the one-thread decoder from its start.
  if (ahead->workers_.empty()) MORVA_CHECK(ahead->fallback_open(0));
  return ahead;
}

FrameDecodeAhead::~FrameDecodeAhead() { workers_stop(); }

void FrameDecodeAhead::workers_stop() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  for (auto& w : workers_) (void)w.join();
  workers_.clear();
}

bool FrameDecodeAhead::frame_decode(const SeekIndexEntry& frame, Slot& slot, ZstdFrameDecoder* zstd) {
  if (!stored_frame_read(file_.fd(), frame, slot.stored)) return false;
  std::optional<std::size_t> decoded;
  if (codec_ == ImageFormat::Zstandard) {
    if (!zstd) return false;
    // Straight into the slot, through this worker's own context.
    slot.decoded.resize(frame.original_len);
    auto n = zstd->decode(slot.stored, slot.decoded);
    if (!n) return false;
    decoded = *n;
  } else {
    auto decoder = GzipStreamDecoder::over_bytes(slot.stored);
    if (!decoder) return false;
    decoded = decode_all(*decoder, slot.decoded, frame.original_len);
  }
  if (!decoded || *decoded != frame.original_len) return false;
  slot.bytes = *decoded;
  return true;
}

void FrameDecodeAhead::work() {
  std::optional<ZstdFrameDecoder> zstd;
  if (codec_ == ImageFormat::Zstandard) {
    // Without a context every frame goes to the one-thread decoder.
    if (auto made = ZstdFrameDecoder::create(kZstdWindowLogWholeImage)) zstd.emplace(std::move(*made));
  }
  for (;;) {
    std::size_t frame;
    {
      std::unique_lock lock(mutex_);
      if (quit_ || next_claim_ >= frames_.size()) return;
      frame = next_claim_++;
      // The frame's slot is free once the frame a ring before it was handed out.
      changed_.wait(lock, [&] { return quit_ || frame < current_ + slots_.size(); });
      if (quit_) return;
    }
    Slot& slot = slots_[frame % slots_.size()];
    bool ok = false;
    try {
      ok = frame_decode(frames_[frame], slot, zstd ? &*zstd : nullptr);
    } catch (...) {
      // No memory for the slot: the one-thread decoder meets the frame.
      ok = false;
    }
    {
      std::lock_guard lock(mutex_);
      slot.frame = frame;
      slot.failed = !ok;
      slot.ready = true;
    }
    changed_.notify_all();
  }
}

Status FrameDecodeAhead::fallback_open(std::uint64_t stored_offset) {
  const int copy = ::fcntl(file_.fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail_errno(errno, "cannot duplicate the image handle");
  auto fallback = std::make_unique<Fallback>(platform::FileHandle(copy));
  MORVA_CHECK(stored_file_seek(fallback->file.fd(), stored_offset));
  // Past the first frame, a file that ends right here ends the stream.
  if (stored_offset > 0) fallback->at_end = MORVA_TRY(stored_file_length(fallback->file.fd())) == stored_offset;
  if (codec_ == ImageFormat::Zstandard)
    fallback->zstd.emplace(MORVA_TRY(ZstdStreamDecoder::over_reader(fallback->reader, kZstdWindowLogWholeImage)));
  else
    fallback->gzip.emplace(MORVA_TRY(GzipStreamDecoder::over_reader(fallback->reader, 32 * 1024)));
  fallback_ = std::move(fallback);
  return {};
}

Result<std::size_t> FrameDecodeAhead::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  for (;;) {
    if (fallback_) {
      // A stream decoder that met the file's end at a frame boundary ends
      // there, as the one decoder over the whole file would have.
      if (fallback_->at_end) return 0;
      return fallback_->decoder().read(out);
    }
    if (current_ == frames_.size()) {
      // Every frame of the index is out; a file that grew since is read on.
      const std::uint64_t now = MORVA_TRY(stored_file_length(file_.fd()));
      if (now == stored_size_) return 0;
      workers_stop();
      MORVA_CHECK(fallback_open(stored_size_));
      continue;
    }
    Slot& slot = slots_[current_ % slots_.size()];
    bool failed;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return slot.ready && slot.frame == current_; });
      failed = slot.failed;
    }
    if (failed) {
      workers_stop();
      MORVA_CHECK(fallback_open(frames_[current_].stored_offset));
      continue;
    }
    const std::size_t n = std::min(out.size(), slot.bytes - within_);
    std::memcpy(out.data(), slot.decoded.data() + within_, n);
    within_ += n;
    if (within_ == slot.bytes) {
      {
        std::lock_guard lock(mutex_);
        slot.ready = false;
        ++current_;
        within_ = 0;
      }
      changed_.notify_all();
    }
    return n;
  }
}

}  // namespace morva::imaging
