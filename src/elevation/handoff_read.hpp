// The elevated side of the hand-off: check, read, parse, validate and remove
// the hand-off file named on the command line. Runs once, on the main thread,
// before the window exists.
#pragma once

#include <filesystem>

#include "elevation/elevation_error.hpp"
#include "elevation/handoff_format.hpp"

namespace morva::elevation {

// The location check, then the entry (a regular file of at most 65,536
// bytes), opened without following links or blocking, at most 65,537 bytes
// read, parsed ("request is malformed" for any parse error) and validated;
// the file is removed after a success. A refused file stays where it is.
ElevationResult<ElevationRequest> handoff_request_read(const std::filesystem::path& path);

}  // namespace morva::elevation
