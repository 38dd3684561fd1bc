// Verification of an image that a resumed transfer finds already published
// (its journal in the publishing phase, the image at its final name): the
// sidecars must describe exactly what the journal committed, every frame is
// checked again when the transfer hashes the image, and a declared `.sfdisk`
// reference must equal the text embedded in `.meta.ini`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "imaging/format/partial_seek_index.hpp"
#include "platform/file_handle.hpp"

namespace morva::imaging {

Result<PartialIndexRecords> published_image_verify(const platform::FileHandle& image,
                                                   const std::filesystem::path& image_path, TransportCodec codec,
                                                   std::uint64_t source_length, std::uint64_t stored_length,
                                                   bool hash_image);

// The `.sfdisk` file's SHA-256 (hex), or nothing when the metadata declares no
// partition table.
Result<std::optional<std::string>> published_sfdisk_reference_verify(const std::filesystem::path& image_path);

}  // namespace morva::imaging
