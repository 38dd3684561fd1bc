#include "elevation/elevation_error.hpp"

#include "core/error.hpp"

namespace morva::elevation {

std::string elevation_error_display(const ElevationError& error) {
  switch (error.kind) {
    case ElevationError::Kind::Cancelled: return "Windows administrator access was cancelled";
    case ElevationError::Kind::StartFailed: return "could not start elevated window: " + error.text;
    case ElevationError::Kind::Unavailable: return "Windows elevation is unavailable on this platform";
    case ElevationError::Kind::NotRequired: return "this operation does not require Windows elevation";
    case ElevationError::Kind::InvalidSetup: return "invalid elevation setup handoff: " + error.text;
    case ElevationError::Kind::HandoffFailed: return "elevation handoff failed: " + error.text;
  }
  return "elevation handoff failed: " + error.text;
}

}  // namespace morva::elevation
