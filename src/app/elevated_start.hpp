// The elevated start's work before any window exists: the hand-off named on
// the command line is read, validated and removed, its path kept for the first
// frame's ready signal and its request put in the start-up slot, from which
// app_create_state restores the setup.
#pragma once

#include <optional>

#include "app/command_line.hpp"
#include "elevation/elevation_error.hpp"

namespace morva::app {

// Nothing for a start without a hand-off and for a hand-off that was taken;
// otherwise why the process must end (status 1) before its window opens.
std::optional<elevation::ElevationError> elevated_start_prepare(const CommandLine& command);

// "Morva Clone could not restore elevated setup:", a line break and the
// failure's display text.
std::string elevated_start_failure_text(const elevation::ElevationError& failure);

}  // namespace morva::app
