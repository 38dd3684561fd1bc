// The image writers the rebuild uses: thin entries over the capture pipeline
// with one cancel flag and progress by source bytes read.
//
// Not here: sidecars and publication (workspace_rebuild.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "imaging/capture_pipeline.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/format/seek_index.hpp"

namespace morva::workspace {

using RebuildProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct RebuildWritten {
  std::vector<imaging::SeekIndexEntry> entries;  // empty for the raw format
  std::uint64_t bytes_read = 0;
  std::string source_sha256;
};

// The source copied unchanged; a set flag ends it with the operation-cancelled error.
Result<RebuildWritten> rebuild_write_raw(imaging::HashingReader& source, imaging::HashingWriter& output,
                                         std::uint64_t total, const std::atomic<bool>& cancel,
                                         const RebuildProgress& progress,
                                         const imaging::CaptureSettings& settings = {});

// Exactly `total` source bytes as independent 4 MiB frames of `format`.
Result<RebuildWritten> rebuild_write_compressed(imaging::HashingReader& source, imaging::HashingWriter& output,
                                                std::uint64_t total, imaging::ImageFormat format,
                                                const std::atomic<bool>& cancel, const RebuildProgress& progress,
                                                const imaging::CaptureSettings& settings = {});

}  // namespace morva::workspace
