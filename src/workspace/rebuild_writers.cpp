#include "workspace/rebuild_writers.hpp"

namespace morva::workspace {
namespace {

CaptureProgress capture_progress(const RebuildProgress& progress) {
  return [&progress](std::uint64_t done, std::uint64_t total, std::uint64_t) {
    if (progress) progress(done, total);
  };
}

}  // namespace

Result<RebuildWritten> rebuild_write_raw(HashingReader& source, HashingWriter& output, std::uint64_t total,
                                         const std::atomic<bool>& cancel, const RebuildProgress& progress,
                                         const CaptureSettings& settings) {
  const CaptureStopCheck stop = [&cancel] { return cancel.load(); };
  RebuildWritten out;
  out.bytes_read =
      MORVA_TRY(capture_raw(source, output, kCaptureFrameBytes, stop, capture_progress(progress), total, settings));
  out.source_sha256 = source.finish();
  return out;
}

Result<RebuildWritten> rebuild_write_compressed(HashingReader& source, HashingWriter& output, std::uint64_t total,
                                                ImageFormat format, const std::atomic<bool>& cancel,
                                                const RebuildProgress& progress, const CaptureSettings& settings) {
  const CaptureStopCheck stop = [&cancel] { return cancel.load(); };
  CaptureOutcome captured =
      MORVA_TRY(capture_compressed(source, total, output, format, stop, capture_progress(progress), settings));
  RebuildWritten out;
  out.entries = std::move(captured.entries);
  out.bytes_read = captured.original_size;
  out.source_sha256 = source.finish();
  return out;
}

}  // namespace morva::workspace
