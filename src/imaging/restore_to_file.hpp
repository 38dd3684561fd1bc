// Restore of a stored image (raw or compressed) into a new regular file: the
// stored file is verified against its sidecars first, the decoded output is
// checked against the metadata's original size and SHA-256, the stored file is
// hashed again afterwards to prove it did not change meanwhile, and the new
// file appears under its final name only when everything passed. The target
// shows either nothing or the complete, checked output.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"
#include "imaging/image_create.hpp"
#include "imaging/local_job.hpp"

namespace morva::imaging {

// The body of the restore-to-file job. `block_size` is the decoders' read size.
// The report's original_size is the stored file's length.
Result<ImageWriteReport> restore_to_file(const std::filesystem::path& image_path,
                                         const std::filesystem::path& target_path, std::uint64_t block_size,
                                         HashPolicy policy, const ImageJobContext& job);

// The `RestoreToFile` kind of the job worker.
Result<ImageWriteReport> restore_to_file_job(const RestoreToFileRequest& request, const ImageJobContext& job);

}  // namespace morva::imaging
