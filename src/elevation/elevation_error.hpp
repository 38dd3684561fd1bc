// What an elevation request ends with: the outcome of a call that did not fail
// (ElevationOutcome) and why a request or a hand-off read failed
// (ElevationError), with the texts the window shows for them.
//
// Not here: the request record and its JSON form (handoff_format), the
// starting side (elevation_request) and the elevated side (handoff_read).
#pragma once

#include <expected>
#include <string>

namespace morva::elevation {

enum class ElevationOutcome {
  AlreadyElevated,  // the process already has administrator rights; nothing written or started
  Started,          // the elevated window started and acknowledged; this window closes
  Declined,         // the user declined the administrator prompt
};

struct ElevationError {
  enum class Kind {
    Cancelled,      // the administrator prompt was declined
    StartFailed,    // the elevated instance could not be started or did not acknowledge
    Unavailable,    // elevation does not exist on this platform
    NotRequired,    // the request's operation needs no elevated window
    InvalidSetup,   // the request, the hand-off folder or the file breaks a rule
    HandoffFailed,  // a step of writing or reading the hand-off failed
  };
  Kind kind = Kind::HandoffFailed;
  std::string text;  // carried by StartFailed, InvalidSetup and HandoffFailed

  static ElevationError cancelled() { return {Kind::Cancelled, {}}; }
  static ElevationError start_failed(std::string t) { return {Kind::StartFailed, std::move(t)}; }
  static ElevationError unavailable() { return {Kind::Unavailable, {}}; }
  static ElevationError not_required() { return {Kind::NotRequired, {}}; }
  static ElevationError invalid_setup(std::string t) { return {Kind::InvalidSetup, std::move(t)}; }
  static ElevationError handoff_failed(std::string t) { return {Kind::HandoffFailed, std::move(t)}; }

  bool operator==(const ElevationError&) const = default;
};

template <typename T>
using ElevationResult = std::expected<T, ElevationError>;
using ElevationStatus = std::expected<void, ElevationError>;

inline std::unexpected<ElevationError> elevation_fail(ElevationError error) {
  return std::unexpected<ElevationError>(std::move(error));
}

// "Windows administrator access was cancelled", "could not start elevated
// window: <text>", "Windows elevation is unavailable on this platform", "this
// operation does not require Windows elevation", "invalid elevation setup
// handoff: <text>", "elevation handoff failed: <text>".
std::string elevation_error_display(const ElevationError& error);

}  // namespace morva::elevation

// MORVA_TRY for ElevationResult values.
#define MORVA_ELEVATION_TRY(expr)                                                                          \
  ({                                                                                                       \
    auto&& morva_elevation_try_ = (expr);                                                                  \
    if (!morva_elevation_try_)                                                                             \
      return std::unexpected<::morva::elevation::ElevationError>(std::move(morva_elevation_try_).error()); \
    std::move(morva_elevation_try_).value();                                                               \
  })
