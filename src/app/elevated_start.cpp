/*
 * Turns a parsed command line into either a stored elevated request or the reason the process must
 * stop. Starts without a hand-off pass through with an empty request, which leaves the slot as it
 * was but still reports a poisoned one.
 */
#include "app/elevated_start.hpp"

#include <mutex>

#include "app/app.hpp"
#include "elevation/handoff_read.hpp"

namespace morva::app {

using elevation::ElevationError;

namespace {

// The slot takes one request per process.
std::optional<ElevationError> startup_slot_store(std::optional<page_parts::ElevationRequest> request) {
  StartupHandoffSlot& slot = startup_handoff_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.poisoned) return ElevationError::handoff_failed("startup handoff state is unavailable");
  if (!request) return std::nullopt;
  // A second request is refused, not swapped in, so the first stays intact.
  if (slot.request) return ElevationError::invalid_setup("startup handoff was already initialized");
  slot.request = std::move(request);
  return std::nullopt;
}

}  // namespace

std::optional<ElevationError> elevated_start_prepare(const CommandLine& command) {
  if (const auto* bad = std::get_if<HandoffArgumentError>(&command)) return ElevationError::invalid_setup(bad->message);
  std::optional<page_parts::ElevationRequest> request;
  if (const auto* handoff = std::get_if<HandoffStart>(&command)) {
    auto read = elevation::handoff_request_read(handoff->path);
    if (!read) return read.error();
    // Reached only after a successful read, so a rejected hand-off never leaves its path in the
    // cell.
    handoff_path_cell_set(handoff->path);
    request = std::move(*read);
  }
  return startup_slot_store(std::move(request));
}

std::string elevated_start_failure_text(const ElevationError& failure) {
  return "Morva Clone could not restore elevated setup:\n" + elevation::elevation_error_display(failure);
}

}  // namespace morva::app
