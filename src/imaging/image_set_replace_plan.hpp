// Planning the replacement of an existing image set.
//
// An image set is an image file and the sidecars named by appending one of
// the member suffixes to its path. When a new image is to take the place of an
// existing set, the user's consent records exactly the members that exist and
// their identities; allocation then creates a staging folder (where the new
// set is written) and an empty backup folder (where the commit moves the old
// set), each holding a ".morva-identity" marker. Every later use of a plan
// proves first that the folders and the consented files are still the ones it
// was made for, so a stale saved plan cannot remove or overwrite anything it
// did not create.
//
// Not here: the commit and its transaction record (image_set_replace_commit).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/file_handle.hpp"

namespace morva::imaging {

// The six member suffixes, in member order: the image itself, then its sidecars.
inline constexpr std::array<std::string_view, 6> kImageSetMemberSuffixes = {"",        ".meta.ini",   ".seek",
                                                                            ".sfdisk", ".sha256.txt", ".sha256"};

inline constexpr std::string_view kOwnedDirectoryMarker = ".morva-identity";

struct ReplacementEntry {
  std::string suffix;
  std::string identity;
  bool operator==(const ReplacementEntry&) const = default;
};

struct ReplacementConsent {
  std::filesystem::path parent;
  std::filesystem::path image;
  std::vector<ReplacementEntry> entries;
  bool operator==(const ReplacementConsent&) const = default;
};

struct ReplacementPlan {
  ReplacementConsent consent;
  std::filesystem::path stage_dir;
  std::filesystem::path stage_image;
  std::string stage_identity;
  std::filesystem::path backup_dir;
  std::string backup_identity;
  bool operator==(const ReplacementPlan&) const = default;
};

// The path with `suffix` appended to its last component.
std::filesystem::path image_set_member_path(const std::filesystem::path& image, std::string_view suffix);

// The canonical parent folder of an image path ("." when it has none).
// Failures: the canonicalisation error; "image parent must be a real directory".
Result<std::filesystem::path> image_parent_canonicalize(const std::filesystem::path& image);

// "<file identity>:<size>:<last-write nanoseconds since 1970>".
// Failure: "entry is not regular file" for a folder, link or other non-file.
Result<std::string> file_entry_identity(const platform::FileHandle& file);

// The identity of one member; nothing when it does not exist.
// Failures: "existing image set contains symlink or non-file"; system errors.
Result<std::optional<std::string>> image_set_entry_identity(const std::filesystem::path& member);

// The identity of a folder's ".morva-identity" marker.
// Failures: "owned path is not a directory"; the marker's open error.
Result<std::string> owned_directory_identity(const std::filesystem::path& folder);

// Builds the consent for the members of `image` that exist now (the window
// shows them and asks first).
Result<ReplacementConsent> replacement_consent_capture(const std::filesystem::path& image);

// Which members of the set at `image` exist now: nothing when none does, else
// the consent naming each existing member (in member order) with its identity.
// Failures: the parent's canonicalisation error; "image path has no filename";
// "existing image set contains symlink or non-file"; system errors.
Result<std::optional<ReplacementConsent>> image_companion_files_existing(const std::filesystem::path& image);

Status replacement_consent_validate(const ReplacementConsent& consent);

// Creates the staging and backup folders beside the image.
Result<ReplacementPlan> replacement_directories_allocate(ReplacementConsent consent);

// The consent, then the plan's own folders.
Status replacement_plan_validate(const ReplacementPlan& plan);
// Only the folders: the plan's paths stay inside the image's folder and both
// markers are the ones the plan was made with.
Status replacement_plan_folders_validate(const ReplacementPlan& plan);

// Removes both folders of a plan that was never committed. A commit that
// stopped half-way (a PREPARED record) is rolled back first; a COMMITTED or
// foreign record keeps both folders ("replacement transaction exists; backup
// retained for recovery").
Status replacement_staging_cleanup(ReplacementPlan plan);

// JSON form: an object with the keys in field order (an array of the values in
// that order is read as well; unknown keys are ignored; every key is required).
nlohmann::ordered_json replacement_plan_to_json(const ReplacementPlan& plan);
std::string replacement_plan_to_text(const ReplacementPlan& plan);  // compact
Result<ReplacementPlan> replacement_plan_from_json(const nlohmann::json& value);
// Strict text reader (a repeated key is refused).
Result<ReplacementPlan> replacement_plan_parse(std::string_view text);

}  // namespace morva::imaging
