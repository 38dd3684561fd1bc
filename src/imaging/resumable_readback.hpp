// The image file of a resumable image hashed back from its start while the
// capture appends to it, so that finalisation's check of the whole file
// against the running digest of the bytes written does not wait for a pass of
// its own after the capture.
//
// Threads and bounds: the thread "image-readback" reads the file with
// positioned reads (the capture's writes use the file offset, which it never
// touches), in pieces of at most 4 MiB into one buffer of its own, and never
// past the mark that the capture moves forward after each frame it has
// written; appends never move the mark back nor rewrite what lies before it.
// It waits while it has caught up with the mark. finish() lets it catch up
// and joins it; the destructor stops it after the piece it is reading. A
// failed read ends the thread early and finish() then gives nothing, so that
// finalisation hashes the whole file itself and meets the error there.
//
// After the final flush, resumable_file_recheck proves that the bytes read
// back early are still in the file: each frame holding them is read again
// and compared with its stored digest, on several threads, while the rest of
// the file (what the read-back had not reached) is hashed on from the prefix.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "core/named_thread.hpp"
#include "imaging/resumable_image.hpp"
#include "imaging/resumable_publish.hpp"
#include "platform/file_handle.hpp"

namespace morva::imaging {

inline constexpr const char* kReadbackThreadName = "image-readback";
inline constexpr const char* kRecheckThreadName = "image-recheck";

class ResumableReadback {
 public:
  // Starts reading `file` from its start; `written` bytes of it are written
  // already. The file must stay open until the read-back is finished.
  static Result<std::unique_ptr<ResumableReadback>> start(const platform::FileHandle& file, std::uint64_t written);
  ResumableReadback(const ResumableReadback&) = delete;
  ResumableReadback& operator=(const ResumableReadback&) = delete;
  ~ResumableReadback();

  // The file holds every byte before `end` as written.
  void written_through(std::uint64_t end);
  // Waits until every byte written is hashed and stops the thread; the digest
  // with the count of bytes, or nothing after a failed read.
  std::optional<ImageFileDigestPrefix> finish();

 private:
  ResumableReadback() = default;
  void run(int fd);
  std::optional<ImageFileDigestPrefix> stop(bool catch_up);

  std::mutex mutex_;
  std::condition_variable moved_;
  std::uint64_t mark_ = 0;
  bool stopping_ = false;
  bool catching_up_ = false;  // stop only once the mark is reached
  ImageFileDigestPrefix hashed_;  // the thread's own until it is joined
  bool failed_ = false;
  std::optional<WorkerHandle<Status>> thread_;
};

// Threads of the recheck on this machine: half its processors, 1 to 8.
unsigned resumable_recheck_threads();

// The check of finalisation that the image file holds exactly the bytes
// written: its length must be `stored_length` and its SHA-256 `stored_hex`.
// Without a read-back prefix the whole file is hashed now. With one, every
// frame that holds its bytes is read again and compared with its stored
// digest (ImageValidation reports the bytes checked), on up to `threads`
// threads (the calling one among them; the first failure in frame order is
// returned), and the digest then goes on from the prefix to the end of the
// file. When a frame lacks its stored digest the prefix is set aside and the
// whole file is hashed now. Failures:
// "completed image length differs from expected size", "completed image file
// SHA-256 differs from written data", and the file's read errors.
Status resumable_file_recheck(const ResumableImage& image, std::uint64_t stored_length, std::string_view stored_hex,
                              const FinalizeProgressSink& progress, unsigned threads = resumable_recheck_threads());

}  // namespace morva::imaging
