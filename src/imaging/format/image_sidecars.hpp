// The files that travel with an image and the checks on image names.
//
// Sidecar names are the image path's whole text with a suffix appended (no
// extension replaced, no separator added). Of ".meta.ini", ".sha256.txt" and
// ".sha256" at most one may exist. Every sidecar is examined without following
// links, opened as a regular file, bounded in size before it is read, and its
// size is compared again through the open handle; a file that changes while
// it is read is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "imaging/format/image_format.hpp"
#include "imaging/format/image_metadata.hpp"
#include "platform/file_output.hpp"

namespace morva::imaging {

inline constexpr std::uint64_t kImageMetadataFileMaxBytes = 134'219'840;  // 128 MiB + 2,112
inline constexpr std::uint64_t kSha256ManifestBytes = 65;

std::string path_append_suffix(std::string_view path, std::string_view suffix);
std::string metadata_sidecar_path(std::string_view image_path);
std::string seek_sidecar_path(std::string_view image_path);
std::string sfdisk_sidecar_path(std::string_view image_path);
std::string manifest_txt_sidecar_path(std::string_view image_path);
std::string manifest_sidecar_path(std::string_view image_path);

// Whether anything (a dangling link included) exists at `path`; errors other
// than not found are returned.
Result<bool> path_exists_no_follow(const std::string& path);

// The 64 lower-case hex digits of a 65-byte manifest.
Result<std::string> sha256_manifest_read(const std::string& path);

enum class SidecarRequirement {
  required,       // metadata or a manifest must exist
  optional,       // metadata, a manifest or nothing
  metadata_only,  // only the metadata is read; otherwise None
};

// What lies beside an image: Metadata, ManifestOnly or None.
struct ManifestOnly {
  std::string sha256;
  bool operator==(const ManifestOnly&) const = default;
};
struct NoSidecars {
  bool operator==(const NoSidecars&) const = default;
};
using ImageSidecars = std::variant<ImageMetadata, ManifestOnly, NoSidecars>;

// Reads image_path + ".meta.ini" (bounded, as the rules above say) without
// parsing it.
Result<std::string> image_metadata_file_read(const std::string& metadata_path);

// The payload of "required SHA-256 manifest is missing" (not found): an image
// loaded with `required` has neither metadata nor a manifest beside it. The
// window offers a restore without a checksum on this failure alone.
struct RequiredManifestMissing {};

bool is_required_manifest_missing(const Error& error);

Result<ImageSidecars> image_sidecars_load(const std::string& image_path, SidecarRequirement requirement);
// The loader with `optional`, keeping only the metadata (a manifest is still
// read and checked).
Result<std::optional<ImageMetadata>> image_sidecars_load_optional(const std::string& image_path);

// An input image whose last component ends with ".sfdisk" (any case) is
// refused.
Status sfdisk_reference_reject_as_image(std::string_view path);

// A compressed ending (".gz", ".zstd", ".zst", ".lz4", any case) must name the
// selected format; no compressed ending is accepted for every format.
Status image_extension_matches_format(std::string_view path, ImageFormat format);

// `bytes` written into a fresh temporary beside the sidecar `final_path`, synced and closed.
Result<platform::OwnedTemporary> sidecar_temporary(const std::filesystem::path& final_path,
                                                   std::span<const std::uint8_t> bytes);

}  // namespace morva::imaging
