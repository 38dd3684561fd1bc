// The cancellable image reader of browsing: a stored image's SeekIndexedReader
// together with the browser request's cancel flag, as a BrowseStream. Every
// read and seek looks at the flag first. Positions past the end are accepted;
// reads there return no bytes.
//
// The reader is tuned for browsing: it keeps the 12 frames used last, so a
// filesystem's metadata and the data it points to do not evict each other;
// a file read from frame to frame has the next 6 frames decoded and checked
// ahead on 4 threads; and it reads through the process's shared pieces of
// verified frames. A listing's reader also keeps there what it reads (at most
// 24 MiB for the process), so the next request, which opens the image anew,
// reads the metadata it needs again without decoding; a copy's reader keeps
// nothing, so the bytes of the files it copies never push that metadata out.
// A listing also readies the places its subfolders keep their entries
// (prefetch), so the request that lists one of them decodes nothing new.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "browse/browse_stream.hpp"
#include "imaging/format/seek_indexed_reader.hpp"

namespace morva::browse {

inline constexpr const char* kImageBrowsingCancelled = "image browsing cancelled";
inline constexpr imaging::SeekReaderTuning kBrowseReaderTuning{.cached_frames = 12,
                                                               .decode_ahead_threads = 4,
                                                               .decode_ahead_frames = 6,
                                                               .shared_pieces = imaging::SharedPieces::Read};
inline constexpr imaging::SeekReaderTuning kBrowseListingTuning{.cached_frames = 12,
                                                                .decode_ahead_threads = 4,
                                                                .decode_ahead_frames = 6,
                                                                .shared_pieces = imaging::SharedPieces::ReadAndKeep};

class CancellableImageReader final : public BrowseStream {
 public:
  CancellableImageReader(imaging::SeekIndexedReader reader, std::shared_ptr<std::atomic<bool>> cancel,
                         const imaging::SeekReaderTuning& tuning = kBrowseReaderTuning)
      : reader_(std::move(reader)), cancel_(std::move(cancel)) {
    reader_.tune(tuning);
  }

  Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset) override;
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // The listing's reader keeps the pieces of these bytes for the next
  // request, decoding their frames now (SeekIndexedReader::prefetch).
  void prefetch(std::span<const StreamRange> ranges) override;
  bool prefetches() const override { return reader_.prefetches(); }
  Status rewind();
  // The decoded length, leaving the position where it was.
  Result<std::uint64_t> stream_length();

 private:
  Status cancel_check() const;
  imaging::SeekIndexedReader reader_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace morva::browse
