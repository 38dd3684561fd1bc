/*
 * Turns the path of a hand-off file into a checked request and stops at the first step that fails.
 * Facts about the file are taken twice, by name in its folder and then from the open descriptor,
 * and both must point to the same inode before a byte is read. Removal comes last, after the
 * parser and the bounds check have accepted the text.
 */
#include "elevation/handoff_read.hpp"

#include <fcntl.h>

#include "elevation/handoff_folder.hpp"
#include "platform/handoff_private_folder.hpp"

namespace morva::elevation {
namespace {

namespace pf = morva::platform;

// Failures of the system become handoff_failed with their own message; a file refused here for its
// type, size or text becomes invalid_setup.
ElevationError system_error(const Error& e) { return ElevationError::handoff_failed(e.message()); }

}  // namespace

ElevationResult<ElevationRequest> handoff_request_read(const std::filesystem::path& path) {
  HandoffLocation location = MORVA_ELEVATION_TRY(handoff_location_check(path));

  // The entry as it is in the folder, never a link's target.
  auto entry = pf::entry_facts_in(location.folder, location.name);
  if (!entry) return elevation_fail(system_error(entry.error()));
  if (entry->type != pf::EntryType::Regular || entry->size > kHandoffMaxBytes)
    return elevation_fail(ElevationError::invalid_setup("file type or size is invalid"));

  // The descriptor the location check opened (O_NOFOLLOW|O_NONBLOCK), or a
  // fresh one when the entry changed under it.
  platform::FileHandle file = std::move(location.file);
  if (!file) {
    auto opened = pf::file_open_in_nofollow(location.folder, location.name);
    if (!opened) return elevation_fail(system_error(opened.error()));
    file = std::move(*opened);
  }
  auto handle = pf::entry_facts_of(file);
  if (!handle) return elevation_fail(system_error(handle.error()));
  if (handle->type != pf::EntryType::Regular)
    return elevation_fail(ElevationError::invalid_setup("opened path is not a regular file"));
  if (handle->size > kHandoffMaxBytes) return elevation_fail(ElevationError::invalid_setup("file exceeds size limit"));
  // Device and inode together identify a file, so a mismatch means the name led to another file by
  // the second look.
  if (handle->device != entry->device || handle->inode != entry->inode)
    return elevation_fail(ElevationError::invalid_setup("opened path is not a regular file"));
  // Regular files never block; clear the flag so reads behave as usual.
  if (const int flags = ::fcntl(file.fd(), F_GETFL); flags >= 0) (void)::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);

  // Asking for one byte above the limit exposes a file that grew after the size checks: 65,536
  // bytes pass below, 65,537 are refused.
  auto bytes = platform::file_read_to_end_limited(file, kHandoffMaxBytes + 1, 1024);
  if (!bytes) return elevation_fail(system_error(bytes.error()));
  const dev_t device = handle->device;
  const ino_t inode = handle->inode;
  file.reset();
  if (bytes->size() > kHandoffMaxBytes) return elevation_fail(ElevationError::invalid_setup("file exceeds size limit"));

  auto request = elevation_request_from_json(*bytes);
  if (!request) return elevation_fail(ElevationError::invalid_setup("request is malformed"));
  if (auto valid = elevation_request_validate(*request); !valid) return std::unexpected(valid.error());

  // Hands over the identity of the file that was read, not just its name.
  handoff_file_remove_checked(location, device, inode);
  return std::move(*request);
}

}  // namespace morva::elevation
