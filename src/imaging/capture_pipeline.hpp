// The capture pipeline: a sequential source becomes the stored bytes of an
// image, either copied unchanged (raw) or as independent 4 MiB frames, each
// one complete gzip, Zstandard or LZ4 stream, with a seek-index entry per
// frame.
//
// Three digests are taken on the way: of every source byte (HashingReader),
// of every stored byte (HashingWriter) and of each frame's source bytes (the
// entry's digest). CaptureStream checks, as bytes pass, that the source holds
// exactly the partition-table records the image was planned with.
//
// The compressed capture has two paths that write identical bytes: the
// one-thread reference path, and a pipeline with one reader (the calling
// thread: cancellation, exact reads and the record check), one hashing thread
// (the source digest, in frame order), several encoder threads (frame digest
// and encoding) and one in-order writer thread (write, stored digest,
// stored-byte counter, entry, progress). The two whole-stream digests thus run
// on threads of their own. At most a bounded number of frames are in flight,
// and the first failure in frame order is the one returned, as on one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/codec_reader.hpp"
#include "core/error.hpp"
#include "core/sha256.hpp"
#include "imaging/format/byte_stream.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/format/seek_index.hpp"

namespace morva::imaging {

inline constexpr std::uint64_t kCaptureFrameBytes = kImageFrameBytes;
inline constexpr std::uint64_t kCaptureMaxFrames = kSeekIndexMaxEntries;

// Answers whether to stop; checked once per raw block or frame.
using CaptureStopCheck = std::function<bool()>;
// Receives (done, total, stored bytes). In the pipeline it is called from the
// writer thread, in frame order.
using CaptureProgress = std::function<void(std::uint64_t done, std::uint64_t total, std::uint64_t stored)>;

// Reads from `source` and adds exactly the bytes returned to a running SHA-256.
class HashingReader final : public ByteReader {
 public:
  explicit HashingReader(ByteReader& source) : source_(&source) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  // The source digest as 64 lower-case hex digits.
  std::string finish() { return sha256_digest_hex(sha_.finish()); }

  // For a caller that reads the source itself and hashes on another thread:
  // the inner source, and adding bytes read from it to the digest. Every byte
  // read from source() must be absorbed, in order, before finish().
  ByteReader& source() { return *source_; }
  void absorb(std::span<const std::uint8_t> bytes) {
    sha_.update(bytes);
    hashed_ += bytes.size();
  }
  // Bytes added to the digest so far.
  std::uint64_t hashed_bytes() const { return hashed_; }
  // The running digest as it stands, for a writer that stores exactly these bytes.
  const Sha256& running_digest() const { return sha_; }

 private:
  ByteReader* source_;
  Sha256 sha_;
  std::uint64_t hashed_ = 0;
};

// Writes to the image file and keeps the stored digest and the shared count
// of stored bytes.
class HashingWriter {
 public:
  // `flush_fd` is the descriptor hashing_file_finish flushes (-1: none).
  HashingWriter(ByteWriter& sink, std::atomic<std::uint64_t>& stored_bytes, int flush_fd = -1)
      : sink_(&sink), stored_(&stored_bytes), flush_fd_(flush_fd) {}
  // Writes every byte (interrupted writes are retried); each accepted piece
  // is hashed and counted.
  Status write_all(std::span<const std::uint8_t> bytes);
  std::atomic<std::uint64_t>& stored_bytes() { return *stored_; }
  // Bytes added to the stored digest so far.
  std::uint64_t hashed_bytes() const { return hashed_; }

  // For a copy whose stored bytes are exactly the bytes a reader's digest
  // takes: the bytes are written and counted but not hashed here, and once
  // the copy has ended the stored digest becomes the reader's running digest.
  Status write_all_unhashed(std::span<const std::uint8_t> bytes);
  void adopt_digest(const Sha256& running, std::uint64_t hashed);

 private:
  friend Result<std::string> hashing_file_finish(HashingWriter& writer);
  Status write_pieces(std::span<const std::uint8_t> bytes, bool hash);
  ByteWriter* sink_;
  std::atomic<std::uint64_t>* stored_;
  int flush_fd_;
  Sha256 sha_;
  std::uint64_t hashed_ = 0;
};

// Flushes the file's buffers to the device and gives the stored digest.
Result<std::string> hashing_file_finish(HashingWriter& writer);

// A partition-table record as the capture check sees it.
struct CaptureRecord {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;
};

// Passes a source through and refuses it when the bytes at a record's place
// differ from the record. Records are sorted, non-overlapping and inside the
// capture (validated before the capture starts); the stream is used once.
class CaptureStream final : public ByteReader {
 public:
  CaptureStream(ByteReader& source, std::vector<CaptureRecord> records)
      : source_(&source), records_(std::move(records)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  ByteReader* source_;
  std::vector<CaptureRecord> records_;
  std::uint64_t position_ = 0;
  std::size_t next_record_ = 0;
};

// One complete stream of the codec holding `input` (possibly empty): a gzip
// member (level 6, MTIME 0, OS 255), a Zstandard frame (default level, no
// checksum) or an LZ4 frame (FLG 0x74, block maximum from the length).
Result<std::vector<std::uint8_t>> image_frame_encode(ImageFormat codec, std::span<const std::uint8_t> input);

struct CaptureOutcome {
  std::vector<SeekIndexEntry> entries;  // empty for a raw capture
  std::uint64_t original_size = 0;
};

struct CaptureSettings {
  // 1 runs the one-thread reference path; more runs the pipeline with this
  // many encoder threads (a raw copy then writes on a thread of its own).
  unsigned encoder_threads = 1;
};

// Encoder threads for this machine: its hardware threads, 2 to 16.
unsigned capture_default_encoder_threads();

// Copies the source unchanged through a buffer of `block_bytes` until it ends.
// With more than one thread in the settings the source digest runs on a
// hashing thread and the writing on a writer thread, each a few blocks behind
// the reader. The stored bytes are then the source bytes, so when neither
// digest has taken a byte before the copy, the source digest is computed once
// and becomes the stored digest too; otherwise the writer takes its own.
Result<std::uint64_t> capture_raw(HashingReader& reader, HashingWriter& writer, std::size_t block_bytes,
                                  const CaptureStopCheck& should_stop, const CaptureProgress& progress,
                                  std::uint64_t total_to_report, const CaptureSettings& settings = {});

// Exactly `declared_size` source bytes as frames; the source must end there.
Result<CaptureOutcome> capture_compressed(HashingReader& reader, std::uint64_t declared_size, HashingWriter& writer,
                                          ImageFormat codec, const CaptureStopCheck& should_stop,
                                          const CaptureProgress& progress, const CaptureSettings& settings = {});

}  // namespace morva::imaging
