/*
 * Runs the capture pipeline from a hashing reader into a hashing writer, either as a raw copy or
 * as compressed frames. Both functions adapt the caller's cancel flag and progress callback to the
 * hooks the pipeline takes, and finish the source digest only after it has succeeded; an error
 * returns before that.
 */
#include "workspace/rebuild_writers.hpp"

namespace morva::workspace {
namespace {

// The closure keeps a reference to the callback, so it must not outlive it. An empty callback is
// allowed and skipped, and the third number is dropped.
imaging::CaptureProgress capture_progress(const RebuildProgress& progress) {
  return [&progress](std::uint64_t done, std::uint64_t total, std::uint64_t) {
    if (progress) progress(done, total);
  };
}

}  // namespace

Result<RebuildWritten> rebuild_write_raw(imaging::HashingReader& source, imaging::HashingWriter& output,
                                         std::uint64_t total, const std::atomic<bool>& cancel,
                                         const RebuildProgress& progress, const imaging::CaptureSettings& settings) {
  const imaging::CaptureStopCheck stop = [&cancel] { return cancel.load(); };
  RebuildWritten out;
  out.bytes_read = MORVA_TRY(imaging::capture_raw(source, output, imaging::kCaptureFrameBytes, stop,
                                                  capture_progress(progress), total, settings));
  out.source_sha256 = source.finish();
  return out;
}

Result<RebuildWritten> rebuild_write_compressed(imaging::HashingReader& source, imaging::HashingWriter& output,
                                                std::uint64_t total, imaging::ImageFormat format,
                                                const std::atomic<bool>& cancel, const RebuildProgress& progress,
                                                const imaging::CaptureSettings& settings) {
  const imaging::CaptureStopCheck stop = [&cancel] { return cancel.load(); };
  imaging::CaptureOutcome captured =
      MORVA_TRY(imaging::capture_compressed(source, total, output, format, stop, capture_progress(progress), settings));
  RebuildWritten out;
  // The entries are moved out, so the outcome's list must not be used after this.
  out.entries = std::move(captured.entries);
  out.bytes_read = captured.original_size;
  out.source_sha256 = source.finish();
  return out;
}

}  // namespace morva::workspace
