// The SSH transfer's progress as the page shows it, computed each frame from
// the page state without drawing: the resume stage, the phase with its
// fraction, source and destination, the byte figures, the rate and the times,
// the image compression, the SSH payload, the table of phases and the cipher,
// or the one line of a running connect, disk refresh or saved-transfer scan.
//
// Not here: the drawing (progress_view_ui.cpp) and the frame that places it
// (ssh_page_ui.cpp). Nothing here changes the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/ssh_job_config.hpp"
#include "ui/language.hpp"
#include "ui/phase_status.hpp"

namespace morva::ssh_page {

struct SshPage;

// The name of a job phase (0, 1, 3 to 9); empty for another value.
std::string_view ssh_phase_name(ui::Language language, std::uint8_t phase);
// The rows of the phase table: 6, 7, 8, 3, 4, 5, 9 for an image, 6, 7, 8, 0, 1,
// 9 for a disk (the "Complete" row follows them).
const std::vector<std::uint8_t>& ssh_phase_row_list(bool image);

// "{hours:02}:{minutes:02}:{seconds:02}"; negative counts as 0, hours are not
// limited, values beyond the u64 range saturate.
std::string duration_hms_text(double seconds);
// "1023.0 B/s", "1.0 KiB/s", "10.2 MiB/s", "3.0 GiB/s".
std::string transfer_rate_text(double bytes_per_second);
// "{ratio}:1 ({percent}% smaller)", "{ratio}:1 (image {factor}× larger)" or
// "{ratio}:1 (same size)"; none when either figure is 0.
std::optional<std::string> compression_ratio_text(std::uint64_t source_bytes, std::uint64_t stored_bytes);
// The local time `remaining_seconds` after `now` as "%H:%M:%S", with
// " (+{days}d)" when it falls on another calendar day; none when it cannot be
// represented.
std::optional<std::string> estimated_finish_text(std::time_t now, double remaining_seconds);

struct ProgressPhaseRow {
  std::uint8_t phase = 0;  // 255: the "Complete" row
  std::string title;
  ui::PhaseStatus status = ui::PhaseStatus::NotRun;
};

// Everything the progress area draws in one frame.
struct SshProgressViewModel {
  std::optional<std::string> resume_heading;

  // The block of a shown snapshot (transfer view with a snapshot).
  bool snapshot_block = false;
  std::string title;
  std::optional<float> fraction;
  std::string bar_text;                    // "{title} · {percent}%" with a fraction
  std::optional<std::string> source;       // the "Source:" value
  std::optional<std::string> destination;  // the "Destination:" value
  std::string bytes_line;                  // "{done} / {total}"

  // The timing block, only while a transfer worker runs.
  bool timing = false;
  std::string written_label;  // "Written" or "Image written"
  std::string written;
  std::string speed;
  std::optional<std::string> compression;  // "Image compression: …"
  std::string elapsed_step;
  std::string total_active;
  std::string remaining;
  std::string finish;

  std::string payload_line;

  // The phase table (transfer view).
  bool phase_table = false;
  std::vector<ProgressPhaseRow> phases;  // the last one is "Complete"
  std::string cipher_line;
  std::optional<std::string> note;

  // Outside the transfer view: the line of a running connect, refresh or scan.
  std::optional<std::string> worker_line;
};

// The job that was started last (none before a start).
const transfer::SshJobConfig* ssh_last_started_job(const SshPage& page);

// `transfer_view`: draw as the transfer view does (the page's flag, or true
// for the compact block of a transfer running behind the setup).
SshProgressViewModel ssh_progress_view_model(const SshPage& page, const transfer::SshJobConfig* last_job,
                                             ui::Language language, std::chrono::steady_clock::time_point now,
                                             std::time_t wall_now, bool transfer_view);

}  // namespace morva::ssh_page
