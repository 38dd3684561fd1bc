// The records of a working copy: the space plan handed from the space check to
// the creation job, and the ImageWorkspace manifest kept as `workspace.json`
// beside `working.raw`, with its writer and its strict reader.
//
// Holds: the two records, the manifest text (pretty-printed, two-space indent,
// members in record order, no line break after the closing brace) and the
// reader (an object with exactly the eight keys, `sector_bytes` optional and
// nullable, or the same eight values as an array in member order).
// Not here: reading the file from disk (the open job bounds and opens it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morva::workspace {

inline constexpr std::uint64_t kWorkspaceHeadroomBytes = 67'108'864;
inline constexpr std::uint64_t kWorkspaceManifestMaxBytes = 65'536;
inline constexpr std::string_view kWorkingRawName = "working.raw";
inline constexpr std::string_view kManifestName = "workspace.json";
inline constexpr std::string_view kWorkDirPrefix = "morva-image-work-";

struct WorkspaceSpacePlan {
  std::filesystem::path image_path;
  std::filesystem::path working_folder;
  std::string source_identity;
  std::string source_sha256;
  std::optional<std::uint32_t> sector_bytes;
  std::uint64_t decoded_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t required_bytes = 0;
  bool operator==(const WorkspaceSpacePlan&) const = default;
};

struct ImageWorkspace {
  std::uint32_t version = 1;
  std::filesystem::path source;
  std::filesystem::path directory;
  std::uint64_t decoded_bytes = 0;
  std::optional<std::uint32_t> sector_bytes;
  std::string source_identity;
  std::string source_sha256;
  std::string raw_identity;
  bool operator==(const ImageWorkspace&) const = default;

  std::filesystem::path working_raw_path() const { return directory / kWorkingRawName; }
  std::filesystem::path manifest_path() const { return directory / kManifestName; }
};

// The manifest text. A path that is not valid UTF-8 fails with the JSON
// writer's message (kind invalid data).
Result<std::string> workspace_manifest_render(const ImageWorkspace& workspace);

// Parses a manifest text under the reader's rules. Failures are of kind other
// and carry the reader's message ("missing field `source`", "unknown field
// `extra`, expected one of ...", "invalid type: ..., expected struct
// ImageWorkspace", the strict JSON layer's own texts).
Result<ImageWorkspace> workspace_manifest_parse(std::string_view text);

}  // namespace morva::workspace
