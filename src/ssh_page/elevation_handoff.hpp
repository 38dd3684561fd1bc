// The page's administrator buttons: the hand-off of the SSH setup to an
// elevated window ("remote_to_disk", the remote source, the destination's
// selection hint, the setup choices and the endpoint without any secret) and
// what each outcome does to the page.
#pragma once

#include "elevation/handoff_format.hpp"
#include "ui/language.hpp"

namespace morva::ssh_page {

struct SshPage;

inline constexpr const char* kElevationActiveNotice =
    "Administrator access is active. Refreshing local disk inventory.";
inline constexpr const char* kElevationOpenedNotice =
    "Elevated setup opened. Re-enter SSH details and review before starting.";
inline constexpr const char* kElevationCancelledNotice = "Administrator access was cancelled. Nothing was started.";

// The request of the page's current setup.
elevation::ElevationRequest ssh_elevation_request_build(const SshPage& page);
// Asks the window's elevated start and applies the outcome.
void ssh_elevation_request_start(SshPage& page, ui::Language language);

}  // namespace morva::ssh_page
