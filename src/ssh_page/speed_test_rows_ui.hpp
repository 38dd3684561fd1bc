// The rows of the network speed-test panel that the speed test itself draws:
// the status row (rate in MB/s at 20 px, "·" and the rate in Mbps at 15 px,
// the status word), the Start/Stop button with the duration choice, and the
// duration choice box. Drawn through the recording wrappers with stable ids:
//   speed-test-rate, speed-test-rate-separator, speed-test-rate-bits,
//   speed-test-status, speed-test-start, speed-test-stop,
//   speed-test-duration (entries speed-test-duration-5/-10/-30).
//
// Not here: the panel frame, the graph and the polling of the worker (the SSH
// page), the texts and rate formatting (ssh/speed_test_window.hpp).
#pragma once

#include <cstdint>
#include <optional>

#include "helper_client/speed_test_window.hpp"
#include "ui/language.hpp"

namespace morva::ssh_page {

void speed_test_status_row(std::optional<double> rate, ssh::SpeedTestPanelState state, ui::Language language);

enum class SpeedTestControlAction : uint8_t { None, Start, Stop };

// While `running` a Stop button, otherwise a Start button enabled only when
// `start_enabled` (ssh::speed_test_start_enabled); next to it the duration
// choice bound to `duration_index`. Returns what the click asks the page for.
SpeedTestControlAction speed_test_controls(bool running, bool start_enabled, uint8_t& duration_index,
                                           ui::Language language);

// The choice box "speed-test-duration" with "5 s", "10 s", "30 s"; true when
// the index changed.
bool speed_test_duration_combo(uint8_t& duration_index);

}  // namespace morva::ssh_page
