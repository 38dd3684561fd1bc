// What local jobs that were killed while they ran leave in an output folder,
// found and removed when the next job starts there.
//
// A local job writes its outputs under hidden temporary names
// (".<name>.<pid>.<n>.incomplete", see platform/file_output) and publishes
// each sidecar as a second name of its temporary, the image last. A leftover
// is recognised by its name, its owner (this user) and its process, which must
// be gone; nothing else is ever touched:
// - a temporary is removed; when a sidecar was already published as a second
//   name of it while the image it belongs to never appeared, that sidecar is
//   removed too, so the folder holds what it held before the job;
// - the staging and backup folders of a local image replacement killed before
//   its commit (".morva-replace-<pid>-<ns>.stage" with its ".backup", both
//   marked as made by that process, no transaction record, the staging folder
//   holding nothing but that process's temporaries) are removed.
// Folders of a replacement whose staging holds anything else are left alone:
// they may belong to a saved SSH transfer.
//
// Not here: the temporaries themselves (platform/file_output), the leftovers
// of SSH image jobs (ssh_jobs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morva::imaging {

// The parsed parts of a temporary name ".<name>.<pid>.<n>.incomplete".
struct LocalTemporaryName {
  std::string name;  // the published name it stands for
  std::uint64_t pid = 0;
};
std::optional<LocalTemporaryName> local_temporary_name_parse(std::string_view entry);

// Removes the leftovers of killed local jobs in `folder` (see above). The
// first error of a removal ends the sweep; what is left is found again the
// next time.
Status interrupted_local_outputs_remove(const std::filesystem::path& folder);

}  // namespace morva::imaging
